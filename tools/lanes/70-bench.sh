# bench: builds the dev preset's benchmarks, runs the CRC-32 benchmark
# briefly (median of 3 short repetitions), the start-up and image-file
# benchmark (bench/startup.sh) and the end-to-end benchmark (bench/e2e.sh),
# and prints their figures. Figures are reported, never
# judged: the lane fails only when something does not work. About two
# minutes (docs/performance.md says what it took last).
lane_bench() {
  banner "bench: CRC-32, start-up, image files and end-to-end figures"
  need cmake ninja g++ nm
  cmake --preset dev
  cmake --build --preset dev -j "$jobs" --target shfw vortan crc32_bench shfw_measure shfw_floor
  local out=build/dev/bench/crc32_bench.txt
  build/dev/bench/crc32_bench --benchmark_min_time=0.05 --benchmark_repetitions=3 \
    --benchmark_display_aggregates_only=true > "$out"
  grep -E '^(Benchmark|-+$|.*_median )' "$out"
  awk '$1 == "crc32_calc/516_median" { ours = $2 " " $3 }
       $1 == "zlib_crc32/516_median" { zlib = $2 " " $3 }
       END { if (ours == "" || zlib == "") exit 1
             print "CRC-32 of a 516-byte frame: ours " ours ", zlib " zlib }' "$out" ||
    { echo "tools/check: the CRC-32 benchmark printed no 516-byte figures" >&2; exit 1; }
  bench/startup.sh build/dev
  bench/e2e.sh build/dev
}
