#!/usr/bin/env bash
# What indel realignment gives a caller: the Genotyper (--var_type both) on
# the bwa BAM and on the Realigner's output of the same simulation, with
# bench/accuracy_table.py (SNP and indel precision, recall and F1 after
# bcftools norm -f ref -m -any, overall and inside/outside tandem repeats).
#   bench/realigner_accuracy.sh [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-reads makes one under $TMPDIR with
# tandem repeats and indels up to 20 bases, 30x over 1 Mb (a few minutes,
# once). Targets: indel F1 after >= before overall and in repeats; SNP F1
# down by no more than 0.001.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_realign_sim_1m}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
if [ ! -s "$sim/reads.bam" ]; then
  echo "simulating $sim (30x over 1 Mb, repeats, indels up to 20 bases)"
  scripts/simulate-reads --ref-size 1000000 --coverage 30 --max-indel 20 --repeats 1 \
    --threads "$(nproc)" "$sim" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$driver" -t 8 -r "$sim/ref.fa" -i "$sim/reads.bam" --algo Realigner "$work/realigned.bam" 2> "$work/realign.log"
echo "reads realigned: $(samtools view "$work/realigned.bam" | grep -c 'OC:Z:' || true)"
for input in reads realigned; do
  bam="$sim/reads.bam"
  [ "$input" = realigned ] && bam="$work/realigned.bam"
  "$driver" -t 8 -r "$sim/ref.fa" -i "$bam" --algo Genotyper --var_type both "$work/$input.vcf.gz" \
    2> "$work/$input.log"
done
python3 bench/accuracy_table.py "$sim/ref.fa" "$sim/truth.vcf.gz" \
  "bwa=$work/reads.vcf.gz" "realigned=$work/realigned.vcf.gz"
