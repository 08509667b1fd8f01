#!/usr/bin/env bash
# The germline pipeline over one sample, run once as one pass of the driver
# per step (-t THREADS, as docs/pipelines.md runs it) and once as the
# workflow (workflows/Snakefile) with the genome cut into SHARDS shards on
# the same cores; prints the wall and CPU time of each (user + sys of the
# whole process tree, snakemake's own included), their ratios, the share
# of the workflow's wall time during which a merge step ran, and where the
# CPU went: each rule's driver and samtools runs, and snakemake's own.
#   bench/compare_workflow.sh [--driver PATH] [--threads T] [--shards N]
#       [--shard-threads K] [--profile DIR] [--jobs J] [--out DIR] SIM_DIR
#
# SIM_DIR holds a germline simulation and its VarCal resources:
#   scripts/simulate-reads --ref-size 5000000 --paralogs 0.05 --error 0.005 SIM_DIR
#   scripts/make-varcal-resources SIM_DIR/truth.vcf.gz SIM_DIR/res
# Both runs do the same work: duplicate marking, QualCal, Vorodazivu (VCF
# and GVCF in one read), DEREdudid over the GVCF, VarCal and ApplyVarCal
# for SNPs then indels, and the read metrics. Their records are compared
# (each output's lines but the ## header lines) after the times.
#
# The workflow runs on the local executor with --cores T, each shard job on
# K threads (default T / N, at least 1). --profile DIR runs it through a
# Snakemake profile instead (the Slurm one: --profile
# workflows/profiles/slurm, with --jobs J), on a cluster whose nodes see
# this machine's files (scripts/cluster-test --up): wall time is measured
# the same way; the jobs' CPU, spent under the scheduler and not in this
# process tree, is counted by the job script (a copy of the profile's that
# notes the CPU of each job's process tree, Snakemake's start in the job
# included).
# Times depend on the machine's load: run on a quiet machine and compare
# ratios within one run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
driver=$here/build/src/driver threads=8 shards=8 shard_threads="" profile="" jobs=8 out=workflow-bench
while [ $# -gt 0 ]; do
  case $1 in
    --driver) driver=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --shards) shards=$2; shift 2 ;;
    --shard-threads) shard_threads=$2; shift 2 ;;
    --profile) profile=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -*) echo "compare_workflow: unknown option $1" >&2; exit 1 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { sed -n '2,30p' "$0" >&2; exit 1; }
sim=$(cd "$1" && pwd)
for f in ref.fa ref.fa.fai reads.bam res/known.vcf.gz res/training.vcf.gz; do
  [ -e "$sim/$f" ] || { echo "compare_workflow: $sim/$f is missing (see the usage)" >&2; exit 1; }
done
for tool in snakemake samtools; do
  command -v "$tool" >/dev/null || { echo "compare_workflow: needs $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "compare_workflow: needs /usr/bin/time (Debian package time)" >&2; exit 1; }
[ -n "${BASH_VERSINFO[0]}" ] && [ "${BASH_VERSINFO[0]}" -ge 5 ] || { echo "compare_workflow: needs bash 5" >&2; exit 1; }
[ -x "$driver" ] || { echo "compare_workflow: no driver at $driver" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
[ -n "$shard_threads" ] || shard_threads=$(( threads / shards > 0 ? threads / shards : 1 ))
[ -z "$profile" ] || profile=$(cd "$profile" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
ref=$sim/ref.fa bam=$sim/reads.bam known=$sim/res/known.vcf.gz training=$sim/res/training.vcf.gz

# Every driver and samtools run notes its start, end, CPU and rule (the
# folder of the log its standard error goes to, logs/RULE/...), so that
# the merge steps' share of the wall time and each rule's CPU can be told.
mkdir -p "$out/tools"
timings=$out/timings.txt
for tool in driver samtools; do
  real=$driver; [ $tool = samtools ] && real=$(command -v samtools)
  # Builtins only around the run (the shell's clock and `times`), so that
  # the measuring adds next to nothing to the CPU it measures.
  cat > "$out/tools/$tool" <<EOF
#!/bin/bash
rule=\$(readlink /proc/\$\$/fd/2)
case \$rule in */logs/*/*) rule=\${rule##*/logs/}; rule=\${rule%%/*} ;; *) rule=- ;; esac
s=\$EPOCHREALTIME
"$real" "\$@"; rc=\$?
e=\$EPOCHREALTIME
times > "$out/tools/cpu.\$\$"
{ read -r _ _; read -r u sy; } < "$out/tools/cpu.\$\$"
echo "\$s \$e \$rc \$u:\$sy \$rule $tool \$*" >> "$timings"
exit \$rc
EOF
  chmod +x "$out/tools/$tool"
done

# ---- one pass ----------------------------------------------------------
one=$out/one-pass
rm -rf "$one" && mkdir -p "$one"
cat > "$one/run.sh" <<EOF
set -euo pipefail
cd "$one"
d="$out/tools/driver"; t=$threads
"\$d" -t \$t -i "$bam" --algo LocusCollector --fun score_info score.txt.gz
"\$d" -t \$t -i "$bam" --algo Dedup --score_info score.txt.gz --metrics dedup_metrics.txt deduped.bam
"\$d" -t \$t -r "$ref" -i deduped.bam --algo QualCal -k "$known" recal.table
"\$d" -t \$t -r "$ref" -i deduped.bam -q recal.table --algo Vorodazivu calls.vcf.gz \
    --algo Vorodazivu --emit_mode gvcf calls.g.vcf.gz
"\$d" -t \$t -r "$ref" --algo DEREdudid -v calls.g.vcf.gz cohort.vcf.gz
res=(--resource "$training" --resource_param truthset,known=false,training=true,truth=true,prior=2
     --resource "$known" --resource_param knownset,known=true,prior=2)
"\$d" -t \$t -r "$ref" --algo VarCal -v cohort.vcf.gz --var_type SNP "\${res[@]}" \
    --annotation QD --annotation FS --annotation SOR --annotation MQ --annotation MQRankSum \
    --annotation ReadPosRankSum --max_mq 60 --tranches_file snp.tranches snp.recal.vcf.gz
"\$d" -t \$t -r "$ref" --algo ApplyVarCal -v cohort.vcf.gz --var_type SNP \
    --recal snp.recal.vcf.gz --tranches_file snp.tranches --sensitivity 99 cohort.snp.vcf.gz
"\$d" -t \$t -r "$ref" --algo VarCal -v cohort.snp.vcf.gz --var_type INDEL "\${res[@]}" \
    --annotation QD --annotation FS --annotation SOR --annotation MQRankSum \
    --annotation ReadPosRankSum --tranches_file indel.tranches indel.recal.vcf.gz
"\$d" -t \$t -r "$ref" --algo ApplyVarCal -v cohort.snp.vcf.gz --var_type INDEL \
    --recal indel.recal.vcf.gz --tranches_file indel.tranches --sensitivity 99 cohort.final.vcf.gz
"\$d" -t \$t -r "$ref" -i deduped.bam --algo AlignmentStat aln_metrics.txt \
    --algo InsertSizeMetricAlgo is_metrics.txt --algo CoverageMetrics --omit_base_output coverage
"\$d" -t \$t -r "$ref" --algo CollectVCMetrics -v cohort.final.vcf.gz -d "$known" vcmetrics
EOF
echo "compare_workflow: one pass at -t $threads" >&2
: > "$timings"
/usr/bin/time -f '%e %U %S' -o "$one/time.txt" bash "$one/run.sh" 2> "$one/stderr.txt" \
  || { tail -20 "$one/stderr.txt" >&2; exit 1; }
mv "$timings" "$one/timings.txt"

# ---- the workflow ------------------------------------------------------
wf=$out/workflow
rm -rf "$wf" && mkdir -p "$wf"
cat > "$wf/config.yaml" <<EOF
reference: $ref
samples:
  sample: $bam
known_sites: $known
shards: $shards
outdir: $wf/out
driver: $out/tools/driver
samtools: $out/tools/samtools
germline:
  varcal:
    resources:
      - {file: $training, param: 'truthset,known=false,training=true,truth=true,prior=2'}
      - {file: $known, param: 'knownset,known=true,prior=2'}
resources:
  shard: {threads: $shard_threads}
  merge: {threads: 1}
  whole: {threads: $threads}
EOF
: > "$timings"
run=(snakemake -s "$here/workflows/Snakefile" --configfile "$wf/config.yaml")
jobs_cpu=$out/jobs-cpu
rm -rf "$jobs_cpu" && mkdir -p "$jobs_cpu"
if [ -n "$profile" ]; then
  # The profile as it is, but for its job script, which notes the CPU of
  # each job's process tree (the shell's `times`) in jobs-cpu/.
  rm -rf "$out/profile" && cp -r "$profile" "$out/profile"
  js=$out/profile/$(sed -n 's/^jobscript: *//p' "$out/profile/config.yaml")
  [ -f "$js" ] && grep -qx '{exec_job}' "$js" ||
    { echo "compare_workflow: the profile's job script has no {exec_job} line of its own" >&2; exit 1; }
  sed -i "s|^{exec_job}\$|( {exec_job} ); rc=\$?\ntimes > $jobs_cpu/job-\$SLURM_JOB_ID-\$\$\nexit \$rc|" "$js"
  run+=(--profile "$out/profile" --jobs "$jobs")
else
  run+=(--cores "$threads")
fi
echo "compare_workflow: the workflow, $shards shards of $shard_threads threads${profile:+ through $profile}" >&2
(cd "$wf" && /usr/bin/time -f '%e %U %S' -o "$wf/time.txt" "${run[@]}" > "$wf/snakemake.log" 2>&1) \
  || { tail -30 "$wf/snakemake.log" >&2; exit 1; }

# ---- figures -----------------------------------------------------------
python3 - "$one/time.txt" "$wf/time.txt" "$timings" "$shards" "$threads" "${profile:-local}" \
  "$one/timings.txt" "$jobs_cpu" "$wf/snakemake.log" <<'PY'
import os
import re
import sys
one, wf = ([float(x) for x in open(p).read().split()[-3:]] for p in sys.argv[1:3])
jobs_dir = sys.argv[8]


# A merge: the driver's --merge runs, and samtools joining and indexing Dedup's parts.
def is_merge(text):
    return "--merge" in text or text.startswith("samtools cat ") or text.startswith("samtools index ")


def read_runs(path):
    """Each run: (start, end, rule, kind, algo, cpu), kind shard, merge or whole."""
    runs = []
    for line in open(path).read().splitlines():
        fields = line.split(" ", 6)
        if len(fields) < 6:
            continue
        text = fields[5] + " " + (fields[6] if len(fields) > 6 else "")
        algo = text.split("--algo ", 1)[1].split()[0] if "--algo " in text else text.split()[1]
        kind = "merge" if is_merge(text) else "shard" if "--shard" in text else "whole"
        # The shell's `times`: 0m1.250s:0m0.031s
        u, s_ = (int(m) * 60 + float(x) for m, x in re.findall(r"(\d+)m([\d.]+)s", fields[3]))
        runs.append((float(fields[0]), float(fields[1]), fields[4], kind, algo, u + s_))
    return runs


def union(spans):
    total, end = 0.0, None
    for s, e in sorted(spans):
        if end is None or s > end:
            total += e - s
            end = e
        elif e > end:
            total += e - end
            end = e
    return total


def job_times(folder):
    """CPU of each cluster job's process tree, from the shell's `times`."""
    total, count = 0.0, 0
    for name in os.listdir(folder):
        lines = open(os.path.join(folder, name)).read().splitlines()
        if len(lines) >= 2:
            total += sum(int(m) * 60 + float(s) for m, s in re.findall(r"(\d+)m([\d.]+)s", lines[1]))
            count += 1
    return total, count


runs = read_runs(sys.argv[3])
runs_one = read_runs(sys.argv[7])
tools_cpu = sum(r[5] for r in runs)
cluster_cpu, cluster_jobs = job_times(jobs_dir)
cpu_one, cpu_tree = one[1] + one[2], wf[1] + wf[2]
cpu_wf = cpu_tree + cluster_cpu
merge = union([(r[0], r[1]) for r in runs if r[3] == "merge"])
shard = union([(r[0], r[1]) for r in runs if r[3] == "shard"])
whole = union([(r[0], r[1]) for r in runs if r[3] == "whole"])
idle = max(0.0, wf[0] - union([(r[0], r[1]) for r in runs]))
print(f"one pass (-t {sys.argv[5]}): wall {one[0]:.1f} s, CPU {cpu_one:.1f} s (user {one[1]:.1f}, sys {one[2]:.1f})")
print(f"workflow ({sys.argv[4]} shards, {sys.argv[6]}): wall {wf[0]:.1f} s, CPU {cpu_wf:.1f} s "
      f"(user {wf[1]:.1f}, sys {wf[2]:.1f} in this process tree"
      + (f"; {cluster_cpu:.1f} in {cluster_jobs} cluster jobs)" if cluster_jobs else ")"))
print(f"ratios workflow / one pass: wall {wf[0] / one[0]:.2f}x, CPU {cpu_wf / cpu_one:.2f}x")
print(f"workflow wall with a merge running: {merge:.1f} s ({100 * merge / wf[0]:.1f}%); "
      f"with a shard job: {shard:.1f} s ({100 * shard / wf[0]:.1f}%); "
      f"with a whole-genome step: {whole:.1f} s ({100 * whole / wf[0]:.1f}%); "
      f"with no driver or samtools run: {idle:.1f} s")
if cluster_jobs:
    # Runs of local rules happen in snakemake's process tree, the others in the jobs.
    local_rules = set(re.findall(r"^localrule (\S+):$", open(sys.argv[9]).read(), re.M))
    in_jobs = sum(r[5] for r in runs if r[2] not in local_rules)
    print(f"workflow CPU in its driver and samtools runs: {tools_cpu:.1f} s; snakemake in the {cluster_jobs} "
          f"cluster jobs, around their runs: {cluster_cpu - in_jobs:.1f} s "
          f"({(cluster_cpu - in_jobs) / cluster_jobs:.2f} s a job); snakemake on this host: "
          f"{cpu_tree - (tools_cpu - in_jobs):.1f} s")
else:
    print(f"workflow CPU in its driver and samtools runs: {tools_cpu:.1f} s; in snakemake and the job shells: "
          f"{cpu_tree - tools_cpu:.1f} s")
print(f"extra CPU of the workflow: {cpu_wf - cpu_one:+.1f} s; in its runs against the one pass's: "
      f"{tools_cpu - sum(r[5] for r in runs_one):+.1f} s")
print("CPU by step, one pass against the workflow (its shards, merges and whole-genome jobs):")
for algo in sorted({r[4] for r in runs} | {r[4] for r in runs_one}):
    mine = {}
    for r in runs:
        if r[4] == algo:
            mine[r[3]] = mine.get(r[3], 0.0) + r[5]
    print(f"  {algo}: {sum(r[5] for r in runs_one if r[4] == algo):.1f} s against "
          f"{sum(mine.values()):.1f} s (" + ", ".join(f"{k} {v:.1f}" for k, v in sorted(mine.items())) + ")")
print("CPU by rule of the workflow (driver and samtools runs; jobs, the least and the most of one):")
for rule in sorted({r[2] for r in runs}):
    mine = [r[5] for r in runs if r[2] == rule]
    print(f"  {rule}: {sum(mine):.1f} s in {len(mine)} runs ({min(mine):.2f} to {max(mine):.2f} s)")
PY

rm -f "$out"/tools/cpu.*

# The same records.
status=0
for pair in "cohort.vcf.gz cohort.vcf.gz" "cohort.final.vcf.gz cohort.final.vcf.gz" \
            "calls.vcf.gz sample.vcf.gz" "calls.g.vcf.gz sample.g.vcf.gz"; do
  set -- $pair
  if diff -q <(zgrep -v '^##' "$one/$1") <(zgrep -v '^##' "$wf/out/$2") >/dev/null; then
    echo "same records: $2"
  else
    echo "records differ: $one/$1 and $wf/out/$2"; status=1
  fi
done
exit $status
