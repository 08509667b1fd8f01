#!/bin/sh
# properties = {properties}
echo "slurm job $SLURM_JOB_ID on node $SLURMD_NODENAME" >&2
{exec_job}
