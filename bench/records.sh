#!/usr/bin/env bash
# The record store's benchmark: what a record adds to a unit, the queries of
# `shfw records` on 100,000 records, and the station's units per hour with
# and without a store.
#
#   bench/records.sh [BUILD_DIR]   (default build/dev; needs shfw,
#                                   bench/records_bench and PostgreSQL's
#                                   server, which it starts itself)
#
# (a) a record's time to keep, 200 times: into a SQLite file on this disk
#     (WAL, every commit forced to disk) and into a PostgreSQL server on a
#     Unix socket of its own (initdb into a temporary folder, as nobody when
#     run as root; synchronous commits, its defaults);
# (b) 100,000 records of a line (8 stations of 8 slots) in each store, and
#     each query of `shfw records` on them, in the process and through
#     the command (its whole run, wall time): the median of 5 runs;
# (c) the station of bench/e2e.sh (g) (8 slots fed 40 units of a 64-block
#     image by bench/station_operator.py, SPI at 12 MHz, USB HID model) with
#     its report alone, then with a SQLite store beside it, then with a
#     PostgreSQL store: units per hour and the ratio to the ideal, the median
#     of SHFW_RECORDS_RUNS runs (default 3).
#
# Figures are printed, never judged: the script fails only when something
# does not work.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/dev}" && pwd)
shfw=$build/shfw
bench=$build/bench/records_bench
runs=${SHFW_RECORDS_RUNS:-3}
for f in "$shfw" "$bench"; do
  [ -x "$f" ] || { echo "bench/records.sh: $f is missing: build the dev preset first" >&2; exit 1; }
done
pgbin=$(pg_config --bindir 2>/dev/null || true)
[ -x "$pgbin/initdb" ] || { echo "bench/records.sh: PostgreSQL's server is missing (postgresql in tools/packages.txt)" >&2; exit 1; }

fail() { echo "bench/records.sh: $*" >&2; exit 1; }
value() { awk -v k="$1" '$1 == k { print $2; found = 1 } END { exit !found }' "$2"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# On this disk, not a memory file system: a commit's flush is what is measured.
work=$(mktemp -d "$build/records-bench.XXXXXX")
pg=$(mktemp -d /tmp/shfw-pg-bench.XXXXXX)
as=()
if [ "$(id -u)" -eq 0 ]; then
  as=(runuser -u nobody --)
  chown nobody "$pg"
fi
cleanup() {
  "${as[@]}" "$pgbin/pg_ctl" -D "$pg/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work" "$pg"
}
trap cleanup EXIT
cd "$work"

echo "shfw record store benchmark: $shfw"
echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "$(sqlite3 --version 2>/dev/null | cut -d' ' -f1 | sed 's/^/SQLite /') (shfw's: the system's libsqlite3, loaded when a store is opened), $("$pgbin/postgres" --version)"

echo bench > "$pg/pw"
chmod 644 "$pg/pw"
(cd "$pg" && "${as[@]}" "$pgbin/initdb" -D "$pg/data" -U shfw --auth-local=scram-sha-256 --auth-host=reject \
  --pwfile="$pg/pw" -E UTF8 --no-instructions >"$pg/initdb.log" 2>&1) || { cat "$pg/initdb.log" >&2; fail "initdb failed"; }
(cd "$pg" && "${as[@]}" "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/log" -w \
  -o "-c listen_addresses='' -c unix_socket_directories=$pg" start >/dev/null) || { cat "$pg/log" >&2; fail "the server did not start"; }
export PGPASSWORD=bench
psql -X -q "postgresql:///postgres?host=$pg&user=shfw" -c "CREATE DATABASE puts" -c "CREATE DATABASE line" \
  -c "CREATE DATABASE station" || fail "psql could not make the databases"
pg_uri() { echo "postgresql:///$1?host=$pg&user=shfw"; }

echo
echo "(a) a record's time to keep, 200 records, each in its own transaction"
printf '%-34s %10s %10s %10s\n' store "median ms" "p90 ms" "mean ms"
for store in "sqlite:$work/puts.db" "$(pg_uri puts)"; do
  "$bench" put "$store" 200 > put.txt || fail "records_bench put $store failed"
  name=${store%%\?*}
  printf '%-34s %10s %10s %10s\n' "${name#sqlite:"$work"/}" "$(value put_median_ms put.txt)" "$(value put_p90_ms put.txt)" \
    "$(value put_mean_ms put.txt)"
done

echo
echo "(b) the queries of shfw records on 100,000 records, the median of 5 runs"
for store in "sqlite:$work/line.db" "$(pg_uri line)"; do
  "$bench" fill "$store" 100000 > fill.txt || fail "records_bench fill $store failed"
  "$bench" query "$store" > query.txt || fail "records_bench query $store failed"
  name=${store%%\?*}
  echo "${name#sqlite:"$work"/}: filled in $(value fill_seconds fill.txt) s"
  awk '{ sub(/^query_/, "", $1); sub(/_ms$/, "", $1); printf "  %-24s %8s ms  %6s rows\n", $1, $2, $4 }' query.txt
  # The same through the command, as a user runs it: the process, loading
  # the store's library, opening it and printing.
  for query in "list --limit 1 --json" "list --serial L3-5 --json" "list --result failed --slot slot-3 --csv" \
    "summary --by slot"; do
    : > wall.txt
    for ((n = 0; n < 5; n++)); do
      t0=$(date +%s%N)
      # shellcheck disable=SC2086
      "$shfw" --records "$store" records $query > out.txt 2> err.txt ||
        { cat err.txt >&2; fail "shfw records $query on $store failed"; }
      echo $(( ($(date +%s%N) - t0) / 1000 )) >> wall.txt
    done
    printf '  shfw records %-40s %8s ms  %6s lines\n' "$query" \
      "$(median < wall.txt | awk '{ printf "%.2f", $1 / 1000 }')" "$(wc -l < out.txt)"
  done
done

echo
echo "(c) the station: 8 slots, 40 units of a 64-block image, SPI at 12 MHz, USB HID model; the median of $runs runs"
head -c $((64 * 512)) /dev/urandom > small.bin
printf '%-12s %10s %12s %8s\n' store seconds "units/h" ratio
for kind in none sqlite postgresql; do
  : > seconds.txt
  : > rate.txt
  : > ratio.txt
  for ((run = 1; run <= runs; run++)); do
    rm -rf station && mkdir station
    cp small.bin station/
    { echo "dravex = 8"; echo "plug = plug.txt"; echo "bus_timing = yes"; } > station/station.txt
    extra=()
    case "$kind" in
      sqlite) rm -f station.db*; extra=(--records "sqlite:$work/station.db") ;;
      postgresql) extra=(--records "$(pg_uri station)") ;;
    esac
    "$top/bench/station_operator.py" "$shfw" "$work/station" 8 40 0.5 small.bin --bus spi \
      --spi-clock 12000000 "${extra[@]}" > station.txt 2> stderr.txt ||
      { cat station.txt stderr.txt >&2; fail "the station with store $kind failed"; }
    value seconds station.txt >> seconds.txt
    value units_per_hour station.txt >> rate.txt
    value ratio station.txt >> ratio.txt
  done
  printf '%-12s %10s %12s %8s\n' "$kind" "$(median < seconds.txt)" "$(median < rate.txt)" "$(median < ratio.txt)"
done
