#!/usr/bin/env bash
# The batch script, examples/disc-parts.sbatch, run as Slurm runs a task
# of a job array (SLURM_ARRAY_TASK_ID set; Slurm itself is not needed): on
# the sample split into 3 parts, each task runs disc-host on its part and
# ends with its exit status, and the parts' streams, put together in part
# order, are the whole list's; a task without a part, or outside an array,
# is refused; a host that exits 3 (a failed entry) fails the task with 3;
# DISC_HOST names the host to run.
# Usage: batch_script_test.sh DISC_HOST SAMPLE_DIR
set -euo pipefail
host=$1
sample=$2
cd "$(dirname "$0")/.."
script=$PWD/examples/disc-parts.sbatch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/checks.sh
. tests/checks.sh

mkdir "$work/bin"
ln -s "$host" "$work/bin/disc-host"
"$host" -C "$sample" -o "$work/whole.bin" > /dev/null 2>&1 || true
"$host" -C "$sample" --split 3 "$work/parts" 2> /dev/null
task() {  # task K [OPTIONS]: the script as task K, its status in $status
  local k=$1
  shift
  status=0
  SLURM_ARRAY_TASK_ID=$k PATH="$work/bin:$PATH" bash "$script" "$work/parts" "$@" \
    > "$work/task$k.out" 2> "$work/task$k.err" || status=$?
}

for k in 1 2 3; do
  task $k -o stream.bin
  own=0
  "$host" -C "$work/parts/$k" > /dev/null 2>&1 || own=$?
  check "task $k ends with disc-host's status on its part ($own)" test "$status" = "$own"
  first=$(awk -F '\t' -v k=$k '$1 == k { print $2 }' "$work/parts/parts.tsv")
  check "task $k names the entries of the list it holds" grep -qE "(entry|entries) $first( to |, | of )" "$work/task$k.err"
  check "task $k writes the module's messages on standard output" grep -q '^Get_Block: ' "$work/task$k.out"
done
check "the parts' streams in part order are the whole list's" \
  cmp -s <(cat "$work"/parts/{1..3}/stream.bin) "$work/whole.bin"

task 4
check "a task without a part is refused with status 2" test "$status" = 2
check "... saying that the array is 1-N" grep -q 'the array is 1-N' "$work/task4.err"
status=0
PATH="$work/bin:$PATH" bash "$script" "$work/parts" > /dev/null 2> "$work/alone.err" || status=$?
check "a run outside a job array is refused with status 2" test "$status" = 2

# DISC_HOST names the program, a build tree's say, where none is on the PATH.
for k in 1 2; do
  status=0
  SLURM_ARRAY_TASK_ID=$k DISC_HOST=$host PATH=/usr/bin:/bin bash "$script" "$work/parts" -o named.bin \
    > /dev/null 2> "$work/named$k.err" || status=$?
  own=0
  "$host" -C "$work/parts/$k" > /dev/null 2>&1 || own=$?
  check "with DISC_HOST, task $k runs it on its part ($own)" test "$status" = "$own"
done
check "... and writes the same stream" cmp -s <(cat "$work"/parts/{1,2}/named.bin) <(cat "$work"/parts/{1,2}/stream.bin)
status=0
SLURM_ARRAY_TASK_ID=1 DISC_HOST=$work/no-such-host bash "$script" "$work/parts" > /dev/null 2> "$work/none.err" || status=$?
check "a DISC_HOST that cannot be run is refused with status 2" test "$status" = 2
check "... saying so" grep -q 'no-such-host cannot be run: set DISC_HOST' "$work/none.err"

# A host that finds a failed entry: disc-host's status 3.
rm "$work/bin/disc-host"
printf '#!/bin/sh\necho "disc-host: entry 1 (a.dat): not present" >&2\nexit 3\n' > "$work/bin/disc-host"
chmod +x "$work/bin/disc-host"
task 2
check "a part with a failed entry fails its task with status 3" test "$status" = 3
check "... and the task's output says so" grep -q 'part 2 had entries that failed' "$work/task2.err"

# SIGTERM to the task (scancel, a time limit) and SIGINT reach the host as
# SIGTERM; the task ends with its status, and nothing of it runs on.
cat > "$work/bin/disc-host" << 'EOF'
#!/bin/bash
trap 'echo "disc-host: interrupted by SIGTERM" >&2; exit 143' TERM
echo $$ > "$(dirname "$0")/host.pid"
while :; do sleep 0.05; done
EOF
for signal in TERM INT; do
  rm -f "$work/bin/host.pid"
  task 1 & waiter=$!
  for _ in $(seq 100); do [ -s "$work/bin/host.pid" ] && break; sleep 0.05; done
  script_pid=$(pgrep -f -n "bash $script") || true
  kill -s "$signal" "$script_pid"
  status=0
  wait "$waiter" || status=$?
  ended=0
  kill -0 "$(cat "$work/bin/host.pid")" 2> /dev/null || ended=1
  check "SIG$signal to the task ends the host (nothing runs on)" test "$ended" = 1
  check "... and the task with its status, 143" grep -q 'was interrupted (disc-host.s status 143)' "$work/task1.err"
  check "... after the host's own summary" grep -q 'disc-host: interrupted by SIGTERM' "$work/task1.err"
done

checks_done batch-script
