# package: a Release build packed by CPack as a Debian package, unpacked into
# a scratch root with dpkg -x, its files checked where they belong (the
# copyright file against LICENSE, the manual page with its version), the Linux
# bridge checked as the libvortan.so the installed shfw loads, a start-up
# session run from the unpacked files against the simulator, the Maintainer
# set by SHFW_PACKAGE_MAINTAINER; then the licence in the Windows zip (built
# as the win lane builds it).
lane_package() {
  banner "package: cpack -G DEB, dpkg -x, a session from the unpacked files"
  need cmake ninja cpack dpkg dpkg-deb dpkg-shlibdeps file readelf nm gzip groff man \
    x86_64-w64-mingw32-g++-posix mandoc
  local dir=build/package
  # The Maintainer's default is checked below: a value left from an earlier
  # run is dropped.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DSHFW_WERROR=ON -DSHFW_BUILD_TESTS=OFF -DSHFW_BUILD_BENCH=OFF -DSHFW_BUILD_FUZZ=OFF \
    -USHFW_PACKAGE_MAINTAINER
  cmake --build "$dir" -j "$jobs"
  rm -f "$dir"/shfw_*.deb
  (cd "$dir" && cpack -G DEB)

  local version arch deb
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  arch=$(dpkg --print-architecture)
  deb="$dir/shfw_${version}_${arch}.deb"
  package_check "the package is named shfw_${version}_${arch}.deb" test -f "$deb"

  echo "-- control"
  dpkg-deb --field "$deb"
  local field
  for field in Package Version Architecture Maintainer Section Description; do
    package_check "the control file has $field" test -n "$(dpkg-deb --field "$deb" "$field")"
  done
  package_check "Depends comes from dpkg-shlibdeps (libc6 among them)" \
    grep -q 'libc6' <<<"$(dpkg-deb --field "$deb" Depends)"
  package_check "the Maintainer names the project" \
    grep -q 'shfw' <<<"$(dpkg-deb --field "$deb" Maintainer)"
  echo "-- files"
  dpkg-deb --contents "$deb"

  local root="$dir/root"
  rm -rf "$root"
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  local libdir file
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$dir/CMakeCache.txt")
  for file in usr/bin/shfw usr/bin/shfw-sim; do
    package_check "$file is an executable file" test -f "$root/$file" -a -x "$root/$file"
  done
  for file in "usr/$libdir/libvortan.so" "usr/$libdir/shfw/simulator/libvortan.so" \
    usr/share/man/man1/shfw.1.gz usr/share/doc/shfw/README.md \
    usr/share/doc/shfw/README.simulator.md usr/share/doc/shfw/docs/linux-bridge.md \
    usr/share/doc/shfw/examples/wiring.conf usr/share/doc/shfw/copyright \
    usr/share/bash-completion/completions/shfw usr/share/zsh/vendor-completions/_shfw \
    usr/share/fish/vendor_completions.d/shfw.fish; do
    package_check "$file is there" test -f "$root/$file"
  done
  package_check "bash loads the packaged completion" \
    test "$(bash -c "source '$root/usr/share/bash-completion/completions/shfw' && complete -p shfw")" = \
    "complete -o filenames -F _shfw shfw"
  for file in docs/*.md; do
    package_check "$file is in usr/share/doc/shfw/" cmp -s "$file" "$root/usr/share/doc/shfw/$file"
  done
  package_check "the manual page is docs/shfw.1 with the version $version filled in" \
    cmp -s <(sed "s/@PROJECT_VERSION@/$version/g" docs/shfw.1) <(gzip -dc "$root/usr/share/man/man1/shfw.1.gz")
  package_check "the manual page's header shows shfw $version" \
    grep -q "^\\.TH SHFW 1 \"[^\"]*\" \"shfw $version\"" <(gzip -dc "$root/usr/share/man/man1/shfw.1.gz")
  package_check "the manual page has the licence line" \
    grep -q 'free software under the MIT licence' <(gzip -dc "$root/usr/share/man/man1/shfw.1.gz")
  package_licence_checks "$root/usr/share/doc/shfw/copyright"
  package_check "the manual page renders without a warning (groff -ww, man -l)" \
    test -z "$(groff -man -Tutf8 -ww docs/shfw.1 2>&1 >/dev/null; MANPAGER="cat" man -l docs/shfw.1 2>&1 >/dev/null)"
  package_check "shfw-sim's manual page is a link to it" \
    test "$(readlink "$root/usr/share/man/man1/shfw-sim.1.gz")" = shfw.1.gz
  package_check "two libvortan in the package: the Linux bridge and the simulator" \
    test "$(find "$root" -name 'libvortan*' | wc -l)" -eq 2
  local operations
  operations=$(grep -oE 'VORTAN_CALL [A-Za-z0-9_]+\(' bridge/vortan.h | sed -E 's/^VORTAN_CALL //; s/\($//' | sort)
  package_check "the Linux bridge exports exactly the operations of bridge/vortan.h" \
    test "$(nm -D --defined-only "$root/usr/$libdir/libvortan.so" | awk '{ print $3 }' | sort)" = "$operations"
  package_check "dpkg runs ldconfig for the library in the loader's path" \
    grep -qx '[[:space:]]*ldconfig' <<<"$(dpkg-deb --info "$deb" postinst 2>/dev/null)"
  package_check "the package adds nothing to the loader's search path" test ! -e "$root/etc"
  local dynamic
  dynamic=$(readelf -d "$root/usr/bin/shfw")
  package_check "the installed shfw has no run path" package_not grep -Eq 'RPATH|RUNPATH' <<<"$dynamic"
  package_check "the installed shfw needs libvortan.so" \
    grep -q 'Shared library: \[libvortan\.so\]' <<<"$dynamic"
  # Without the wrapper the program looks for the system's bridge library; on
  # a machine that has none it cannot start: it never finds the simulator on
  # its own.
  if ! grep -q 'libvortan\.so' <<<"$(/sbin/ldconfig -p 2>/dev/null || true)"; then
    package_check "the installed shfw alone does not find the simulator" \
      grep -q 'libvortan.so: cannot open shared object file' \
      <<<"$(env -u LD_LIBRARY_PATH "$root/usr/bin/shfw" </dev/null 2>&1 || true)"
  fi

  # The installed shfw with the unpacked library folder as the system's: it
  # loads the Linux bridge, which reads the wiring file named in SHFW_WIRING.
  local wiring_out unpacked
  unpacked="$(pwd)/$root"
  wiring_out=$(cd / && env -u VORTAN_SIM LD_LIBRARY_PATH="$unpacked/usr/$libdir" \
    SHFW_WIRING=/nonexistent/wiring.conf "$unpacked/usr/bin/shfw" </dev/null 2>&1 && echo "exit 0" || echo "exit $?")
  package_check "the installed shfw loads the Linux bridge from <libdir> (a missing wiring: exit 2)" \
    test "$wiring_out" = "vortan-linux: /nonexistent/wiring.conf: cannot read the wiring file (No such file or directory); write one or name it in SHFW_WIRING (see linux-bridge.md)
exit 2"

  # A start-up session from the unpacked files: I2C, WHOAMI, quit. It runs
  # from another folder, and once through a link, so that only the wrapper's
  # own path leads it to the simulator.
  # The simulator's default hub keeps its flash in the state folder, here
  # one of the lane's own, and says so in its version.
  local expected="$dir/expected.txt" actual="$dir/actual.txt" state="$PWD/$dir/state"
  startup_session_dialogue "1.0.0-sim (flash kept in $state/shfw/sim-flash.bin)" >"$expected"
  local link_dir wrapper status
  link_dir=$(mktemp -d)
  ln -s "$(pwd)/$root/usr/bin/shfw-sim" "$link_dir/shfw-sim"
  for wrapper in "$(pwd)/$root/usr/bin/shfw-sim" "$link_dir/shfw-sim"; do
    status=0
    (cd / && printf '0\n7\nq\n' | env -u VORTAN_SIM -u LD_LIBRARY_PATH XDG_STATE_HOME="$state" "$wrapper") \
      >"$actual" 2>"$dir/stderr.txt" || status=$?
    if [ "$status" -ne 0 ] || ! cmp -s "$expected" "$actual" || [ -s "$dir/stderr.txt" ]; then
      rm -rf "$link_dir"
      echo "package: FAILED: the session through $wrapper (exit $status); expected, then got:" >&2
      od -c "$expected" | tail -4 >&2
      od -c "$actual" | tail -4 >&2
      cat "$dir/stderr.txt" >&2
      return 1
    fi
    echo "ok: a start-up session through $wrapper prints the expected dialogue, exit 0"
  done
  rm -rf "$link_dir"

  # Whoever publishes the package names themselves as its Maintainer: the
  # same build packed again with another value, the lane's package kept.
  local publisher='Bench Tools Team <bench-tools@example.com>' other="$dir/other-maintainer"
  cmake -S . -B "$dir" -DSHFW_PACKAGE_MAINTAINER="$publisher" >/dev/null
  rm -rf "$other"
  (cd "$dir" && cpack -G DEB -B "$PWD/other-maintainer" >/dev/null)
  package_check "SHFW_PACKAGE_MAINTAINER sets the Maintainer" \
    test "$(dpkg-deb --field "$other/shfw_${version}_${arch}.deb" Maintainer)" = "$publisher"
  cmake -S . -B "$dir" -USHFW_PACKAGE_MAINTAINER >/dev/null
  rm -rf "$other"

  # The Windows zip: the same licence, and the copyright notice of LICENSE.
  local zip_root="$dir/zip"
  win_zip
  rm -rf "$zip_root"
  mkdir -p "$zip_root"
  local zip_file="$PWD/$win_zip_path"
  (cd "$zip_root" && cmake -E tar xf "$zip_file")
  local top_dir="$zip_root/shfw-${version}-win64"
  package_check "the zip holds one folder, shfw-${version}-win64" test -d "$top_dir"
  package_check "the zip's LICENSE.txt is LICENSE" cmp -s LICENSE "$top_dir/LICENSE.txt"
  package_check "the zip's manual page shows shfw $version" \
    grep -q "shfw $version" "$top_dir/shfw.html"
  package_check "the zip's manual page has the licence line" \
    grep -q 'free software under the MIT licence' <(sed 's/<[^>]*>//g' "$top_dir/shfw.html" | tr -s ' \n' '  ')
  package_check "the zip's README has the licence line" grep -q 'MIT licence' "$top_dir/README.md"
  echo "package: $deb"
  echo "package: $win_zip_path"
}

# The Debian copyright file of the package: machine-readable, the project's
# copyright holders, and the licence text of LICENSE word for word.
package_licence_checks() {
  local copyright=$1
  package_check "the copyright file is in Debian's machine-readable format" \
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
  package_check "the copyright file names LICENSE's holders" \
    grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)" "$copyright"
  package_check "the copyright file's licence is Expat (MIT)" grep -qx 'License: Expat' "$copyright"
  # The text after the stand-alone licence paragraph's first line, with the
  # indent and the dots of empty lines taken away, against LICENSE from
  # its grant on.
  package_check "the copyright file holds LICENSE's text" \
    cmp -s <(sed -n '/^Permission is hereby granted/,$p' LICENSE) \
    <(awk 'text { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }
           /^License: Expat$/ { n++; if (n == 2) text = 1 }' "$copyright")
}

# Runs a command as a check of the package: says what was checked, or fails
# the lane.
package_check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "package: FAILED: $what" >&2
    return 1
  fi
}

package_not() {
  ! "$@"
}

# What a start-up session against the simulator prints when typed 0, 7, q:
# I2C, WHOAMI, quit, the bridge's version text $1 (default 1.0.0-sim). The
# win lane runs the same session from its zip.
startup_session_dialogue() {
  printf 'Total Dravex devices: 1\n'
  printf 'Using device #0 Qelvortan VORTAN Dravex (simulated) SIM00001\n'
  printf 'Device version: %s \n What is the port used for bridging? Press 0 - I2C, 1 - SPI\n' "${1:-1.0.0-sim}"
  printf '%s\r\n' 'Firmware Update menu:' '0 - Send PROBE command (0xA5)' \
    '1 - Update Firmware using firmware.bin file' '2 - Read firmware image to readfw.bin file' \
    '3 - Erase a page' '4 - Read a page of flash' '5 - Write a page' \
    '6 - Erase sector provide sector_number' '7 - Send WHOAMI command' \
    '8 - Send GetVersion command' '9 - Send RESET command' 'a - Send check image command' \
    'b - Send BOOT command' 'c - Send random command' 'd - Read a block of flash' \
    'e - Write a block of flash' 'f - Sets the sensor hub IRQ line low' \
    'g - Sets the sensor hub IRQ line as input' \
    'h - Requests the user app to start the secondary loader' \
    'i - Update Firmware using SH_CMD_WRITE_SUBBLOCK command' \
    'j - Read firmware image using SH_CMD_READ_SUBBLOCK command' \
    'k - Bulk Erase from start sector to end sector' 'l - Send BOOT from specified address' \
    'm - Send check image command from specified address' 'n - Read a sub block of flash' \
    'o - Write a sub block of flash' 'x - exit Firmware mode' '? - Show help menu' \
    'res 0x53 0x48 0x55 0x42 '
  printf 'Exiting \n'
}
