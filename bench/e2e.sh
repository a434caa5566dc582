#!/usr/bin/env bash
# End-to-end benchmark of the built shfw against the simulated bridge: the
# menu's image update and read-back on I2C and on SPI, typed on standard
# input as a user would, and the command line's write, verify and read.
#
#   bench/e2e.sh [BUILD_DIR]      (default build/dev; needs shfw and bench/shfw_measure)
#
# (a) timing model off: wall time, CPU time (user + sys) and peak resident
#     size of the whole process, the median of SHFW_E2E_RUNS runs (default 5),
#     beside a run that only starts and quits; then the heap: shfw imports no
#     allocation function, and heaptrack attributes every allocation made in
#     a session to the C library, the simulator or the program. These run
#     the full 112-frame update and the 56-block read-back.
# The timed parts use the USB HID timing model (bus_timing = yes, 64-byte
# reports, 1 ms an interval, the flash's default times: 20 ms a block
# write) and a 64-block image, and give each run's wall time against the
# floor the simulator modeled (total_us in its stats file) with the floor's
# parts, and the bridge requests per frame from the trace:
# (b) the menu: the update (also with program_us = 0, a hub that takes no
#     time, the model's default before the flash's times) and the read-back
#     of application 1 (56 blocks), on I2C at 100 kHz and SPI at 1 MHz;
# (c) the flat model of before (request_us = 2000 a request, no programming
#     time): the menu's 112-block update, whose floors are the figures
#     published with it;
# (d) the command line: write with and without its verify, verify and read,
#     on I2C at 100 kHz, 400 kHz and 1 MHz and SPI at 1, 4 and 12 MHz, with
#     the modeled time a frame beside the protocol's own floor a frame;
# (e) many bridges at once: write with verify to 1, 4 and 8 simulated hubs,
#     the wall time against the slowest hub's floor and against one hub,
#     and the peak memory of the run: the largest process (wait4's rusage,
#     which takes in the waited-for workers), the sum over the process
#     tree and the largest private memory of a worker (Private_Clean +
#     Private_Dirty of its smaps_rollup), sampled every 20 ms;
# (f) a shared transaction translator: write with verify to 16 hubs at once
#     on SPI at 12 MHz, without shared_tt and with shared_tt = 13 shared by
#     the workers through shared_tt_file;
# (g) the station: 8 slots fed 40 units by bench/station_operator.py, with
#     the largest private memory of a slot worker; then again serving its
#     dashboard to 50 browsers (--http), with how long a unit's result took
#     to reach them;
# (h) hundreds of hubs: write with verify to 1, 8, 128 and 256 hubs
#     (SHFW_E2E_MANY_HUBS), the wall time against one hub's and the parent's
#     own CPU time (shfw_measure's own_cpu_us: without its workers') in all
#     and a hub.
#
# Figures are printed, never judged: the script fails only when something
# does not work (a run that fails, a read-back that differs from the image, a
# trace that disagrees with the stats, an allocation made by the program).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/dev}" && pwd)
shfw=$build/shfw
measure=$build/bench/shfw_measure
runs=${SHFW_E2E_RUNS:-5}
for f in "$shfw" "$measure"; do
  [ -x "$f" ] || { echo "bench/e2e.sh: $f is missing: build the dev preset first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The default hub's flash in the scratch folder, away from the user's own;
# the scenario files here give their bridges locks of their own.
export XDG_STATE_HOME=$work

fail() { echo "bench/e2e.sh: $*" >&2; exit 1; }

# The largest image the update takes: 112 blocks. Application 1, which the
# read-back copies, is its first 56 blocks.
head -c $((112 * 512)) /dev/urandom > image.bin
head -c $((56 * 512)) image.bin > app1.bin

bus_name() { [ "$1" = 0 ] && echo I2C || echo SPI; }

# The command line's arguments for a bus given as 0 (I2C) or 1 (SPI).
cli_bus() { [ "$1" = 0 ] && echo i2c || echo spi; }

# cli_run SCENARIO BUS ARGS...: one measured `shfw --bus BUS -q ARGS...`; its
# figures in run.txt; it must succeed and print nothing on standard error.
cli_run() {
  local scenario=$1 bus=$2
  shift 2
  local code=0
  VORTAN_SIM=$scenario "$measure" run.txt "$shfw" --bus "$(cli_bus "$bus")" -q "$@" \
    > console.txt 2> stderr.txt < /dev/null || code=$?
  [ "$code" -eq 0 ] || { cat console.txt stderr.txt >&2; fail "shfw $* exited with $code ($(bus_name "$bus"))"; }
  [ ! -s stderr.txt ] || { cat stderr.txt >&2; fail "shfw $* wrote to standard error"; }
  grep -q 'wrote and verified 112 blocks' console.txt ||
    { cat console.txt >&2; fail "shfw $* did not write and verify the image ($(bus_name "$bus"))"; }
}

# Typed input: the bus, then key 1 with the image, key 2 with application 1.
session_input() { printf '%s\n1\nimage.bin\n2\n1\nreadback.bin\nq\n' "$1"; }
update_input() { printf '%s\n1\nimage.bin\nq\n' "$1"; }
read_back_input() { printf '%s\n2\n1\nreadback.bin\nq\n' "$1"; }
quit_input() { printf '%s\nq\n' "$1"; }

# value NAME FILE: the number after NAME in a "name value" file.
value() { awk -v k="$1" '$1 == k { print $2; found = 1 } END { exit !found }' "$2"; }

# run SCENARIO INPUT_FUNCTION BUS: one measured shfw process; its figures in
# run.txt, its console output in console.txt.
run() {
  local scenario=$1 input=$2 bus=$3
  "$input" "$bus" > input.txt
  rm -f readback.bin
  local code=0
  VORTAN_SIM=$scenario "$measure" run.txt "$shfw" < input.txt > console.txt 2> stderr.txt || code=$?
  [ "$code" -eq 0 ] || { cat console.txt stderr.txt >&2; fail "shfw exited with $code ($input, $(bus_name "$bus"))"; }
  [ ! -s stderr.txt ] || { cat stderr.txt >&2; fail "shfw wrote to standard error ($input)"; }
  case $input in
    session_input|read_back_input)
      cmp -s readback.bin app1.bin || fail "the read-back on $(bus_name "$bus") differs from the image" ;;
  esac
  case $input in
    session_input|update_input)
      grep -q 'done!' console.txt || { cat console.txt >&2; fail "the update on $(bus_name "$bus") did not finish"; } ;;
  esac
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# ms MICROSECONDS [DECIMALS]: in milliseconds.
ms() { awk -v us="$1" -v d="${2:-2}" 'BEGIN { printf "%.*f", d, us / 1000 }'; }

echo "shfw end-to-end benchmark: $shfw"
echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(date -u '+%Y-%m-%d %H:%M UTC')"

# ---- (a) timing model off ---------------------------------------------------
# The default simulator (no scenario file): flash in memory, no trace, no stats.
echo
echo "(a) timing model off: whole process, median of $runs runs"
printf '%-4s %-36s %9s %9s %14s\n' bus what "wall ms" "CPU ms" "peak RSS KiB"
for bus in 0 1; do
  for input in quit_input session_input; do
    : > walls; : > cpus; : > rss
    for _ in $(seq "$runs"); do
      run "" "$input" "$bus"
      value wall_us run.txt >> walls
      echo $(( $(value user_us run.txt) + $(value sys_us run.txt) )) >> cpus
      value maxrss_kib run.txt >> rss
    done
    wall=$(median < walls); cpu=$(median < cpus); peak=$(sort -n rss | tail -n 1)
    if [ "$input" = quit_input ]; then what="start and quit"; else what="update 112 + read-back 56 blocks"; fi
    printf '%-4s %-36s %9s %9s %14s\n' "$(bus_name "$bus")" "$what" "$(ms "$wall")" "$(ms "$cpu")" "$peak"
  done
  : > walls; : > cpus; : > rss
  for _ in $(seq "$runs"); do
    cli_run "" "$bus" write image.bin
    value wall_us run.txt >> walls
    echo $(( $(value user_us run.txt) + $(value sys_us run.txt) )) >> cpus
    value maxrss_kib run.txt >> rss
  done
  printf '%-4s %-36s %9s %9s %14s\n' "$(bus_name "$bus")" "shfw write: 112 + verify 112 blocks" \
    "$(ms "$(median < walls)")" "$(ms "$(median < cpus)")" "$(sort -n rss | tail -n 1)"
done

# ---- the heap -----------------------------------------------------------------
# The command line allocates (its arguments, texts and JSON), so shfw imports
# allocation functions; the menu's sessions below must still make none of
# their own.
echo
echo "heap: allocation functions shfw imports (for the command line):"
imports=$(nm -D --undefined-only "$shfw" |
  grep -E ' (malloc|calloc|realloc|reallocarray|free|posix_memalign|aligned_alloc|memalign|valloc|strdup|strndup|_Zn[wa][mj].*|_Zd[la]Pv.*)(@|$)' || true)
echo "  $(echo "$imports" | awk 'NF { printf "%s%s", sep, $NF; sep = " " }')"
if command -v heaptrack >/dev/null 2>&1 && command -v heaptrack_print >/dev/null 2>&1; then
  for bus in 0 1; do
    session_input "$bus" > input.txt
    rm -f heap.*
    VORTAN_SIM="" heaptrack -o "$work/heap" "$shfw" < input.txt > console.txt 2> heaptrack.txt ||
      { cat heaptrack.txt >&2; fail "shfw under heaptrack failed"; }
    data=$(ls heap.*)
    heaptrack_print -f "$data" > summary.txt 2>/dev/null
    heaptrack_print -f "$data" --flamegraph-cost-type allocations -F stacks.txt > /dev/null 2>&1
    echo "heap of the $(bus_name "$bus") session, calls to allocation functions by who made them:"
    # Each line of stacks.txt is one call stack, outermost frame first, then
    # the allocation's caller and the number of calls. The program's code is
    # namespace shfw (and main); the simulator's is namespace vortan_sim, the
    # C operations and its own source files. An allocation below the
    # program's last frame is the simulator's when any frame there is, the
    # program's own when it comes straight from the program or from the C++
    # library the program called, and otherwise the C library's on the
    # program's behalf (a stream's FILE or buffer).
    awk -F';' '
      function simulator(f) {
        return f ~ /vortan_sim|^(QELVORTAN|I2C|SPI|GPIO)_|with_simulator/ ||
               f ~ /\((vortan_api|simulator|trace|hub|scenario|text)\.(cpp|h)\)$/
      }
      {
        n = $NF + 0; last = 0; sim = 0
        for (i = 1; i < NF; i++) if ($i ~ /^shfw::/ || $i ~ /^main /) last = i
        for (i = last + 1; i < NF; i++) if (simulator($i)) sim = 1
        if (last == 0) {
          who = sim ? "simulator, outside the program'"'"'s calls (exit handler)" : "libraries as they load or unload, outside main"
        } else if (sim) {
          who = "simulator, within the bridge library calls"
        } else if (last == NF - 1 || $(last + 1) ~ /^(std::|operator new|__gnu_cxx)/) {
          who = "the program itself"
        } else {
          f = $(last + 1); sub(/ \(.*$/, "", f); sub(/^__GI_/, "", f); sub(/^_IO_(new_)?/, "", f)
          who = "C library for the program: " f
        }
        count[who] += n
      }
      END { for (w in count) printf "  %7d  %s\n", count[w], w }' stacks.txt | sort -k1,1nr > owners.txt
    cat owners.txt
    grep -E '^(calls to allocation functions|peak heap memory consumption)' summary.txt |
      sed -e 's/ ([0-9.]*\/s)$//' -e 's/^/  /'
    if grep -q 'the program itself' owners.txt; then
      fail "the program allocates on the heap"
    fi
  done
else
  echo "heaptrack is not installed (tools/packages.txt lists it): heap attribution not run"
fi

# ---- the timing model ----------------------------------------------------------
# The timed runs use the USB HID model (bus_timing = yes and the default
# request model: 64-byte reports of 60 data bytes, 1 ms an interval; the
# flash's default times: a block write 20 ms, a page erase 6 ms, a sector
# erase 87.5 ms) and a
# 64-block image, so that the whole lane stays within a few minutes; the
# menu's read-back is always application 1's 56 blocks, the first 56 of the
# image.
head -c $((64 * 512)) image.bin > small.bin
small_blocks=64

# counts TRACE: transfers, GPIO calls, port reads and resets in a trace, a
# run of N identical lines ("... *N") counted N times.
counts() {
  awk '
    { n = 1; if (match($0, / \*[0-9]+$/)) n = substr($0, RSTART + 2) + 0 }
    /^(I2C_FastXfer|SPI_Transfer)\(/ { x += n }
    /^GPIO_ReadPort\(/ { r += n; next }
    /^GPIO_/ { g += n }
    /^(I2C_Reset|SPI_Reset)\(/ { s += n }
    END { printf "%d %d %d %d\n", x, g, r, s }' "$1"
}

# check_counts: the trace's requests agree with the stats'.
check_counts() {
  read -r x g r s < <(counts trace.txt)
  [ $((x + g + r + s)) -eq "$(value usb_requests stats.txt)" ] ||
    fail "the trace counts $((x + g + r + s)) requests, the stats $(value usb_requests stats.txt)"
}

# per_frame FRAMES: the requests of the trace a frame, in words.
per_frame() {
  awk -v x="$x" -v g="$g" -v r="$r" -v s="$s" -v f="$1" 'BEGIN {
    printf "%.2f transfers, %.2f GPIO, %.2f IRQ samples%s = %.2f", x / f, g / f, r / f,
      s ? sprintf(", %.2f resets", s / f) : "", (x + g + r + s) / f }'
}

# scenario FILE LINE...: a timed scenario with the flash, trace and stats in
# the scratch folder.
scenario() {
  local file=$1
  shift
  { printf '%s\n' "$@"; echo "flash = flash.bin"; echo "trace = trace.txt"; echo "stats = stats.txt"; } > "$file"
}

# figures: wall, floor (the modeled total), ratio and the floor's parts
# (USB, bus, the calls waiting on the hub's programming), from run.txt and
# stats.txt.
figures() {
  local wall floor
  wall=$(value wall_us run.txt)
  floor=$(value total_us stats.txt)
  printf '%10s %10s %7s %9s %9s %8s' "$(ms "$wall" 1)" "$(ms "$floor" 1)" \
    "$(awk -v w="$wall" -v f="$floor" 'BEGIN { printf "%.4f", w / f }')" \
    "$(ms "$(value usb_us stats.txt)" 1)" "$(ms "$(value bus_us stats.txt)" 1)" \
    "$(ms "$(value program_us stats.txt)" 1)"
}

# ---- (b) the menu ---------------------------------------------------------------
echo
echo "(b) the menu, USB HID model (bus_timing = yes): one run each"
printf '%-4s %-22s %6s %10s %10s %7s %9s %9s %8s %9s   %s\n' bus what frames "wall ms" "floor ms" ratio \
  "USB ms" "bus ms" "prog ms" "own ms" "bridge requests per frame (from the trace)"
for bus in 0 1; do
  for what in update update-0 read-back; do
    rm -f trace.txt stats.txt readback.bin
    case $what in
      update) scenario timed.txt "bus_timing = yes"; rm -f flash.bin
        update_input "$bus" | sed 's/^image\.bin$/small.bin/' > typed.txt; frames=$small_blocks ;;
      update-0) scenario timed.txt "bus_timing = yes" "program_us = 0"; rm -f flash.bin
        update_input "$bus" | sed 's/^image\.bin$/small.bin/' > typed.txt; frames=$small_blocks ;;
      read-back) scenario timed.txt "bus_timing = yes"; read_back_input "$bus" > typed.txt; frames=56 ;;
    esac
    code=0
    VORTAN_SIM=$work/timed.txt "$measure" run.txt "$shfw" < typed.txt > console.txt 2> stderr.txt || code=$?
    if [ "$code" -ne 0 ] || [ -s stderr.txt ]; then
      cat console.txt stderr.txt >&2
      fail "the menu's $what on $(bus_name "$bus") failed"
    fi
    case $what in
      read-back) cmp -s readback.bin <(head -c $((56 * 512)) small.bin) ||
        fail "the read-back on $(bus_name "$bus") differs from the image" ;;
      *) grep -q 'done!' console.txt || { cat console.txt >&2; fail "the menu's $what on $(bus_name "$bus") did not finish"; } ;;
    esac
    check_counts
    label=$what
    [ "$what" != update-0 ] || label="update, program_us 0"
    printf '%-4s %-22s %6d %s %9s   %s\n' "$(bus_name "$bus")" "$label" "$frames" "$(figures)" \
      "$(ms "$(value caller_us stats.txt)" 2)" "$(per_frame "$frames")"
  done
done

# ---- (c) the flat model ---------------------------------------------------------
# The model before the HID one: the menu's 112-block update with
# request_us = 2000 a request and no programming time gives the floors
# published with it (5566.4 ms on I2C at 100 kHz, 2041.1 ms on SPI at 1 MHz).
echo
echo "(c) the flat model (bus_timing = yes, request_model = flat, request_us = 2000, program_us = 0): the menu's update of 112 blocks"
printf '%-4s %6s %10s %10s %7s\n' bus frames "wall ms" "floor ms" ratio
for bus in 0 1; do
  rm -f flash.bin trace.txt stats.txt
  scenario timed.txt "bus_timing = yes" "request_model = flat" "request_us = 2000" "program_us = 0"
  run "$work/timed.txt" update_input "$bus"
  check_counts
  wall=$(value wall_us run.txt); floor=$(value total_us stats.txt)
  printf '%-4s %6d %10s %10s %7s\n' "$(bus_name "$bus")" 112 "$(ms "$wall" 1)" "$(ms "$floor" 1)" \
    "$(awk -v w="$wall" -v f="$floor" 'BEGIN { printf "%.4f", w / f }')"
done

# ---- (d) the command line at several clocks ----------------------------------------
# protocol_floor BUS CLOCK KIND: the least a frame of KIND (write: a block
# and its reply; read: a block read) costs under the HID model at the
# default report size and interval and the flash's default block time
# (20 ms), in ms: the requests the protocol needs at the least (I2C: one
# combined transfer, which the hub stretches while it programs; SPI: the
# command, the IRQ samples until the line is low, the reply) as their
# reports, and the bytes on the bus. On SPI the programming begins when the
# command's bytes have crossed the bus; its answer's 9 reports come back
# meanwhile, and each IRQ sample (2 ms) reads the line after its first
# report: the first at 10 ms, then every 2 ms until one finds it low.
protocol_floor() {
  awk -v bus="$1" -v hz="$2" -v kind="$3" -v program=20 'function r(n) { return n <= 60 ? 1 : int((n + 59) / 60) }
    BEGIN {
      if (bus == 0) {
        if (kind == "write") { usb = r(520) + r(8) + program; clocks = 9 * (521 + 9) }
        else { usb = r(4) + r(520); clocks = 9 * (5 + 521) }
      } else {
        if (kind == "write") {
          first = r(520) + r(0)
          samples = program <= first ? 1 : int((program - first + 1) / 2) + 1
          usb = 2 * r(520) + 2 * samples + 2 * r(8); clocks = 8 * (520 + 8)
        } else { usb = 2 * r(4) + r(0) + r(4) + 2 * r(520); clocks = 8 * (4 + 520) }
      }
      printf "%.2f", usb + clocks * 1000 / hz
    }'
}

echo
echo "(d) the command line, USB HID model (bus_timing = yes), $small_blocks-block image (read: application 1, 56 blocks)"
printf '%-4s %8s %-16s %6s %10s %10s %7s %9s %9s %8s %9s %9s   %s\n' bus clock command frames "wall ms" "floor ms" ratio \
  "USB ms" "bus ms" "prog ms" "ms/frame" "protocol" "bridge requests per frame (from the trace)"
for bus in 0 1; do
  if [ "$bus" = 0 ]; then clocks="100000 400000 1000000"; else clocks="1000000 4000000 12000000"; fi
  for clock in $clocks; do
    for what in write-verify write verify read; do
      rm -f trace.txt stats.txt app1-read.bin
      scenario timed.txt "bus_timing = yes"
      clock_args=(--i2c-clock "$clock")
      [ "$bus" = 0 ] || clock_args=(--spi-clock "$clock")
      case $what in
        write-verify) rm -f flash.bin; args=(write small.bin); frames=$((2 * small_blocks)); kind=both ;;
        write) rm -f flash.bin; args=(write small.bin --no-verify); frames=$small_blocks; kind="write" ;;
        verify) args=(verify small.bin); frames=$small_blocks; kind="read" ;;
        read) args=(read app1 app1-read.bin); frames=56; kind="read" ;;
      esac
      code=0
      VORTAN_SIM=$work/timed.txt "$measure" run.txt "$shfw" --bus "$(cli_bus "$bus")" -q "${clock_args[@]}" \
        "${args[@]}" > console.txt 2> stderr.txt < /dev/null || code=$?
      if [ "$code" -ne 0 ] || [ -s stderr.txt ]; then
        cat console.txt stderr.txt >&2
        fail "shfw ${args[*]} exited with $code ($(bus_name "$bus"), $clock Hz)"
      fi
      case $what in
        write*) cmp -s <(tail -c +$((0x2000 + 1)) flash.bin | head -c $((small_blocks * 512))) small.bin ||
          fail "shfw ${args[*]} left the flash without the image" ;;
        read) cmp -s app1-read.bin <(head -c $((56 * 512)) small.bin) ||
          fail "shfw read gave back other bytes than the image" ;;
      esac
      check_counts
      if [ "$kind" = both ]; then
        protocol=$(awk -v a="$(protocol_floor "$bus" "$clock" write)" -v b="$(protocol_floor "$bus" "$clock" read)" \
          'BEGIN { printf "%.2f", (a + b) / 2 }')
      else
        protocol=$(protocol_floor "$bus" "$clock" "$kind")
      fi
      floor=$(value total_us stats.txt)
      printf '%-4s %8s %-16s %6d %s %9s %9s   %s\n' "$(bus_name "$bus")" \
        "$(awk -v c="$clock" 'BEGIN { if (c >= 1000000) printf "%g MHz", c / 1e6; else printf "%g kHz", c / 1e3 }')" \
        "$what" "$frames" "$(figures)" \
        "$(awk -v f="$floor" -v n="$frames" 'BEGIN { printf "%.2f", f / n / 1000 }')" "$protocol" "$(per_frame "$frames")"
    done
  done
done

# ---- (g) the unattended station ---------------------------------------------------
# bench/station_operator.py plays the operator: 8 slots, 40 units, each next
# unit placed a fixed time after the previous one was taken off.
station_bench() {
  echo
  echo "(g) the station: 8 slots fed 40 units of the $small_blocks-block image, each placed 0.5 s after the one before was taken off, USB HID model"
  printf '%-7s %8s %10s %10s %12s %12s %12s %7s %16s\n' bus clock "job s" seconds "units/h" "ideal s" "ideal/h" ratio \
    "worker private"
  local bus clock browsers
  for run in i2c spi i2c+50 spi+50; do
    bus=${run%+*}
    browsers=()
    [ "$run" = "$bus" ] || browsers=(--browsers "${run#*+}")
    clock=400000
    [ "$bus" = i2c ] || clock=12000000
    rm -rf station && mkdir station
    cp small.bin station/
    { echo "dravex = 8"; echo "plug = plug.txt"; echo "bus_timing = yes"; } > station/station.txt
    "$top/bench/station_operator.py" "${browsers[@]}" "$shfw" "$work/station" 8 40 0.5 small.bin --bus "$bus" \
      "--$bus-clock" "$clock" > station.txt 2> stderr.txt &
    local pid=$! private=0 now code=0
    while kill -0 "$pid" 2>/dev/null; do
      now=$(workers_private "$pid")
      [ "$now" -le "$private" ] || private=$now
      sleep 0.05
    done
    wait "$pid" || code=$?
    [ "$code" -eq 0 ] || { cat station.txt stderr.txt >&2; fail "the station on $bus failed"; }
    [ "$(wc -l < station/station.jsonl)" -eq 40 ] || fail "the station's report has $(wc -l < station/station.jsonl) lines, not 40"
    printf '%-7s %8s %10s %10s %12s %12s %12s %7s %16s\n' "$run" \
      "$(awk -v c="$clock" 'BEGIN { if (c >= 1000000) printf "%g MHz", c / 1e6; else printf "%g kHz", c / 1e3 }')" \
      "$(value job_seconds station.txt)" "$(value seconds station.txt)" "$(value units_per_hour station.txt)" \
      "$(value ideal_seconds station.txt)" "$(value ideal_units_per_hour station.txt)" "$(value ratio station.txt)" \
      "$private"
    if [ "$run" != "$bus" ]; then
      echo "        the dashboard with ${run#*+} browsers: a result reached them $(value latency_ms_median station.txt) ms after the station's own event (median; $(value latency_ms_p99 station.txt) ms at the 99th percentile, $(value latency_ms_max station.txt) ms at most), $(value browser_results_missed station.txt) missed, $(value browser_kib station.txt) KiB sent"
    fi
  done
}

# A write to many hubs checked: its exit status, a report line a hub, and
# every hub holding the image.
check_many_write() {
  local hubs=$1 bus=$2 code=$3 i
  if [ "$code" -ne 0 ] || [ "$(value exit run.txt)" -ne 0 ]; then
    cat console.txt stderr.txt >&2
    fail "write to $hubs hubs on $bus failed"
  fi
  [ "$(wc -l < parallel-report.jsonl)" -eq "$hubs" ] || fail "the report of $hubs hubs has $(wc -l < parallel-report.jsonl) lines"
  for ((i = 0; i < hubs; i++)); do
    cmp -s <(tail -c +$((0x2000 + 1)) "hub-$i.bin" | head -c $((small_blocks * 512))) small.bin ||
      fail "hub $i of $hubs on $bus does not hold the image"
  done
}

# The floor of a many-hub run: its slowest hub's modeled time.
many_floor() {
  local hubs=$1 i floor=0 hub_floor
  for ((i = 0; i < hubs; i++)); do
    hub_floor=$(value total_us "stats-$i.txt")
    floor=$(awk -v a="$floor" -v b="$hub_floor" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$floor"
}

# ---- (e) many bridges at once ------------------------------------------------
# tree_rss PID: the resident KiB of PID and all its descendants.
tree_rss() {
  ps -e -o pid=,ppid=,rss= | awk -v root="$1" '
    { parent[$1] = $2; rss[$1] = $3 }
    END {
      for (p in rss) {
        for (q = p; q != "" && q != 0 && q != 1; q = parent[q]) if (q == root) { total += rss[p]; break }
      }
      print total + 0
    }'
}

# workers_private PID: the largest private memory (Private_Clean +
# Private_Dirty of /proc/PID/smaps_rollup, in KiB) among the workers under
# PID now: the shfw processes whose parent is a shfw process (a many-hub
# worker, a station's slot worker).
workers_private() {
  local pid largest=0 now
  for pid in $(ps -e -o pid=,ppid=,comm= | awk -v root="$1" '
      { parent[$1] = $2; comm[$1] = $3 }
      END {
        for (p in parent) {
          if (comm[p] != "shfw" || comm[parent[p]] != "shfw") continue
          for (q = parent[p]; q != "" && q != 0 && q != 1; q = parent[q]) if (q == root) { print p; break }
        }
      }'); do
    now=$(cat "/proc/$pid/smaps_rollup" 2>/dev/null | awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }')
    [ "$now" -le "$largest" ] || largest=$now
  done
  echo "$largest"
}

parallel_bench() {
  echo
  echo "(e) many bridges at once: write with verify of $small_blocks blocks, USB HID model (bus_timing = yes)"
  printf '%-4s %5s %10s %10s %7s %9s %14s %14s %16s\n' bus hubs "wall ms" "floor ms" ratio "vs one" "largest KiB" \
    "tree peak KiB" "worker private"
  local bus hubs one=0
  for bus in i2c spi; do
    for hubs in 1 4 8; do
      rm -f hub-*.bin stats-*.txt parallel-report.jsonl
      { echo "dravex = $hubs"; echo "bus_timing = yes"; echo "flash = hub-%d.bin"; echo "stats = stats-%d.txt"; } > parallel.txt
      local device=all
      [ "$hubs" -gt 1 ] || device=0
      VORTAN_SIM=$work/parallel.txt "$measure" run.txt "$shfw" --bus "$bus" --device "$device" \
        --report parallel-report.jsonl write small.bin > console.txt 2> stderr.txt < /dev/null &
      local pid=$! peak=0 private=0 now
      while kill -0 "$pid" 2>/dev/null; do
        now=$(tree_rss "$pid")
        [ "$now" -le "$peak" ] || peak=$now
        now=$(workers_private "$pid")
        [ "$now" -le "$private" ] || private=$now
        sleep 0.02
      done
      local code=0
      wait "$pid" || code=$?
      check_many_write "$hubs" "$bus" "$code"
      local floor
      floor=$(many_floor "$hubs")
      local wall
      wall=$(value wall_us run.txt)
      [ "$hubs" -gt 1 ] || one=$wall
      printf '%-4s %5d %10s %10s %7s %9s %14s %14s %16s\n' "$bus" "$hubs" "$(ms "$wall" 1)" "$(ms "$floor" 1)" \
        "$(awk -v w="$wall" -v f="$floor" 'BEGIN { printf "%.4f", w / f }')" \
        "$(awk -v w="$wall" -v o="$one" 'BEGIN { printf "%.4f", w / o }')" \
        "$(value maxrss_kib run.txt)" "$peak" "$( [ "$private" -gt 0 ] && echo "$private" || echo '-')"
    done
  done
}
# ---- (h) hundreds of hubs ------------------------------------------------------
# The parent reads every worker's event lines: what it costs a hub must not
# grow with the hubs, nor the run's time.
many_bench() {
  echo
  echo "(h) hundreds of hubs: write with verify of $small_blocks blocks, USB HID model (bus_timing = yes)"
  printf '%-4s %5s %10s %10s %7s %9s %14s %14s\n' bus hubs "wall ms" "floor ms" ratio "vs one" "parent CPU ms" \
    "a hub's CPU ms"
  local bus hubs one=0
  for bus in i2c spi; do
    for hubs in ${SHFW_E2E_MANY_HUBS:-1 8 128 256}; do
      rm -f hub-*.bin stats-*.txt parallel-report.jsonl
      { echo "dravex = $hubs"; echo "bus_timing = yes"; echo "flash = hub-%d.bin"; echo "stats = stats-%d.txt"; } > many.txt
      local device=all code=0
      [ "$hubs" -gt 1 ] || device=0
      VORTAN_SIM=$work/many.txt "$measure" run.txt "$shfw" --bus "$bus" --device "$device" \
        --report parallel-report.jsonl write small.bin > console.txt 2> stderr.txt < /dev/null || code=$?
      check_many_write "$hubs" "$bus" "$code"
      local floor
      floor=$(many_floor "$hubs")
      local wall own
      wall=$(value wall_us run.txt)
      own=$(value own_cpu_us run.txt)
      [ "$one" -gt 0 ] || one=$wall
      printf '%-4s %5d %10s %10s %7s %9s %14s %14s\n' "$bus" "$hubs" "$(ms "$wall" 1)" "$(ms "$floor" 1)" \
        "$(awk -v w="$wall" -v f="$floor" 'BEGIN { printf "%.4f", w / f }')" \
        "$(awk -v w="$wall" -v o="$one" 'BEGIN { printf "%.4f", w / o }')" \
        "$(ms "$own" 0)" "$(awk -v c="$own" -v n="$hubs" 'BEGIN { printf "%.2f", c / n / 1000 }')"
    done
    one=0
  done
}

# ---- (f) a shared transaction translator ------------------------------------------
# 16 hubs at once, each bridge moving about one report a millisecond: more
# than the 13 transactions a frame of one translator carries, when the
# workers share it through the file.
tt_bench() {
  echo
  echo "(f) a shared transaction translator: write with verify of $small_blocks blocks to 16 hubs at once, SPI at 12 MHz, USB HID model"
  printf '%-22s %10s %10s %7s %9s %14s\n' translator "wall ms" "floor ms" ratio "vs none" "mean wait ms"
  local tt none=0
  for tt in none shared; do
    rm -f hub-*.bin stats-*.txt tt.bin parallel-report.jsonl
    { echo "dravex = 16"; echo "bus_timing = yes"; echo "flash = hub-%d.bin"; echo "stats = stats-%d.txt"
      [ "$tt" = none ] || { echo "shared_tt = 13"; echo "shared_tt_file = tt.bin"; }; } > tt.txt
    local code=0
    VORTAN_SIM=$work/tt.txt "$measure" run.txt "$shfw" --bus spi --spi-clock 12000000 --device all \
      --report parallel-report.jsonl write small.bin > console.txt 2> stderr.txt < /dev/null || code=$?
    if [ "$code" -ne 0 ] || [ -s stderr.txt ]; then
      cat console.txt stderr.txt >&2
      fail "write to 16 hubs with the translator $tt failed"
    fi
    [ "$(wc -l < parallel-report.jsonl)" -eq 16 ] || fail "the report of 16 hubs has $(wc -l < parallel-report.jsonl) lines"
    local i floor=0 hub_floor waits=0
    for ((i = 0; i < 16; i++)); do
      cmp -s <(tail -c +$((0x2000 + 1)) "hub-$i.bin" | head -c $((small_blocks * 512))) small.bin ||
        fail "hub $i of 16 does not hold the image (translator $tt)"
      hub_floor=$(value total_us "stats-$i.txt")
      floor=$(awk -v a="$floor" -v b="$hub_floor" 'BEGIN { print (b > a) ? b : a }')
      if [ "$tt" = shared ]; then
        waits=$(awk -v a="$waits" -v b="$(value tt_wait_us "stats-$i.txt")" 'BEGIN { print a + b }')
      fi
    done
    local wall
    wall=$(value wall_us run.txt)
    [ "$tt" != none ] || none=$wall
    printf '%-22s %10s %10s %7s %9s %14s\n' "$([ "$tt" = none ] && echo "none" || echo "shared_tt = 13, a file")" \
      "$(ms "$wall" 1)" "$(ms "$floor" 1)" "$(awk -v w="$wall" -v f="$floor" 'BEGIN { printf "%.4f", w / f }')" \
      "$(awk -v w="$wall" -v o="$none" 'BEGIN { printf "%.4f", w / o }')" \
      "$(awk -v s="$waits" 'BEGIN { printf "%.1f", s / 16 / 1000 }')"
  done
}
parallel_bench
tt_bench
station_bench
many_bench
