#!/usr/bin/env bash
# Every disc-host command the README shows (in its ```sh blocks) is run as
# it stands, in the README's order, in a scratch directory laid out as the
# project's root after a build: build/sample a copy of the build's sample,
# build/disc-host and build/libdisc.so the build's, and build/ on the PATH
# for a bare `disc-host`.  Each must exit with the status its comment gives
# ("exits N"); without one, 0, or 3 where the example's list names a file
# that is not there and disc-host names it.  A `cd DIR` line sets the
# directory of its block's later commands.  Commands that build, install or
# submit jobs (make, cmake, sbatch, parallel) are not run.
# Usage: readme_commands_test.sh DISC_HOST MODULE EXAMPLE_DIR
set -euo pipefail
host=$1
module=$2
example=$3
cd "$(dirname "$0")/.."
readme=$PWD/README.md
# shellcheck source=tests/checks.sh
. tests/checks.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/build"
cp -R "$example" "$work/build/sample"
ln -s "$host" "$work/build/disc-host"
ln -s "$module" "$work/build/libdisc.so"
export PATH="$work/build:$PATH"

# The files the example's list names that are not there: reading the
# example, disc-host exits 3 for them, and names them.
missing=()
read -r -d '' -a tokens < <(tr -s ' \t\r\n\v\f' '\n' < "$example/disc.info") || true
for ((i = 1; i + 1 < ${#tokens[@]}; i += 2)); do
  [ -e "$example/${tokens[i]}" ] || missing+=("${tokens[i]}")
done

exit_as_said() {  # exit_as_said STATUS EXPECTED ERRFILE: the status is the one the README gives
  local status=$1 expected=$2 err=$3 name
  if [ -n "$expected" ]; then
    test "$status" = "$expected"
    return
  fi
  [ "$status" = 0 ] && return 0
  [ "$status" = 3 ] || return 1
  for name in "${missing[@]}"; do
    grep -qF "$name" "$err" && return 0
  done
  return 1
}

# A command that runs disc-host (or build/disc-host), and one not run.
uses_host='(^|[^-[:alnum:]_./])(build/)?disc-host([^-[:alnum:]_.]|$)'
not_run='(^|[[:space:]|;&(])(make|cmake|sbatch|parallel)([[:space:]]|$)'
ran=0
run_block() {  # run_block LINE...: one code block's commands, in order
  local dir=$work line command comment expected status
  for line in "$@"; do
    command=$line comment=""
    if [[ $line == *" # "* ]]; then
      command=${line%% # *} comment=${line#* # }
    fi
    command=${command%"${command##*[! ]}"}  # without the blanks before its comment
    if [[ $command =~ ^cd\ +([^ ]+)\ *$ ]]; then
      dir=$dir/${BASH_REMATCH[1]}
      check "cd ${BASH_REMATCH[1]} leads to a directory" test -d "$dir"
      [ -d "$dir" ] || return 0  # the block's later commands would run elsewhere
      continue
    fi
    [[ $command =~ $uses_host ]] || continue
    [[ $command =~ $not_run ]] && continue
    expected=""
    [[ $comment =~ exits\ ([0-9]+) ]] && expected=${BASH_REMATCH[1]}
    status=0
    (cd "$dir" && bash -c "$command") < /dev/null > "$work/out" 2> "$work/err" || status=$?
    ran=$((ran + 1))
    check "$command: exit status ${expected:-0 or 3} ($status)" exit_as_said "$status" "$expected" "$work/err"
    exit_as_said "$status" "$expected" "$work/err" || tail -5 "$work/err"
  done
}

# The README's ```sh blocks, a line continued with a backslash joined to the next.
fence='```'
block=() in_block=false joined=""
while IFS= read -r line; do
  if ! $in_block; then
    case $line in "${fence}sh" | "${fence}bash" | "${fence}shell") in_block=true block=() ;; esac
    continue
  fi
  if [ "$line" = "$fence" ]; then
    in_block=false
    run_block "${block[@]}"
    continue
  fi
  if [[ $line == *\\ ]]; then
    joined+="${line%\\} "
    continue
  fi
  block+=("$joined$line")
  joined=""
done < "$readme"

check "the README shows disc-host commands, and they ran" test "$ran" -gt 0
checks_done readme-commands
