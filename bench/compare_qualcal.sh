#!/usr/bin/env bash
# Base-quality recalibration costs, in one run, on a 30x simulated BAM
# (scripts/simulate-reads: 2 Mb reference, 2x150 reads from wgsim aligned
# with bwa mem, a diploid sample; made once under $TMPDIR), with the
# variants of another sample on the same reference as known sites. Runs use
# 100 kb shards so that 8 threads have work. For N = 4 and 8 threads
#   ReadWriter      driver -t N -r ref -i in.bam --algo ReadWriter out.bam
#   ReadWriter -q   the same with -q table (recalibration on read)
#   QualCal         driver -t N -r ref -i in.bam --algo QualCal -k ... out.table
# with wall time, reads per second and peak memory (best of three runs), the
# -q overhead over the plain pass and QualCal / ReadWriter. Then the memory
# of QualCal on the same reads spread over 64 read groups: each engine holds
# about 9.5 MB of cells per read group it has counted.
# The machine is shared: the load average is printed with the figures.
#   bench/compare_qualcal.sh [build-dir] [sim-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_bench_qualcal_30x}
shards=(--traverse_param 100000/1000)
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
if [ ! -s "$sim/reads.bam" ]; then
  echo "simulating $sim (30x of 2 Mb)"
  scripts/simulate-reads --ref-size 2000000 --coverage 30 --ref-seed 20260412 --threads 4 "$sim" >/dev/null
  # Known sites: the truth of a second sample on the same reference (the
  # reference comes from its own seed stream in both).
  scripts/simulate-reads --ref-size 2000000 --coverage 1 --seed 7 --ref-seed 20260412 \
    --threads 4 "$sim/other" >/dev/null
fi
ref=$sim/ref.fa bam=$sim/reads.bam
known=(-k "$sim/truth.vcf.gz" -k "$sim/other/truth.vcf.gz")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reads=$(samtools view -c -@4 "$bam")

# "seconds kilobytes" of one command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}

# Best wall time of three runs and the peak memory of that run.
best() {
  local best_t="" best_m="" t m
  for _ in 1 2 3; do
    rm -f "$work"/out.*
    read -r t m < <(measure "$@")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then
      best_t=$t best_m=$m
    fi
  done
  echo "$best_t $best_m"
}

"$driver" -t 8 "${shards[@]}" -r "$ref" -i "$bam" --algo QualCal "${known[@]}" "$work/table" 2>/dev/null
echo "input: $bam ($reads records); machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-3s %-14s %9s %12s %10s\n' N pass "wall (s)" "reads/s" "peak (MiB)"
for n in 4 8; do
  read -r rt rm < <(best "$driver" -t "$n" "${shards[@]}" -r "$ref" -i "$bam" --algo ReadWriter "$work/out.bam")
  read -r qt qm < <(best "$driver" -t "$n" "${shards[@]}" -r "$ref" -i "$bam" -q "$work/table" --algo ReadWriter "$work/out.bam")
  read -r bt bm < <(best "$driver" -t "$n" "${shards[@]}" -r "$ref" -i "$bam" --read_filter \
    "QualCalFilter,table=$work/table,indel=false" --algo ReadWriter "$work/out.bam")
  read -r ct cm < <(best "$driver" -t "$n" "${shards[@]}" -r "$ref" -i "$bam" --algo QualCal "${known[@]}" "$work/out.table")
  for row in "ReadWriter $rt $rm" "ReadWriter-q $qt $qm" "-q,indel=false $bt $bm" "QualCal $ct $cm"; do
    set -- $row
    awk -v n="$n" -v p="$1" -v t="$2" -v m="$3" -v r="$reads" \
      'BEGIN { printf "%-3s %-14s %9.2f %12.0f %10.1f\n", n, p, t, r / t, m / 1024 }'
  done
  awk -v n="$n" -v rt="$rt" -v qt="$qt" -v bt="$bt" -v ct="$ct" 'BEGIN {
    printf "%-3s -q overhead %.1f%% of the ReadWriter wall time (target <= 10%%; %.1f%% without BI/BD); QualCal / ReadWriter %.2fx (target <= 2x)\n",
      n, 100 * (qt - rt) / rt, 100 * (bt - rt) / rt, ct / rt }'
done

# The same reads in 64 read groups (by read name), for memory.
groups=$work/groups64.bam
samtools view -h "$bam" | awk 'BEGIN { OFS = "\t" }
  /^@RG/ { next }
  /^@/ { print; if ($1 == "@SQ") sq = 1; next }
  !done { for (g = 0; g < 64; ++g) print "@RG", "ID:g" g, "SM:s1", "PL:ILLUMINA"; done = 1 }
  { sub(/\tRG:Z:[^\t]*/, ""); print $0, "RG:Z:g" (NR % 64) }' | samtools view -b -o "$groups" - 2>/dev/null
samtools index "$groups"
printf '%-3s %-14s %9s %10s %22s\n' N "64 groups" "wall (s)" "peak (MiB)" "MiB per group & thread"
for n in 4 8; do
  read -r t m < <(best "$driver" -t "$n" "${shards[@]}" -r "$ref" -i "$groups" --algo QualCal "${known[@]}" "$work/out.table")
  read -r t1 m1 < <(best "$driver" -t "$n" "${shards[@]}" -r "$ref" -i "$bam" --algo QualCal "${known[@]}" "$work/out.table")
  awk -v n="$n" -v t="$t" -v m="$m" -v m1="$m1" 'BEGIN {
    printf "%-3s %-14s %9.2f %10.1f %22.2f\n", n, "QualCal", t, m / 1024, (m - m1) / 1024 / (63 * n) }'
done
