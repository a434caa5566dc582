# shellcheck shell=bash
# Sourced by the shell tests of this folder: a scratch folder of the test's
# own, removed when it ends, and failures counted. The sourcing script sets
# test_name first.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/${test_name:?}.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

# Records a failure and goes on.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Ends the test: $1 is printed when nothing failed; the exit status says
# whether anything did.
finish() {
  [ "$failures" -eq 0 ] && echo "$1"
  exit $((failures > 0))
}
