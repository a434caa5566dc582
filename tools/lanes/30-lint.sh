# lint: the code is formatted to .clang-format, and clang-tidy (.clang-tidy)
# and cppcheck find nothing in the program and the simulator.

# Files that still hold a function over the size bound of .clang-tidy, each
# being rewritten on a branch of its own; they are checked for everything
# else. Take a file off this list once its functions meet the bound.
function_size_pending='^(app/parallel/runner\.cpp|sim/scenario\.cpp)$'

lane_lint() {
  banner "lint: clang-format, clang-tidy, cppcheck"
  need clang-format clang-tidy cppcheck
  tools/format --check
  [ -f build/dev/compile_commands.json ] || cmake --preset dev >/dev/null
  product_sources | { grep -Ev "$function_size_pending" || true; } |
    xargs -r -P "$jobs" -n 4 clang-tidy -p build/dev --quiet
  product_sources | { grep -E "$function_size_pending" || true; } |
    xargs -r -P "$jobs" -n 4 clang-tidy -p build/dev --quiet --checks=-readability-function-size
  # shellcheck disable=SC2046
  cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
    --enable=warning,style,performance,portability --inline-suppr \
    --suppress=missingIncludeSystem -I . $(product_sources)
}
