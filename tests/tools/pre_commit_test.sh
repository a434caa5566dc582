#!/usr/bin/env bash
# Tests of the pre-commit hook (tools/hooks/pre-commit) in a scratch
# repository with the project's .clang-format, installed as
# docs/contributing.md says: the staged content decides, not the working copy.
#
#   pre_commit_test.sh PATH/TO/SOURCE-TREE
set -uo pipefail

top=$(readlink -f "$1")
test_name=pre-commit-test
# shellcheck source=tests/tools/test_lib.sh
source "$(dirname "$0")/test_lib.sh"

formatted=$'int f() {\n    return 1;\n}\n'
unformatted=$'int  f( ){return 1;}\n'

# A fresh repository holding one formatted, committed file (kept.cpp) and
# the hook installed from the source tree, as the contributing page says.
fresh_repo() {
  rm -rf "$scratch/repo"
  mkdir -p "$scratch/repo/tools"
  cd "$scratch/repo" || exit 1
  git init -q
  git config user.name test
  git config user.email test@example.invalid
  cp "$top/.clang-format" .
  cp -r "$top/tools/hooks" tools/hooks
  printf '%s' "$formatted" >kept.cpp
  git add .clang-format kept.cpp tools
  git commit -q --no-verify -m start
  git config core.hooksPath tools/hooks
}

# Each case: what is staged, then what the working copy holds afterwards,
# and whether the commit goes through.
#   name | file | staged content | working content | commits
cases=(
  "formatted source|a.cpp|formatted|formatted|yes"
  "unformatted source|a.cpp|unformatted|unformatted|no"
  "unformatted header|a.h|unformatted|unformatted|no"
  "unformatted C file|a.c|unformatted|unformatted|no"
  "fixed in the working copy only|a.cpp|unformatted|formatted|no"
  "broken in the working copy only|a.cpp|formatted|unformatted|yes"
  "not a C or C++ file|notes.txt|unformatted|unformatted|yes"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name file staged working commits <<<"$entry"
  fresh_repo
  content=${!staged}
  printf '%s' "$content" >"$file"
  git add "$file"
  content=${!working}
  printf '%s' "$content" >"$file"
  if git commit -q -m "$name" >"$scratch/out" 2>&1; then went=yes; else went=no; fi
  if [ "$went" != "$commits" ]; then
    fail "$name: commit went through: $went, expected $commits"
    cat "$scratch/out" >&2
  fi
  if [ "$went" = no ] && ! grep -q "^  $file\$" "$scratch/out"; then
    fail "$name: the refusal does not name $file"
    cat "$scratch/out" >&2
  fi
  if [ "$(cat "$file")" != "${content%$'\n'}" ]; then
    fail "$name: the hook changed the working copy"
  fi
done

# A deleted source and an unformatted file already committed are no concern
# of this commit.
fresh_repo
printf '%s' "$unformatted" >old.cpp
git add old.cpp
git commit -q --no-verify -m old
git rm -q kept.cpp
git commit -q -m "delete" >"$scratch/out" 2>&1 || fail "a deletion was refused: $(cat "$scratch/out")"

finish "pre-commit: all cases passed"
