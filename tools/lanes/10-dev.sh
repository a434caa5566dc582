# dev: g++ build with warnings as errors, then the whole test suite.
lane_dev() {
  banner "dev: g++ build and tests"
  need cmake ninja g++
  build_and_test dev
}
