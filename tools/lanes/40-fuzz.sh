# fuzz: builds the libFuzzer targets (clang, ASan, UBSan) and runs each for
# SHFW_FUZZ_SECONDS seconds (default 60) from its seed corpus in
# fuzz/corpus/<name> (for the target <name>_fuzz); the corpus grown during
# the run stays in build/fuzz/corpus/<name>, the repository's seeds are not
# touched. Up to $jobs targets run at once (each on one core), each with its
# own log, shown when it ends. A crash, a leak, a sanitizer report or an
# input slower than 10 s fails the lane.
lane_fuzz() {
  banner "fuzz: libFuzzer targets, ${SHFW_FUZZ_SECONDS:-60} s each, $jobs at a time"
  need cmake ninja clang++
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs"
  # Each target and its seed folder (named <name> or <name>_fuzz).
  local targets=() seed_dirs=()
  for seeds in fuzz/corpus/*/; do
    local target
    target=$(basename "$seeds")
    target=${target%_fuzz}_fuzz
    [ -x "build/fuzz/fuzz/$target" ] || { echo "tools/check: no fuzz target $target for $seeds" >&2; exit 1; }
    targets+=("$target")
    seed_dirs+=("$seeds")
  done
  [ ${#targets[@]} -gt 0 ] || { echo "tools/check: no fuzz corpora" >&2; exit 1; }
  local logs="$PWD/build/fuzz/logs"
  mkdir -p "$logs"
  local failed=() running=()
  # Waits for the oldest running target and shows its log.
  fuzz_collect() {
    local entry=${running[0]}
    running=("${running[@]:1}")
    local pid=${entry%%:*} target=${entry#*:}
    echo "-- $target"
    if wait "$pid"; then
      tail -n 12 "$logs/$target.log"
    else
      tail -n 40 "$logs/$target.log"
      failed+=("$target")
    fi
  }
  local i
  for i in "${!targets[@]}"; do
    local target=${targets[$i]}
    local name=${target%_fuzz}
    # Absolute: a target may change its working folder (the dialogue fuzzer
    # works in a scratch folder of its own).
    local corpus="$PWD/build/fuzz/corpus/$name"
    local artifacts="$PWD/build/fuzz/artifacts/$name/"
    mkdir -p "$corpus" "$artifacts"
    cp -n "${seed_dirs[$i]}"* "$corpus"/ 2>/dev/null || true
    "build/fuzz/fuzz/$target" -max_total_time="${SHFW_FUZZ_SECONDS:-60}" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" \
      >"$logs/$target.log" 2>&1 &
    running+=("$!:$target")
    [ ${#running[@]} -ge "$jobs" ] && fuzz_collect
  done
  while [ ${#running[@]} -gt 0 ]; do
    fuzz_collect
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "tools/check: fuzzing found a fault in: ${failed[*]}; see build/fuzz/artifacts/" >&2
    exit 1
  fi
}
