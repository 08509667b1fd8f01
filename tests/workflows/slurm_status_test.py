#!/usr/bin/env python3
"""The Slurm profile's status script (workflows/profiles/slurm/status.sh)
against stand-in scontrol and sacct programs: each Slurm state maps to
what Snakemake expects, a job the controller has forgotten is asked of
accounting, and a controller that fails once is asked again.

  slurm_status_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

# (what scontrol prints and its exit status, what sacct prints, expected)
FORGOTTEN = ("slurm_load_jobs error: Invalid job id specified", 1)
CASES = [
    (("JobId=7 JobName=a JobState=COMPLETED Reason=None", 0), "", "success"),
    (("JobId=7 JobName=a JobState=PENDING Reason=Priority", 0), "", "running"),
    (("JobId=7 JobName=a JobState=RUNNING Reason=None", 0), "", "running"),
    (("JobId=7 JobName=a JobState=COMPLETING Reason=None", 0), "", "running"),
    (("JobId=7 JobName=a JobState=REQUEUED Reason=None", 0), "", "running"),
    (("JobId=7 JobName=a JobState=CANCELLED Reason=None", 0), "", "failed"),
    (("JobId=7 JobName=a JobState=FAILED Reason=NonZeroExitCode", 0), "", "failed"),
    (("JobId=7 JobName=a JobState=TIMEOUT Reason=TimeLimit", 0), "", "failed"),
    (("JobId=7 JobName=a JobState=NODE_FAIL Reason=None", 0), "", "failed"),
    (("JobId=7 JobName=a JobState=OUT_OF_MEMORY Reason=OutOfMemory", 0), "", "failed"),
    (("JobId=7 JobName=a JobState=PREEMPTED Reason=None", 0), "", "failed"),
    (("JobId=7 JobName=a JobState=BOOT_FAIL Reason=None", 0), "", "failed"),
    # Forgotten by the controller: accounting tells.
    (FORGOTTEN, "COMPLETED\n", "success"),
    (FORGOTTEN, "CANCELLED by 0\n", "failed"),
    (FORGOTTEN, "OUT_OF_MEMORY\n", "failed"),
    (FORGOTTEN, "TIMEOUT+\n", "failed"),
    # Known to neither: the job is lost, so it failed.
    (FORGOTTEN, "", "failed"),
]

FAKE = """#!/bin/sh
echo "$0 $*" >> "{dir}/calls"
printf '%s' "$(cat "{dir}/{name}.out")"
exit $(cat "{dir}/{name}.rc")
"""


def status(src, fakes, job="7"):
    env = dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"])
    script = os.path.join(src, "workflows", "profiles", "slurm", "status.sh")
    r = subprocess.run([script, job], capture_output=True, text=True, env=env, timeout=120)
    return r.returncode, r.stdout, r.stderr


def setup(fakes, scontrol, sacct):
    for name, (out, rc) in (("scontrol", scontrol), ("sacct", (sacct, 0))):
        with open(os.path.join(fakes, name + ".out"), "w") as f:
            f.write(out)
        with open(os.path.join(fakes, name + ".rc"), "w") as f:
            f.write(str(rc))


def main(src):
    failures = []
    with tempfile.TemporaryDirectory() as fakes:
        for name in ("scontrol", "sacct"):
            path = os.path.join(fakes, name)
            with open(path, "w") as f:
                f.write(FAKE.format(dir=fakes, name=name))
            os.chmod(path, 0o755)
        for scontrol, sacct, want in CASES:
            setup(fakes, scontrol, sacct)
            rc, out, err = status(src, fakes)
            if rc != 0 or out != want + "\n":
                failures.append(f"scontrol {scontrol!r}, sacct {sacct!r}: exit {rc}, printed {out!r}"
                                f" (want {want!r}); stderr: {err.strip()}")

        # A controller that does not answer once is asked again; the job id
        # as sbatch prints it on a federation.
        setup(fakes, ("slurm_load_jobs error: Unable to contact slurm controller", 1), "")
        retry = os.path.join(fakes, "scontrol")
        with open(retry, "w") as f:
            f.write(f"""#!/bin/sh
if [ -e "{fakes}/answered" ] && [ "$4" = 7 ]; then echo "JobId=7 JobState=COMPLETED"; exit 0; fi
touch "{fakes}/answered"; echo "slurm_load_jobs error: Socket timed out" >&2; exit 1
""")
        rc, out, err = status(src, fakes, "7;cluster2")
        if out != "success\n":
            failures.append(f"a controller that failed once: printed {out!r} (want 'success'); stderr: {err.strip()}")

    for f in failures:
        print("slurm_status_test: " + f, file=sys.stderr)
    if failures:
        return 1
    print(f"slurm_status_test: {len(CASES) + 1} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
