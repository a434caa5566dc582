#!/usr/bin/env bash
# The dashboard's browser tests (tests/web/dashboard.test.mjs), run by ctest:
# the test and its npm lock file copied into a folder of the build, its one
# package (playwright-core, at the lock's version) installed there with
# `npm ci` when the lock has changed, then node's test runner.
#
#   tests/web/run.sh SHFW BUILD_FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
shfw=$1
work=$2/tests/web
mkdir -p "$work"
for tool in node npm; do
  command -v "$tool" > /dev/null || { echo "tests/web/run.sh: $tool is missing (tools/packages.txt: nodejs)" >&2; exit 1; }
done
cp "$here/package.json" "$here/dashboard.test.mjs" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$here/package-lock.json" "$work/"
  # playwright-core brings no browser and downloads none: the tests use the
  # system's chromium.
  (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
rm -rf "$work/screenshots"
cd "$work"
SHFW_PROGRAM=$shfw SHFW_SCREENSHOTS=$work/screenshots exec node --test --test-reporter=tap dashboard.test.mjs
