#!/usr/bin/env bash
# Tests of tools/install-deps against a fake system: dpkg-query, apt-get,
# sudo and id are scripts on a PATH of their own, so every way of installing
# (as root, through sudo, not at all) runs without touching the machine's
# packages. The fakes log each call that would change the system.
#
#   install_deps_test.sh PATH/TO/install-deps
set -uo pipefail

script=$(readlink -f "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The list: tool-a is installed, tool-b is known to dpkg but not installed,
# tool-c is unknown to it. make run needs tool-a and tool-c.
cat >"$scratch/packages.txt" <<'EOF'
# a fixture list
tool-a             # builds it
tool-b        test # checks it

tool-c             # runs it
EOF
printf 'tool-a\n  tool-b test extra\n' >"$scratch/bad.txt"

# A fake system in a folder; $1 is yes when it has sudo.
make_system() {
  local bin=$1 with_sudo=$2
  rm -rf "$bin"
  mkdir -p "$bin"
  local tool
  for tool in bash env dirname; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
  done
  cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
# Installed: FAKE_INSTALLED; known but not installed: FAKE_KNOWN.
if [ "$1" != -W ] || [ "$2" != '-f=${Package}\t${Status}\n' ] || [ "$3" != -- ]; then
  echo "fake dpkg-query: unexpected arguments: $*" >&2
  exit 99
fi
shift 3
status=0
for name in "$@"; do
  if [[ " $FAKE_INSTALLED " == *" $name "* ]]; then
    printf '%s\tinstall ok installed\n' "$name"
  elif [[ " $FAKE_KNOWN " == *" $name "* ]]; then
    printf '%s\tunknown ok not-installed\n' "$name"
  else
    echo "dpkg-query: no packages found matching $name" >&2
    status=1
  fi
done
exit $status
EOF
  cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "${FAKE_VIA:-root} DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} apt-get $*" >>"$FAKE_LOG"
exit "${FAKE_APT_STATUS:-0}"
EOF
  cat >"$bin/id" <<'EOF'
#!/usr/bin/env bash
[ "$1" = -u ] && echo "$FAKE_UID"
EOF
  if [ "$with_sudo" = yes ]; then
    cat >"$bin/sudo" <<'EOF'
#!/usr/bin/env bash
# FAKE_SUDO: nopassword, or password (sudo -n fails; asking needs a terminal).
if [ "$1" = -n ]; then
  [ "$FAKE_SUDO" = nopassword ]
  exit
fi
[ "$FAKE_SUDO" = nopassword ] || { echo "fake sudo: would ask for a password" >&2; exit 1; }
FAKE_VIA=sudo exec "$@"
EOF
  fi
  chmod +x "$bin"/*
}
make_system "$scratch/with-sudo" yes
make_system "$scratch/without-sudo" no

failures=0
passed=0

# One case: NAME RC SYSTEM UID SUDO APT_STATUS ARGS... -- then the checks:
#   out:TEXT  standard output holds TEXT     err:TEXT  standard error holds TEXT
#   log:TEXT  the fakes logged TEXT          no:TEXT   neither output nor log holds it
#   quiet     nothing on either output       nolog     nothing changed the system
case_() {
  local name=$1 want_rc=$2 system=$3 uid=$4 sudo=$5 apt_status=$6
  shift 6
  local args=()
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  local log="$scratch/$name.log" out="$scratch/$name.out" err="$scratch/$name.err"
  : >"$log"
  local rc=0
  env -i PATH="$scratch/$system" FAKE_LOG="$log" FAKE_UID="$uid" FAKE_SUDO="$sudo" \
    FAKE_APT_STATUS="$apt_status" FAKE_INSTALLED="tool-a" FAKE_KNOWN="tool-b" \
    "$script" "${args[@]}" >"$out" 2>"$err" </dev/null || rc=$?
  local problems=()
  [ "$rc" -eq "$want_rc" ] || problems+=("exit status $rc, expected $want_rc")
  local check
  for check in "$@"; do
    case "$check" in
      out:*) grep -qF -- "${check#out:}" "$out" || problems+=("standard output lacks '${check#out:}'") ;;
      err:*) grep -qF -- "${check#err:}" "$err" || problems+=("standard error lacks '${check#err:}'") ;;
      log:*) grep -qxF -- "${check#log:}" "$log" || problems+=("no call '${check#log:}'") ;;
      no:*) ! grep -qF -- "${check#no:}" "$out" "$err" "$log" || problems+=("'${check#no:}' was printed or run") ;;
      quiet) [ ! -s "$out" ] && [ ! -s "$err" ] || problems+=("it printed something") ;;
      nolog) [ ! -s "$log" ] || problems+=("it changed the system") ;;
      *) problems+=("unknown check '$check'") ;;
    esac
  done
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "FAILED: $name: ${problems[*]}"
    echo "  stdout:"; sed 's/^/    /' "$out"
    echo "  stderr:"; sed 's/^/    /' "$err"
    echo "  calls:"; sed 's/^/    /' "$log"
  fi
}

list=(--list "$scratch/packages.txt")
install_bc='apt-get install -y -q --no-install-recommends tool-b tool-c'

# Dry runs: the missing packages with what they are for, the commands, no call.
case_ dry-run-lists-only-the-missing 0 with-sudo 1000 nopassword 0 --dry-run "${list[@]}" -- \
  'out:make test needs 2 Debian packages that are not installed' \
  'out:tool-b  checks it' 'out:tool-c  runs it' 'no:tool-a' \
  'out:sudo apt-get update -q' "out:sudo $install_bc" nolog
case_ dry-run-as-root-needs-no-sudo 0 without-sudo 0 nopassword 0 --dry-run "${list[@]}" -- \
  "out:  $install_bc" 'no:sudo' nolog
case_ dry-run-without-sudo-shows-the-command 0 without-sudo 1000 nopassword 0 --dry-run "${list[@]}" -- \
  'out:sudo is not installed' "out:su -c 'apt-get update -q && $install_bc'" nolog
case_ dry-run-for-run-skips-test-packages 0 with-sudo 1000 nopassword 0 --dry-run --for run "${list[@]}" -- \
  'out:make run needs 1 Debian package that is not installed' 'out:tool-c  runs it' \
  'no:tool-b' 'no:tool-a' nolog

# Nothing missing: nothing printed, nothing asked, nothing run.
printf 'tool-a # builds it\n' >"$scratch/present.txt"
case_ all-present-is-silent 0 with-sudo 1000 password 0 --list "$scratch/present.txt" -- quiet nolog
case_ all-present-dry-run-says-so 0 with-sudo 1000 password 0 --dry-run --list "$scratch/present.txt" -- \
  'out:nothing to install' nolog

# Installing: as root directly, through sudo when it needs no password; the
# package lists are refreshed first and apt's front end asks nothing without
# a terminal.
case_ root-installs-with-apt-get 0 without-sudo 0 nopassword 0 "${list[@]}" -- \
  'out:installing them with apt-get' \
  'log:root DEBIAN_FRONTEND=noninteractive apt-get update -q' \
  "log:root DEBIAN_FRONTEND=noninteractive $install_bc"
case_ user-installs-through-sudo 0 with-sudo 1000 nopassword 0 "${list[@]}" -- \
  'out:tool-b  checks it' 'out:installing them with sudo apt-get' \
  'log:sudo DEBIAN_FRONTEND=noninteractive apt-get update -q' \
  "log:sudo DEBIAN_FRONTEND=noninteractive $install_bc"
case_ for-run-installs-only-what-run-needs 0 without-sudo 0 nopassword 0 --for run "${list[@]}" -- \
  'log:root DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends tool-c'

# Cannot install: stop at once with the one command to run, having run nothing.
case_ sudo-needs-a-password-without-terminal 1 with-sudo 1000 password 0 "${list[@]}" -- \
  'err:sudo needs a password but there is no terminal' \
  "err:sudo apt-get update -q && sudo $install_bc" 'err:then run make test again' nolog
case_ no-sudo-and-not-root 1 without-sudo 1000 nopassword 0 "${list[@]}" -- \
  'err:sudo is not installed' "err:su -c 'apt-get update -q && $install_bc'" nolog
case_ apt-get-failing-is-reported 1 without-sudo 0 nopassword 100 "${list[@]}" -- \
  'err:apt-get failed' 'log:root DEBIAN_FRONTEND=noninteractive apt-get update -q' \
  "no:root DEBIAN_FRONTEND=noninteractive $install_bc"

# Bad arguments and lists.
case_ bad-line-is-named 2 with-sudo 1000 nopassword 0 --list "$scratch/bad.txt" -- \
  'err:bad.txt:2: expected a package name' nolog
case_ unreadable-list 2 with-sudo 1000 nopassword 0 --list "$scratch/none.txt" -- \
  'err:cannot read' nolog
case_ unknown-option 2 with-sudo 1000 nopassword 0 --for everything -- 'err:usage:' nolog

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
