#!/usr/bin/env bash
# Every run path (RUNPATH or RPATH) of the ELF executables and shared
# libraries of a build tree, and of the same tree installed into a scratch
# folder, names only absolute folders (or folders from $ORIGIN, the file's
# own): an empty entry or a relative one would make the loader look in the
# working folder, so a library planted there would be loaded.
#
#   run_path_test.sh BUILD-DIR
set -uo pipefail

build=$(readlink -f "$1")
test_name=run-path-test
# shellcheck source=tests/tools/test_lib.sh
source "$(dirname "$0")/test_lib.sh"

# The ELF files of a tree that the loader runs or loads (CMake's own probe
# programs left out), one a line.
elf_files() {
  find "$1" -path '*/CMakeFiles' -prune -o -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) \
    -print | while IFS= read -r file; do
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
      echo "$file"
    fi
  done
}

# Whether one run path entry is allowed: an absolute folder, or $ORIGIN
# (${ORIGIN}) alone or followed by a folder below or above it.
entry_allowed() {
  # shellcheck disable=SC2016 # $ORIGIN is the loader's, never the shell's
  case "$1" in
    /*) return 0 ;;
    '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) return 0 ;;
    *) return 1 ;;
  esac
}

# Checks the run paths of every ELF file of a tree; $2 names the tree.
check_tree() {
  local tree=$1 what=$2 count=0 file
  while IFS= read -r file; do
    count=$((count + 1))
    local paths
    paths=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p')
    local path
    while IFS= read -r path; do
      [ -n "$path" ] || continue
      local entries entry
      # Split on ':' keeping empty entries, a trailing one included.
      IFS=: read -r -a entries <<<"$path:"
      for entry in "${entries[@]}"; do
        if ! entry_allowed "$entry"; then
          fail "$what: ${file#"$tree"/} has the run path '$path', whose entry '$entry' is not an absolute folder"
        fi
      done
    done <<<"$paths"
  done < <(elf_files "$tree")
  echo "$what: $count ELF files checked"
  [ "$count" -gt 0 ] || fail "$what: no ELF file found in $tree"
}

# The checker refuses what it must refuse.
# shellcheck disable=SC2016
for bad in '' '.' 'sim' './sim' '../lib' '$ORIGINAL' 'lib/$ORIGIN'; do
  entry_allowed "$bad" && fail "the entry '$bad' was let through"
done
# shellcheck disable=SC2016
for good in /usr/lib '$ORIGIN' '$ORIGIN/../lib' '${ORIGIN}/sim'; do
  entry_allowed "$good" || fail "the entry '$good' was refused"
done

[ -x "$build/shfw" ] || fail "no shfw in $build"
check_tree "$build" "build tree"

# What the loader does: run from a folder holding files named like the
# libraries shfw loads, the build tree's shfw never tries one of them.
mkdir -p "$scratch/planted"
: >"$scratch/planted/libstdc++.so.6"
: >"$scratch/planted/libvortan.so"
if ! (cd "$scratch/planted" && LD_DEBUG=libs "$build/shfw" --version >"$scratch/version.out" \
  2>"$scratch/loader.log"); then
  fail "shfw --version failed in a folder of planted libraries: $(cat "$scratch/version.out")"
fi
grep -q 'trying file=/' "$scratch/loader.log" || fail "the loader's log names no library it tried"
if grep 'trying file=' "$scratch/loader.log" | grep -vq 'trying file=/'; then
  fail "the loader tried a library of the working folder: $(grep 'trying file=' "$scratch/loader.log" | grep -v 'trying file=/')"
fi

if cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1; then
  [ -n "$(find "$scratch/prefix" -type f -name shfw)" ] || fail "the install holds no shfw"
  check_tree "$scratch/prefix" "installed tree"
  installed=$(find "$scratch/prefix" -type f -name shfw -print -quit)
  if [ -n "$installed" ] && readelf -d "$installed" | grep -Eq 'RPATH|RUNPATH'; then
    fail "the installed shfw has a run path: $(readelf -d "$installed" | grep -E 'RPATH|RUNPATH')"
  fi
else
  fail "cmake --install failed:"
  cat "$scratch/install.log" >&2
fi

finish "run paths: all absolute"
