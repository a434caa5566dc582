# win: the Windows build. Cross-builds shfw.exe and libvortan.dll with
# mingw-w64 (preset win), checks the DLL's export table and that neither file
# needs a mingw runtime DLL, then runs the end-to-end suite against shfw.exe
# under wine: the Linux build of the tests starts every run of the program
# through SHFW_LAUNCHER, with the same scenarios and the same expected bytes.
# Last, the zip for Windows users (cpack -G ZIP) is unpacked and a start-up
# session runs from its files under wine.
#
# Left out under wine, each because it cannot mean the same on Windows:
#  - Interrupted.AnImageRemovedWhileItIsSentIsStillSentWhole: it deletes the
#    image while the program reads it. The deletion is made by the Linux test
#    process and always succeeds there; on Windows a file that another process
#    has open cannot be deleted, so the test would show POSIX behaviour only.
# Everything else runs, start-up (Startup), single commands, update, refusal,
# read-back and a fatal library failure on both buses (Sessions), an update
# read back across runs (RoundTrip) and an update killed or its image
# shrinking part way through (Interrupted).
win_e2e_excluded='Interrupted.AnImageRemovedWhileItIsSentIsStillSentWhole'

# The names the DLL must export: the operations declared in bridge/vortan.h.
win_expected_exports() {
  grep -oE 'VORTAN_CALL [A-Za-z0-9_]+\(' bridge/vortan.h | sed -E 's/^VORTAN_CALL //; s/\($//' | sort
}

# The names in a PE file's export table, one a line, sorted.
win_exports() {
  x86_64-w64-mingw32-objdump -p "$1" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF { print $NF }' | sort
}

# The DLLs a PE file imports, one a line.
win_imports() {
  x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ { print $3 }' | sort -u
}

# The win preset with SQLite built in from its amalgamation (Debian has no
# SQLite for mingw-w64): fetched once by tools/sqlite-source.
win_configure() {
  tools/sqlite-source build/sqlite-amalgamation
  cmake --preset win -DSHFW_SQLITE_SOURCE="$PWD/build/sqlite-amalgamation" "$@"
}

lane_win() {
  banner "win: mingw-w64 build, exports and imports, end-to-end tests under wine"
  need cmake ninja cpack x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump mandoc
  local wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || { echo "tools/check: '$wine' is missing; see tools/packages.txt (wine64)" >&2; exit 1; }
  local t0
  t0=$(date +%s)
  win_configure
  cmake --build --preset win -j "$jobs"
  local exe=build/win/shfw.exe dll=build/win/libvortan.dll
  echo "-- build: $(( $(date +%s) - t0 )) s"

  # Exactly the operations of bridge/vortan.h, under their own names (C
  # linkage, no decoration), and nothing else.
  local expected found
  expected=$(win_expected_exports)
  found=$(win_exports "$dll")
  [ -n "$expected" ] || { echo "tools/check: no operations found in bridge/vortan.h" >&2; exit 1; }
  if [ "$found" != "$expected" ]; then
    echo "tools/check: $dll exports differ from bridge/vortan.h:" >&2
    diff <(echo "$expected") <(echo "$found") >&2 || true
    exit 1
  fi
  echo "-- $dll exports the $(echo "$found" | wc -l) operations of bridge/vortan.h"

  # Only DLLs that are part of Windows (bcrypt gives the SHA-256 of image
  # files), and the bridge library for the program: libgcc, libstdc++ and
  # winpthread are linked in.
  local file imports dll_name
  for file in "$exe" "$dll"; do
    imports=$(win_imports "$file")
    for dll_name in $imports; do
      case "$dll_name" in
        KERNEL32.dll | msvcrt.dll | bcrypt.dll) ;;
        libvortan.dll) [ "$file" = "$exe" ] || { echo "tools/check: $file imports itself" >&2; exit 1; } ;;
        *) echo "tools/check: $file imports $dll_name, which is not part of Windows" >&2; exit 1 ;;
      esac
    done
    if [ "$file" = "$exe" ] && ! echo "$imports" | grep -qx libvortan.dll; then
      echo "tools/check: $exe does not import libvortan.dll" >&2
      exit 1
    fi
    echo "-- $file imports only ${imports//$'\n'/ }"
  done

  # The tests are the Linux build's (tools/check runs the dev lane first).
  local tests=build/dev/tests/e2e/shfw_e2e_tests
  local cli_tests=build/dev/tests/cli/shfw_cli_tests
  local parallel_tests=build/dev/tests/parallel/shfw_parallel_tests
  local records_tests=build/dev/tests/records/shfw_records_cli_tests
  if [ ! -x "$tests" ] || [ ! -x "$cli_tests" ] || [ ! -x "$parallel_tests" ] ||
    [ ! -x "$records_tests" ]; then
    cmake --preset dev
    cmake --build --preset dev -j "$jobs" --target shfw_e2e_tests shfw_cli_tests \
      shfw_parallel_tests shfw_records_cli_tests
  fi

  # A prefix of its own, no display, no wine diagnostics; created (or updated
  # after a wine upgrade) before the tests, whose standard error must hold
  # only what the program writes. The scratch folders of the tests go to
  # build/win/tmp, away from those of a Linux run at the same time.
  export WINEPREFIX="$PWD/build/win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p build/win/tmp
  t0=$(date +%s)
  "$wine" wineboot --init >build/win/wineboot.log 2>&1 ||
    { cat build/win/wineboot.log >&2; echo "tools/check: wine cannot start" >&2; exit 1; }
  echo "-- $("$wine" --version) prefix ready: $(( $(date +%s) - t0 )) s"

  # One wine server for the whole lane, kept running until its end. Started
  # on demand, Debian's server (its wrapper passes -p0) exits as soon as its
  # last program has, so every run of shfw.exe started a server of its own;
  # a run that connected to the old one in the moment it was exiting had its
  # connection reset and ended at once, exit status 1 and nothing printed
  # (wine's "recvmsg: Connection reset by peer"), about once in a few
  # thousand runs. A test of the program then failed for wine's sake.
  local wineserver=/usr/lib/wine/wineserver64
  [ -x "$wineserver" ] || { echo "tools/check: '$wineserver' is missing; see tools/packages.txt (wine64)" >&2; exit 1; }
  "$wineserver" -w
  "$wineserver" -p
  # shellcheck disable=SC2064 # the path, as it is now
  trap "'$wineserver' -k 2>/dev/null || true" EXIT

  t0=$(date +%s)
  TMPDIR="$PWD/build/win/tmp" SHFW_PROGRAM="$PWD/$exe" SHFW_LAUNCHER="$wine" \
    "$tests" --gtest_filter="-$win_e2e_excluded"
  echo "-- end-to-end tests under wine: $(( $(date +%s) - t0 )) s"

  # The command line and many hubs at once (child processes and their pipes
  # as Windows makes them), but not the lock cases that hold or inspect the
  # lock from this Linux test process: shfw.exe's lock is a named event of
  # the wine server, which such a test cannot reach (the same cases'
  # shfw.exe against shfw.exe parts were run by hand); nor the
  # terminal test, whose pseudo-terminal wine does not hand to shfw.exe as a
  # console; nor the cases that need POSIX files (a named pipe, /dev/full,
  # a symbolic link) or POSIX signals sent from this test process, which
  # wine does not pass on to shfw.exe as console events (wine turns SIGINT
  # into Ctrl-C for shfw.exe, but its workers, with no console of their own
  # here, get none: a console on Windows gives Ctrl-C to all of them); nor the
  # case of the user's configuration folder, which is %APPDATA% there, not
  # XDG_CONFIG_HOME; nor a station killed outright, whose job object ends
  # its workers at once on Windows, before they could write a record; nor
  # a slot's worker found among the station's children through /proc to be
  # killed; nor the lock across two users, since wine runs a prefix for its own user
  # alone (two shfw.exe on one bridge, the menu among them, meet in
  # Buses/Station.ABridgeHeldElsewhereWaitsQuietly here, and were run by
  # hand); nor a bridge unplugged and plugged in again before the stop,
  # where the station under wine now and then does not end within a minute
  # of the Ctrl-C that reaches it just after it started the worker of the
  # bridge come back (seen in a few of some ten lane runs; its cause under
  # wine is not found; the case runs on Linux in the dev and san lanes and
  # through the fake kernel).
  t0=$(date +%s)
  TMPDIR="$PWD/build/win/tmp" SHFW_PROGRAM="$PWD/$exe" SHFW_LAUNCHER="$wine" "$cli_tests" \
    --gtest_filter='-Terminal.*:ReadTarget.OnlyARegularFileOrStandardOutput:OutputFiles.*:Settings.TheSettingsFileIsNamedOrFoundInItsPlaces'
  TMPDIR="$PWD/build/win/tmp" SHFW_PROGRAM="$PWD/$exe" SHFW_LAUNCHER="$wine" \
    "$parallel_tests" --gtest_filter='-Lock.ASecondCommandOnAHeldBridgeStopsAtOnce:Lock.ARunningShfwHoldsItAndAKilledOneDoesNot:Lock.OneUserAtATimeAcrossUsers:Lock.TheMenuCountsAHeldBridgeAsOneThatCannotBeOpened:Report.IsAlwaysTrueAndAlwaysWhole:Stop.*:Station.*:Buses/OnBus.AStoppedWriteSaysHowFarItGot/*:Buses/Station.AUnitLeftOnOnceABouncingOneNever/*:Buses/Station.AStopWhileThreeSlotsProgramRecordsEveryUnit/*:Buses/Station.AStationKilledLeavesTheRecordOfTheUnitBeingProgrammed/*:Buses/Station.AWorkerKilledInAJobLeavesTheBlocksItWrote/*:Buses/Station.ABridgeUnpluggedWhileProgramming/*:Traces/OperatorTrace.EveryRecordIsTrue/AWorkerKilledAfterPass_*'
  echo "-- command-line and many-hub tests under wine: $(( $(date +%s) - t0 )) s"

  # The record store: SQLite is built into shfw.exe, and its cases run as
  # on Linux (those of a PostgreSQL server, a named pipe, a device or a
  # mount are Linux's alone). A PostgreSQL store needs libpq.dll, which the
  # zip does not carry: without it the store fails with exit 5, saying so.
  t0=$(date +%s)
  TMPDIR="$PWD/build/win/tmp" SHFW_PROGRAM="$PWD/$exe" SHFW_LAUNCHER="$wine" "$records_tests" \
    --gtest_filter='Kinds/Records.*/sqlite'
  # Into a file, not a pipe: wine's services, which the run may start,
  # keep a pipe open after shfw.exe has ended.
  local pg_out=build/win/pg-store.txt pg_status=0
  "$wine" "$exe" --records 'postgresql:///line?host=/tmp' info >"$pg_out" 2>&1 || pg_status=$?
  if [ "$pg_status" -ne 5 ] || ! grep -q 'libpq.dll cannot be loaded' "$pg_out"; then
    echo "tools/check: a PostgreSQL store without libpq.dll did not fail with exit 5 saying so (exit $pg_status): $(cat "$pg_out")" >&2
    exit 1
  fi
  echo "-- the record store under wine: $(( $(date +%s) - t0 )) s"

  # The zip as a user downloads it: unpacked, its files where they belong, a
  # start-up session through shfw-sim.cmd from the unpacked files (from
  # another folder, so that only the batch file's own path leads it to the
  # simulator), and the top-level shfw.exe never finding the simulator.
  win_zip
  local unpacked=build/win/unpacked version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win/CMakeCache.txt)
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  local zip_file="$PWD/$win_zip_path"
  (cd "$unpacked" && cmake -E tar xf "$zip_file")
  local root="$PWD/$unpacked/shfw-${version}-win64"
  for file in shfw.exe shfw-sim.cmd simulator/shfw.exe simulator/libvortan.dll shfw.html \
    README.md README.simulator.md LICENSE.txt docs/*.md; do
    [ -f "$root/$file" ] || { echo "tools/check: the zip has no $file" >&2; exit 1; }
  done
  if [ "$(find "$root" -iname 'libvortan*' | wc -l)" -ne 1 ]; then
    echo "tools/check: the zip must hold one libvortan.dll, in simulator/:" >&2
    find "$root" -iname 'libvortan*' >&2
    exit 1
  fi
  if grep -qv $'\r$' "$root/shfw-sim.cmd"; then
    echo "tools/check: shfw-sim.cmd has lines that do not end in CR LF" >&2
    exit 1
  fi
  echo "-- $win_zip_path holds shfw.exe, shfw-sim.cmd, simulator/, the manual, README, docs, LICENSE"

  local expected=build/win/zip-expected.txt actual=build/win/zip-actual.txt status=0
  # The simulator's default hub keeps its flash in %LOCALAPPDATA% (the lane's
  # own prefix's) and says so in its version.
  local local_app_data
  local_app_data=$("$wine" cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r\n')
  startup_session_dialogue "1.0.0-sim (flash kept in $local_app_data\\shfw\\sim-flash.bin)" >"$expected"
  (cd / && printf '0\n7\nq\n' | env -u VORTAN_SIM "$wine" cmd /c "Z:${root//\//\\}\\shfw-sim.cmd") \
    >"$actual" 2>build/win/zip-stderr.txt || status=$?
  if [ "$status" -ne 0 ] || ! cmp -s "$expected" "$actual" || [ -s build/win/zip-stderr.txt ]; then
    echo "tools/check: the session through the zip's shfw-sim.cmd (exit $status); expected, then got:" >&2
    od -c "$expected" | tail -4 >&2
    od -c "$actual" | tail -4 >&2
    cat build/win/zip-stderr.txt >&2
    exit 1
  fi
  echo "-- a start-up session through the unpacked shfw-sim.cmd prints the expected dialogue, exit 0"
  status=0
  (cd / && printf 'q\n' | env -u VORTAN_SIM "$wine" "$root/shfw.exe") >"$actual" 2>/dev/null || status=$?
  if [ "$status" -eq 0 ] || [ -s "$actual" ]; then
    echo "tools/check: the zip's shfw.exe started without a bridge library beside it (exit $status)" >&2
    exit 1
  fi
  echo "-- the unpacked shfw.exe alone finds no bridge library (exit $status): the simulator is used only through shfw-sim.cmd"
  "$wineserver" -k 2>/dev/null || true
  trap - EXIT
}

# The Windows zip, made by CPack from the win preset (configured and built if
# needed): sets win_zip_path to build/win/shfw-<version>-win64.zip. The
# package lane checks its licence too.
win_zip() {
  win_configure >/dev/null
  cmake --build --preset win -j "$jobs"
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win/CMakeCache.txt)
  rm -f build/win/shfw-*-win64.zip
  (cd build/win && cpack -G ZIP)
  win_zip_path="build/win/shfw-${version}-win64.zip"
  [ -f "$win_zip_path" ] || { echo "tools/check: cpack made no $win_zip_path" >&2; exit 1; }
}
