#!/usr/bin/env bash
# SNP and indel precision, recall and F1 of a call set against a truth set,
# both normalised (bcftools norm: split multi-allelics, left-aligned), PASS
# records whose sample genotype carries an ALT.
#   bench/vcf_accuracy.sh truth.vcf.gz calls.vcf.gz ref.fa work-dir
# Prints one line per kind: "snps TP .. FP .. FN .. precision .. recall .. F1 x".
set -euo pipefail
truth=$1 calls=$2 ref=$3 work=$4
mkdir -p "$work"
norm() {
  bcftools norm -m -any -f "$ref" "$1" 2>/dev/null |
    bcftools view -f PASS,. -i 'GT="alt"' -Oz -o "$2" 2>/dev/null
  tabix -f -p vcf "$2"
}
norm "$truth" "$work/truth.norm.vcf.gz"
norm "$calls" "$work/calls.norm.vcf.gz"
for kind in snps indels; do
  rm -rf "$work/isec_$kind"
  for side in truth calls; do
    bcftools view -v "$kind" -Oz -o "$work/$side.$kind.vcf.gz" "$work/$side.norm.vcf.gz"
    tabix -f -p vcf "$work/$side.$kind.vcf.gz"
  done
  bcftools isec -c none -p "$work/isec_$kind" "$work/truth.$kind.vcf.gz" "$work/calls.$kind.vcf.gz"
  fn=$(grep -vc '^#' "$work/isec_$kind/0000.vcf" || true)
  fp=$(grep -vc '^#' "$work/isec_$kind/0001.vcf" || true)
  tp=$(grep -vc '^#' "$work/isec_$kind/0002.vcf" || true)
  awk -v tp="$tp" -v fp="$fp" -v fn="$fn" -v k="$kind" 'BEGIN {
    p = tp + fp ? tp / (tp + fp) : 0; r = tp + fn ? tp / (tp + fn) : 0; f = p + r ? 2 * p * r / (p + r) : 0;
    printf "%-6s TP %5d FP %4d FN %4d precision %.4f recall %.4f F1 %.4f\n", k, tp, fp, fn, p, r, f }'
done
