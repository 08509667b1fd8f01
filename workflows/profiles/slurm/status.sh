#!/bin/sh
# Prints the state of one Slurm job as Snakemake reads it: "success",
# "running" or "failed" (Snakemake's --cluster-status protocol).
#   status.sh SLURM_JOB_ID
#
# Snakemake runs this once for every running job at every poll, one after
# the other, so it is a shell script: an interpreter's start (a Python
# behind a version manager's shim takes seconds on a loaded host) would
# delay every job's end by that much.
#
# The controller is asked first (scontrol knows every job until MinJobAge
# after its end); the accounting database (sacct) only for a job the
# controller has forgotten, so this works on clusters without accounting.

ATTEMPTS=5

[ $# -eq 1 ] || { echo "usage: status.sh SLURM_JOB_ID" >&2; exit 2; }
# sbatch --parsable prints "ID;CLUSTER" on a federation of clusters.
# Shell built-ins only, here and below: Snakemake runs this script for
# every running job at every poll, and each program started costs more
# CPU than scontrol's answer (0.2 s a call with four small programs to cut
# the answer up, on a loaded host).
set -f
set -- ${1%%;*}
job=$1

# Everything that has not ended, and success; anything else has ended
# without success: CANCELLED, FAILED, TIMEOUT, NODE_FAIL, OUT_OF_MEMORY,
# BOOT_FAIL, DEADLINE, PREEMPTED, REVOKED, SPECIAL_EXIT, and states newer
# Slurm versions add. A "+" after a state marks a job cut short by limits.
classify() {
  case ${1%+} in
    COMPLETED) echo success ;;
    PENDING | CONFIGURING | RUNNING | COMPLETING | SUSPENDED | REQUEUED | REQUEUE_FED | REQUEUE_HOLD | \
      RESIZING | RESV_DEL_HOLD | SIGNALING | STAGE_OUT | STOPPED) echo running ;;
    *) echo failed ;;
  esac
}

attempt=0
while [ "$attempt" -lt "$ATTEMPTS" ]; do
  if out=$(timeout 60 scontrol show job -o "$job" 2>&1); then
    case $out in
      *" JobState="*)
        state=${out#*" JobState="}
        classify "${state%%[[:space:]]*}"
        exit 0 ;;
    esac
  else
    case $out in
      *"Invalid job id"*)
        # "CANCELLED by 0" and the like: the first word is the state.
        state=$(timeout 60 sacct -j "$job" -X -n -P -o State 2>/dev/null | head -n 1 | cut -d' ' -f1)
        if [ -z "$state" ]; then
          echo "status.sh: Slurm job $job is known neither to the controller nor to accounting" >&2
          echo failed
        else
          classify "$state"
        fi
        exit 0 ;;
    esac
  fi
  attempt=$((attempt + 1))
  [ "$attempt" -lt "$ATTEMPTS" ] && sleep $((2 * attempt))
done
# The controller did not answer: ask again at the next poll rather than
# fail a job that may be running.
echo "status.sh: no answer from Slurm about job $job; asking again later" >&2
echo running
