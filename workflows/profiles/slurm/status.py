#!/usr/bin/env python3
"""Prints the state of one Slurm job as Snakemake reads it: "success",
"running" or "failed" (Snakemake's --cluster-status protocol).

The controller is asked first (scontrol knows every job until MinJobAge
after its end); the accounting database (sacct) only for a job the
controller has forgotten, so this works on clusters without accounting.
"""
import subprocess
import sys
import time

SUCCESS = {"COMPLETED"}
RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED",
           "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "RESV_DEL_HOLD", "SIGNALING",
           "STAGE_OUT", "STOPPED"}
# Everything else has ended without success: CANCELLED, FAILED, TIMEOUT,
# NODE_FAIL, OUT_OF_MEMORY, BOOT_FAIL, DEADLINE, PREEMPTED, REVOKED,
# SPECIAL_EXIT, and states newer Slurm versions add.

ATTEMPTS = 5


def run(cmd):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, str(e)
    return (p.stdout if p.returncode == 0 else None), (p.stderr or p.stdout).strip()


def from_controller(job):
    """(state, forgotten): state is None when the controller did not answer."""
    out, err = run(["scontrol", "show", "job", "-o", job])
    if out is None:
        return None, "Invalid job id" in err
    for word in out.split():
        if word.startswith("JobState="):
            return word[len("JobState="):], False
    return None, False


def from_accounting(job):
    out, _ = run(["sacct", "-j", job, "-X", "-n", "-P", "-o", "State"])
    if not out or not out.strip():
        return None
    # "CANCELLED by 0" and the like: the first word is the state.
    return out.strip().splitlines()[0].split()[0]


def classify(state):
    state = state.rstrip("+")
    if state in SUCCESS:
        return "success"
    if state in RUNNING:
        return "running"
    return "failed"


def main(argv):
    if len(argv) != 2:
        print("usage: status.py SLURM_JOB_ID", file=sys.stderr)
        return 2
    # sbatch --parsable prints "ID;CLUSTER" on a federation of clusters.
    job = argv[1].strip().split(";")[0]
    for attempt in range(ATTEMPTS):
        state, forgotten = from_controller(job)
        if state is None and forgotten:
            state = from_accounting(job)
            if state is None:
                print(f"status.py: Slurm job {job} is known neither to the controller nor to accounting",
                      file=sys.stderr)
                print("failed")
                return 0
        if state is not None:
            print(classify(state))
            return 0
        time.sleep(2 * (attempt + 1))
    # The controller did not answer: ask again at the next poll rather than
    # fail a job that may be running.
    print(f"status.py: no answer from Slurm about job {job}; asking again later", file=sys.stderr)
    print("running")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
