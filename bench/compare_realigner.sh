#!/usr/bin/env bash
# The Realigner's cost against the floor of any algo that rewrites every
# read: a ReadWriter pass over the same BAM, both at -t 8; then again on a
# deep-target slice (the reads of the busiest 20 kb, copied 20 times under
# new names) with the serial consensus search (--chunk_size 0) and the
# default task size. Prints wall time, peak RSS and the ratios
# Realigner / ReadWriter (target: at most 2).
#   bench/compare_realigner.sh [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-reads makes one under $TMPDIR with
# tandem repeats and indels up to 20 bases, 30x over 1 Mb.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_realign_sim_1m}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
if [ ! -s "$sim/reads.bam" ]; then
  echo "simulating $sim (30x over 1 Mb, repeats, indels up to 20 bases)"
  scripts/simulate-reads --ref-size 1000000 --coverage 30 --max-indel 20 --repeats 1 \
    --threads "$(nproc)" "$sim" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "seconds kilobytes" of one shell command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" sh -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}
compare() {  # label bam [realigner options...]
  local label=$1 bam=$2
  shift 2
  read -r rt rm < <(measure "'$driver' -t 8 -r '$sim/ref.fa' -i '$bam' --algo ReadWriter '$work/rw.bam'")
  read -r at am < <(measure "'$driver' -t 8 -r '$sim/ref.fa' -i '$bam' --algo Realigner $* '$work/ra.bam'")
  awk -v l="$label" -v rt="$rt" -v rm="$rm" -v at="$at" -v am="$am" 'BEGIN {
    printf "%-34s ReadWriter %6.2f s %7.1f MB   Realigner %6.2f s %7.1f MB   ratio %.2fx time %.2fx RSS\n",
      l, rt, rm / 1024, at, am / 1024, (rt > 0 ? at / rt : 0), (rm > 0 ? am / rm : 0) }'
}
compare "whole BAM" "$sim/reads.bam"

# The busiest 20 kb of the first contig, copied 20 times: deep targets.
contig=$(samtools view -H "$sim/reads.bam" | awk -F'\t' '$1 == "@SQ" { sub(/^SN:/, "", $2); print $2; exit }')
start=$(samtools view "$sim/reads.bam" "$contig" | awk '$6 ~ /[ID]/ { print int($4 / 20000) }' |
  sort -n | uniq -c | sort -k1,1nr | awk 'NR == 1 { print $2 * 20000 + 1 }')
samtools view -H "$sim/reads.bam" > "$work/deep.sam"
region="$contig:$start-$((start + 19999))"
for copy in $(seq 1 20); do
  samtools view "$sim/reads.bam" "$region" | awk -v c="$copy" 'BEGIN { OFS = "\t" } { $1 = $1 "_c" c; print }'
done >> "$work/deep.sam"
samtools sort -o "$work/deep.bam" "$work/deep.sam" 2>/dev/null
samtools index "$work/deep.bam"
echo "deep slice: $region x20, $(samtools view -c "$work/deep.bam") reads"
compare "deep slice, --chunk_size 0" "$work/deep.bam" --chunk_size 0
compare "deep slice, default chunk size" "$work/deep.bam"
