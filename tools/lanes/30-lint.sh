# lint: the code is formatted to .clang-format, and clang-tidy (.clang-tidy,
# with its bound on a function's size) and cppcheck find nothing in the
# program and the simulator.
lane_lint() {
  banner "lint: clang-format, clang-tidy, cppcheck"
  need clang-format clang-tidy cppcheck
  tools/format --check
  [ -f build/dev/compile_commands.json ] || cmake --preset dev >/dev/null
  product_sources | xargs -r -P "$jobs" -n 4 clang-tidy -p build/dev --quiet
  # shellcheck disable=SC2046
  cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
    --enable=warning,style,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem -I . $(product_sources)
}
