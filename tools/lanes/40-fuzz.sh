# fuzz: builds the libFuzzer targets (clang, ASan, UBSan) and runs each for
# SHFW_FUZZ_SECONDS seconds (default 60) from its seed corpus in
# fuzz/corpus/<name> (for the target <name>_fuzz); the corpus grown during
# the run stays in build/fuzz/corpus/<name>, the repository's seeds are not
# touched. A crash,
# a leak, a sanitizer report or an input slower than 10 s fails the lane.
lane_fuzz() {
  banner "fuzz: libFuzzer targets, ${SHFW_FUZZ_SECONDS:-60} s each"
  need cmake ninja clang++
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs"
  local found=0
  for seeds in fuzz/corpus/*/; do
    local target
    target=$(basename "$seeds")
    target=${target%_fuzz}_fuzz
    local binary="build/fuzz/fuzz/$target"
    [ -x "$binary" ] || { echo "tools/check: no fuzz target $target for $seeds" >&2; exit 1; }
    # Absolute: a target may change its working folder (the dialogue fuzzer
    # works in a scratch folder of its own).
    local corpus="$PWD/build/fuzz/corpus/${target%_fuzz}"
    local artifacts="$PWD/build/fuzz/artifacts/${target%_fuzz}/"
    mkdir -p "$corpus" "$artifacts"
    cp -n "$seeds"* "$corpus"/ 2>/dev/null || true
    echo "-- $target"
    "$binary" -max_total_time="${SHFW_FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" 2>&1 | tail -n 12
    # A pipe would hide the fuzzer's exit code.
    [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "tools/check: $target found a fault; see $artifacts" >&2; exit 1; }
    found=$((found + 1))
  done
  [ "$found" -gt 0 ] || { echo "tools/check: no fuzz corpora" >&2; exit 1; }
}
