#!/usr/bin/env bash
# The Genotyper beside bcftools on one simulated sample with a truth set:
#   driver -t 8 -r ref.fa -i reads.bam --algo Genotyper --var_type both
# against `bcftools mpileup | bcftools call -mv` split over 8 regions run in
# parallel and concatenated. Prints wall time (best of three), peak memory,
# the time ratio ours / bcftools, and precision/recall of both call sets
# (bench/call_accuracy.py).
#   bench/compare_genotyper.sh [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-reads makes one (3 Mb, 30x) under $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_bench_sim3m}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
[ -s "$sim/reads.bam" ] || scripts/simulate-reads "$sim"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "seconds kilobytes" of one command (a shell line).
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" bash -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}
best() {
  local b="" line
  for _ in 1 2 3; do
    line=$(measure "$1")
    if [ -z "$b" ] || awk -v a="${line% *}" -v c="${b% *}" 'BEGIN { exit !(a < c) }'; then b=$line; fi
  done
  echo "$b"
}

ours="'$driver' -t 8 -r '$sim/ref.fa' -i '$sim/reads.bam' --algo Genotyper --var_type both '$work/ours.vcf.gz'"

# Eight regions of about equal length over all contigs.
regions=$(awk '{ total += $2; len[NR] = $2; name[NR] = $1 } END {
  step = int(total / 8) + 1; at = 0
  for (i = 1; i <= NR; i++) for (b = 0; b < len[i]; b = e) {
    e = b + step - at; if (e > len[i]) e = len[i]; at += e - b
    printf "%s:%d-%d\n", name[i], b + 1, e; if (at >= step) at = 0 } }' "$sim/ref.fa.fai")
theirs="i=0; for r in $(echo $regions); do i=\$((i+1)); \
  bcftools mpileup -Ou -r \$r -f '$sim/ref.fa' '$sim/reads.bam' 2>/dev/null | \
  bcftools call -mv -Oz -o '$work/bcf.'\$(printf %02d \$i)'.vcf.gz' 2>/dev/null & done; wait; \
  bcftools concat -Oz -o '$work/theirs.vcf.gz' '$work'/bcf.*.vcf.gz"

read -r ot om < <(best "$ours")
read -r tt tm < <(best "$theirs")
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) (shared; timings vary)"
printf "Genotyper -t 8:            %6.2f s  %8d KB peak\n" "$ot" "$om"
printf "bcftools mpileup|call x8:  %6.2f s  %8d KB peak (largest single process)\n" "$tt" "$tm"
awk -v a="$ot" -v b="$tt" 'BEGIN { printf "wall-time ratio Genotyper / bcftools: %.3f\n", a / b }'
python3 bench/call_accuracy.py "$sim/ref.fa" "$sim/truth.vcf.gz" "$work/ours.vcf.gz" --label Genotyper
python3 bench/call_accuracy.py "$sim/ref.fa" "$sim/truth.vcf.gz" "$work/theirs.vcf.gz" --label bcftools
