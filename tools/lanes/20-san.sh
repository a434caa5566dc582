# san: clang build with AddressSanitizer and UndefinedBehaviorSanitizer (leak
# checking included), then the whole test suite again.
lane_san() {
  banner "san: clang + ASan/UBSan build and tests"
  need cmake ninja clang++
  build_and_test san
}
