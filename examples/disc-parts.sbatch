#!/bin/bash
# One disc-host per part of a list split by `disc-host --split N PARTS`,
# as a Slurm job array of N tasks.  Look at the list's entries first, then
# split it and submit the array:
#
#   disc-host -C /data/run42 --check
#   disc-host -C /data/run42 --split N PARTS
#   sbatch --array=1-N disc-parts.sbatch PARTS [disc-host options]
#
# DISC_HOST names the program to run (default: disc-host on the PATH), e.g.
# a build tree's: DISC_HOST=$HOME/disc/build/disc-host sbatch ... (sbatch
# passes the environment on to the tasks).
#
# Task K runs disc-host in PARTS/K on PARTS/K/disc.info, with the options
# given; relative paths among them are taken in PARTS/K, so `-o stream.bin`
# writes PARTS/K/stream.bin.  Everything the task writes (the module's
# messages, disc-host's summary and the failed entries it names) goes to
# the task's output file: slurm-JOBID_K.out in the directory sbatch was run
# in, unless --output says otherwise; disc-host names each entry by its
# number in the part and in the whole list.  The task ends with
# disc-host's exit status, so Slurm marks it FAILED with exit code 3 when
# an entry of its part was not present, unreadable, damaged or skipped (2:
# a usage error; 1: the list cannot be read, or another failure; 143:
# disc-host was stopped by SIGTERM, and -o FILE was left as FILE.partial;
# sacct shows that as 15:0).  A task cancelled or past its time limit Slurm
# marks CANCELLED or TIMEOUT whatever the script's status: disc-host's
# summary at the end of its output file says where it stopped.
#
# For the real job, put the sort host in disc-host's place: it runs in the
# part's directory, where its disc.info is.
#
# Two CPUs give the module's reading thread one of its own beside the host
# (with one, the module reads in the host's thread); gzip files are decoded
# on more threads from three CPUs on (up to eight by default).
#SBATCH --job-name=disc-parts
#SBATCH --cpus-per-task=2
set -u

host=${DISC_HOST:-disc-host}
if [ $# -lt 1 ]; then
  echo "usage: sbatch --array=1-N $0 PARTS [disc-host options]" >&2
  echo "       (PARTS written by: disc-host -C DIR --split N PARTS, after disc-host -C DIR --check)" >&2
  exit 2
fi
parts=$1
shift
task=${SLURM_ARRAY_TASK_ID:-}
if [ -z "$task" ]; then
  echo "disc-parts: not a task of a job array: submit with sbatch --array=1-N" >&2
  exit 2
fi
if ! command -v "$host" > /dev/null; then
  echo "disc-parts: $host cannot be run: set DISC_HOST to disc-host's path" >&2
  exit 2
fi
part=$parts/$task
if [ ! -f "$part/disc.info" ]; then
  echo "disc-parts: $part/disc.info does not exist: the array is 1-N for a list split into N parts" >&2
  exit 2
fi

# The part's row of PARTS/parts.tsv: which entries of the whole list it holds.
row=$(awk -F '\t' -v k="$task" '$1 == k { print ($2 == "-" ? "no entries" : ($2 == $3 ? "entry " $2 : "entries " $2 " to " $3) " of the list, " $5 " bytes") }' \
  "$parts/parts.tsv" 2> /dev/null)
echo "disc-parts: task $task of job ${SLURM_ARRAY_JOB_ID:-?} on $(hostname), ${SLURM_CPUS_PER_TASK:-?} CPUs: $part${row:+, $row}" >&2

# SIGTERM (scancel, a time limit, --signal=B:TERM@SECONDS) and SIGINT are
# passed on to disc-host as SIGTERM, which stops at its next block, writes its
# summary and leaves -o FILE as FILE.partial; the script waits for it, so
# that nothing of the task runs on after the job, and ends with its status.
"$host" -C "$part" "$@" &
pid=$!
# (SIGINT goes on as SIGTERM: a script's job in the background ignores SIGINT.)
trap 'kill -TERM "$pid" 2> /dev/null' TERM INT
# A trapped signal ends a wait before disc-host has ended: wait again.
while wait "$pid"; status=$?; [ "$status" -gt 128 ] && kill -0 "$pid" 2> /dev/null; do :; done
if [ "$status" = 3 ]; then
  echo "disc-parts: part $task had entries that failed (named above)" >&2
elif [ "$status" -gt 128 ]; then
  echo "disc-parts: part $task was interrupted (disc-host's status $status)" >&2
fi
exit "$status"
