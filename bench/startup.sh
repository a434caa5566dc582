#!/usr/bin/env bash
# Start-up and image-file benchmark of the built shfw against the simulated
# bridge: what a short run costs before and after main, and what reading a
# large image file costs.
#
#   bench/startup.sh [BUILD_DIR]   (default build/dev; needs shfw, bench/shfw_floor
#                                   and bench/shfw_measure)
#
# (s) start-up: the instructions of `shfw --version` and of a dry run of a
#     32 KiB image (`write IMAGE --dry-run`), raw and as Intel HEX, beside
#     bench/shfw_floor, a C++ program that only prints a line, counted by
#     valgrind's callgrind (the same count whatever else the machine does);
#     the dynamic loader's relocations (LD_DEBUG=statistics) and the peak
#     resident size;
# (t) short commands with the USB HID timing model (bus_timing = yes): info,
#     dump, reset and irq sample, the wall time against the floor the
#     simulator modeled (total_us) and the CPU time, the median of
#     SHFW_STARTUP_RUNS runs (default 5); and the CPU time of a write to 8
#     hubs at once (a worker process each) beside one, the timing model off;
# (i) image files of 16 MiB (Intel HEX and S-record of records given again
#     and again, ELF with 16 MiB of a section that is not loaded): the dry
#     run's wall time, CPU time and peak resident size, beside srec_cat
#     reading the same HEX and S-record into a binary.
#
# Figures are printed, never judged: the script fails only when something
# does not work (a run that fails, a digest that is not sha256sum's).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/dev}" && pwd)
shfw=$build/shfw
floor=$build/bench/shfw_floor
measure=$build/bench/shfw_measure
runs=${SHFW_STARTUP_RUNS:-5}
for f in "$shfw" "$floor" "$measure"; do
  [ -x "$f" ] || { echo "bench/startup.sh: $f is missing: build the dev preset first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_RUNTIME_DIR=$work

fail() { echo "bench/startup.sh: $*" >&2; exit 1; }
value() { awk -v k="$1" '$1 == k { print $2; found = 1 } END { exit !found }' "$2"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v us="$1" -v d="${2:-2}" 'BEGIN { printf "%.*f", d, us / 1000 }'; }
millions() { awk -v n="$1" 'BEGIN { printf "%.2f M", n / 1e6 }'; }

echo "shfw start-up and image-file benchmark: $shfw"
echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(date -u '+%Y-%m-%d %H:%M UTC')"

head -c 32768 /dev/urandom > small.bin
# The same 32 KiB as Intel HEX, 32 bytes a record (76 KiB of text).
python3 - <<'EOF'
data = open("small.bin", "rb").read()
def record(kind, address, payload):
    fields = bytes([len(payload), address >> 8 & 0xFF, address & 0xFF, kind]) + payload
    return ":%s%02X\n" % (fields.hex().upper(), -sum(fields) & 0xFF)
with open("small.hex", "w") as f:
    f.write("".join(record(0, 0x2000 + at, data[at:at + 32]) for at in range(0, len(data), 32)))
    f.write(record(1, 0, b""))
EOF

# ---- (s) start-up ---------------------------------------------------------------
# instructions PROGRAM ARGS...: the instructions callgrind counts for one run.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" > /dev/null 2> callgrind.txt ||
    { cat callgrind.txt >&2; fail "$* failed under callgrind"; }
  awk '/Collected :/ { print $NF; found = 1 } END { exit !found }' callgrind.txt
}

# relocations PROGRAM ARGS...: the loader's symbol and relative relocations.
relocations() {
  LD_DEBUG=statistics "$@" > /dev/null 2> loader.txt || fail "$* failed"
  awk '/final number of relocations:/ { n = $NF } /number of relative relocations:/ { r = $NF }
       END { printf "%d symbol, %d relative", n, r }' loader.txt
}

peak_rss() {
  "$measure" run.txt "$@" > /dev/null 2>&1 < /dev/null || fail "$* failed"
  value maxrss_kib run.txt
}

echo
echo "(s) start-up: instructions (callgrind), the loader's relocations, peak resident size"
printf '%-34s %14s %32s %14s\n' run instructions relocations "peak RSS KiB"
if command -v valgrind > /dev/null 2>&1; then
  for run in floor version dry-run hex-dry-run; do
    case $run in
      floor) cmd=("$floor"); label="shfw_floor (C++, prints a line)" ;;
      version) cmd=("$shfw" --version); label="shfw --version" ;;
      dry-run) cmd=("$shfw" write small.bin --dry-run); label="shfw write 32 KiB --dry-run" ;;
      hex-dry-run) cmd=("$shfw" write small.hex --dry-run); label="the same as HEX --dry-run" ;;
    esac
    printf '%-34s %14s %32s %14s\n' "$label" "$(millions "$(instructions "${cmd[@]}")")" \
      "$(relocations "${cmd[@]}")" "$(peak_rss "${cmd[@]}")"
  done
else
  echo "valgrind is not installed (tools/packages.txt lists it): instructions not counted"
fi

# ---- (t) short commands -----------------------------------------------------------
echo
echo "(t) short commands, USB HID model (bus_timing = yes), I2C: median of $runs runs"
printf '%-18s %10s %10s %8s %10s %14s\n' command "wall ms" "floor ms" ratio "CPU ms" "peak RSS KiB"
{ echo "bus_timing = yes"; echo "flash = flash.bin"; echo "stats = stats.txt"; } > timed.txt
for what in "info" "dump page 0" "reset" "irq sample"; do
  : > walls; : > floors; : > cpus; : > rss
  for _ in $(seq "$runs"); do
    rm -f stats.txt
    # shellcheck disable=SC2086 # the command's words
    VORTAN_SIM=$work/timed.txt "$measure" run.txt "$shfw" --bus i2c -q $what > console.txt 2> stderr.txt < /dev/null ||
      { cat console.txt stderr.txt >&2; fail "shfw $what failed"; }
    value wall_us run.txt >> walls
    value total_us stats.txt >> floors
    echo $(( $(value user_us run.txt) + $(value sys_us run.txt) )) >> cpus
    value maxrss_kib run.txt >> rss
  done
  wall=$(median < walls); floor_us=$(median < floors)
  printf '%-18s %10s %10s %8s %10s %14s\n' "$what" "$(ms "$wall")" "$(ms "$floor_us")" \
    "$(awk -v w="$wall" -v f="$floor_us" 'BEGIN { printf "%.2f", w / f }')" \
    "$(ms "$(median < cpus)")" "$(sort -n rss | tail -n 1)"
done

# Many hubs: each worker is a process of its own, so every hub pays a start.
# The timing model off, a 32 KiB write with verify to 8 hubs, and to one
# (which needs no worker): the CPU time of the whole tree (wait4's rusage
# takes in the waited-for workers), and the tree's CPU a hub.
echo
echo "(t) many hubs, timing model off, write with verify of 32 KiB: CPU time of the whole process tree, median of $runs runs"
printf '%-18s %10s %12s\n' hubs "CPU ms" "CPU a hub ms"
for hubs in 1 8; do
  echo "dravex = $hubs" > hubs.txt
  device=all
  [ "$hubs" -gt 1 ] || device=0
  : > cpus
  for _ in $(seq "$runs"); do
    VORTAN_SIM=$work/hubs.txt "$measure" run.txt "$shfw" --bus i2c -q --device "$device" write small.bin \
      > console.txt 2> stderr.txt < /dev/null || { cat console.txt stderr.txt >&2; fail "write to $hubs hubs failed"; }
    echo $(( $(value user_us run.txt) + $(value sys_us run.txt) )) >> cpus
  done
  cpu=$(median < cpus)
  printf '%-18s %10s %12s\n' "$hubs" "$(ms "$cpu")" "$(awk -v c="$cpu" -v n="$hubs" 'BEGIN { printf "%.2f", c / n / 1000 }')"
done

# ---- (i) image files of 16 MiB ----------------------------------------------------
# Records of the application area's 57,344 bytes, 32 a record, given again
# and again up to 16 MiB (the largest image file that is read), then the end
# record; the ELF has the area's bytes in a loaded section and 16 MiB less
# its headers of a section that is not (as debug information is).
python3 - <<'EOF'
import os, struct
data = os.urandom(0xE000)
limit = 16 << 20

def hex_record(kind, address, payload):
    fields = bytes([len(payload), address >> 8 & 0xFF, address & 0xFF, kind]) + payload
    return ":%s%02X\n" % (fields.hex().upper(), -sum(fields) & 0xFF)

def s_record(kind, address, payload, width):
    fields = bytes([width + len(payload) + 1]) + address.to_bytes(width, "big") + payload
    return "S%s%s%02X\n" % (kind, fields.hex().upper(), ~sum(fields) & 0xFF)

def repeated(body, end):
    return body * ((limit - len(end)) // len(body)) + end

hex_body = "".join(hex_record(0, 0x2000 + at, data[at:at + 32]) for at in range(0, len(data), 32))
with open("big.hex", "w") as f:
    f.write(repeated(hex_body, hex_record(1, 0, b"")))
srec_body = "".join(s_record("1", 0x2000 + at, data[at:at + 32], 2) for at in range(0, len(data), 32))
with open("big.srec", "w") as f:
    f.write(repeated(srec_body, s_record("9", 0x2000, b"", 2)))

# ELF32: header, one PT_LOAD, the loaded bytes, the unloaded bytes, the
# section names, the section headers (null, .text, .debug, .shstrtab).
names = b"\0.text\0.debug\0.shstrtab\0"
text_at = 52 + 32
debug_size = limit - text_at - len(data) - len(names) - 4 * 40
debug_at = text_at + len(data)
names_at = debug_at + debug_size
shoff = names_at + len(names)
header = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack(
    "<HHIIIIIHHHHHH", 2, 40, 1, 0x2000, 52, shoff, 0, 52, 32, 1, 40, 4, 3)
segment = struct.pack("<IIIIIIII", 1, text_at, 0x2000, 0x2000, len(data), len(data), 5, 4)
sections = bytes(40) + struct.pack("<IIIIIIIIII", 1, 1, 6, 0x2000, text_at, len(data), 0, 0, 4, 0)
sections += struct.pack("<IIIIIIIIII", 7, 1, 0, 0, debug_at, debug_size, 0, 0, 1, 0)
sections += struct.pack("<IIIIIIIIII", 14, 3, 0, 0, names_at, len(names), 0, 0, 1, 0)
with open("big.elf", "wb") as f:
    f.write(header + segment + data + os.urandom(debug_size) + names + sections)
EOF

echo
echo "(i) image files of 16 MiB: shfw write FILE --dry-run beside srec_cat FILE -o /dev/null -binary, median of $runs runs"
printf '%-10s %-10s %10s %10s %14s\n' file reader "wall ms" "CPU ms" "peak RSS KiB"
# timed LABEL FILE PROGRAM ARGS...: one row, the median of the runs.
timed() {
  local label=$1 file=$2
  shift 2
  : > walls; : > cpus; : > rss
  for _ in $(seq "$runs"); do
    "$measure" run.txt "$@" > console.txt 2> stderr.txt < /dev/null ||
      { cat console.txt stderr.txt >&2; fail "$* failed"; }
    value wall_us run.txt >> walls
    echo $(( $(value user_us run.txt) + $(value sys_us run.txt) )) >> cpus
    value maxrss_kib run.txt >> rss
  done
  printf '%-10s %-10s %10s %10s %14s\n' "$file" "$label" "$(ms "$(median < walls)" 1)" \
    "$(ms "$(median < cpus)" 1)" "$(sort -n rss | tail -n 1)"
}
for file in big.hex big.srec big.elf; do
  timed shfw "$file" "$shfw" write "$file" --dry-run
  grep -q "SHA-256 $(sha256sum "$file" | cut -c1-64)" console.txt ||
    { cat console.txt >&2; fail "shfw's digest of $file is not sha256sum's"; }
  if [ "$file" != big.elf ] && command -v srec_cat > /dev/null 2>&1; then
    kind=-intel
    [ "$file" = big.hex ] || kind=-motorola
    timed srec_cat "$file" "$(command -v srec_cat)" -redundant-bytes=ignore -Disable_Sequence_Warnings \
      "$file" "$kind" -o /dev/null -binary
  fi
done
