#!/usr/bin/env bash
# Reading CRAM beside samtools, with the BAM rewrite as floor:
#   ours:      driver -t N -r ref.fa -i in.cram --algo ReadWriter out.bam
#   samtools:  samtools view -@N -b -o /dev/null in.cram, and -O sam
#   floor:     driver -t N -r ref.fa -i in.bam --algo ReadWriter out.bam
# for the input as CRAM 3.0 and 2.1 (made once with samtools from in.bam).
# Prints wall seconds and peak RSS of each and the ratios ours / samtools
# (target: <= 0.7 at 8 threads).
#   bench/compare_cram_decode.sh [--threads N] [build-dir] SIM_DIR
# SIM_DIR holds ref.fa (+ .fai) and a sorted, indexed reads.bam (for example
# scripts/simulate-reads --ref-size 100000000 --coverage 15 gives >= 10 M
# reads).
set -euo pipefail
cd "$(dirname "$0")/.."
threads=8
if [ "${1:-}" = "--threads" ]; then threads=$2; shift 2; fi
build=${1:-build}
sim=${2:?usage: compare_cram_decode.sh [--threads N] [build-dir] SIM_DIR}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export REF_PATH="$work/%s" REF_CACHE="$work/%s"
for v in 3.0 2.1; do
  [ -s "$sim/reads-$v.cram" ] || samtools view -@"$threads" -T "$sim/ref.fa" -O "cram,version=$v" \
    -o "$sim/reads-$v.cram" "$sim/reads.bam"
  [ -s "$sim/reads-$v.cram.crai" ] || samtools index "$sim/reads-$v.cram"
done
echo "reads: $(samtools idxstats "$sim/reads.bam" | awk '{n += $3 + $4} END {print n}'), threads: $threads"

# "wall rss_kb" of one command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}
floor=$(measure "$driver" -t "$threads" -r "$sim/ref.fa" -i "$sim/reads.bam" --algo ReadWriter "$work/floor.bam")
printf "%-34s %8s s %8s MB\n" "BAM->BAM ReadWriter (floor)" ${floor% *} $(( ${floor#* } / 1024 ))
for v in 3.0 2.1; do
  x="$sim/reads-$v.cram"
  ours=$(measure "$driver" -t "$threads" -r "$sim/ref.fa" -i "$x" --algo ReadWriter "$work/ours.bam")
  bam=$(measure samtools view -@"$threads" -T "$sim/ref.fa" -b -o /dev/null "$x")
  sam=$(measure samtools view -@"$threads" -T "$sim/ref.fa" -O sam -o /dev/null "$x")
  printf "%-34s %8s s %8s MB\n" "CRAM $v ours ReadWriter" ${ours% *} $(( ${ours#* } / 1024 ))
  printf "%-34s %8s s %8s MB\n" "CRAM $v samtools view -b" ${bam% *} $(( ${bam#* } / 1024 ))
  printf "%-34s %8s s %8s MB\n" "CRAM $v samtools view -O sam" ${sam% *} $(( ${sam#* } / 1024 ))
  awk -v o="${ours% *}" -v b="${bam% *}" -v s="${sam% *}" -v f="${floor% *}" 'BEGIN {
    printf "CRAM %s ratios: ours/samtools-bam %.2f, ours/samtools-sam %.2f, ours/floor %.2f\n", "'"$v"'",
      o / (b > 0 ? b : 0.01), o / (s > 0 ? s : 0.01), o / (f > 0 ? f : 0.01) }'
done
