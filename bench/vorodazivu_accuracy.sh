#!/usr/bin/env bash
# Accuracy of Vorodazivu on a seeded simulation (scripts/simulate-reads):
# SNP and indel precision, recall and F1 against the truth set, after both
# sides are normalised (bcftools norm, left-aligned, split multi-allelics).
#   bench/vorodazivu_accuracy.sh [--ref-size N] [--coverage X] [--seed S]
#       [--threads T] [--min-snp-f1 F] [--min-indel-f1 F] [out-dir]
# Exits 1 when an F1 is below its minimum (default 0: report only).
# Needs a built driver (build/src/driver, or $KORV_DRIVER).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=vz-accuracy size=1000000 cov=30 seed=20260412 threads=8 minsnp=0 minindel=0
while [ $# -gt 0 ]; do
  case "$1" in
    --ref-size) size=$2; shift 2 ;;
    --coverage) cov=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --min-snp-f1) minsnp=$2; shift 2 ;;
    --min-indel-f1) minindel=$2; shift 2 ;;
    -*) echo "vorodazivu_accuracy: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
driver=${KORV_DRIVER:-$here/build/src/driver}
mkdir -p "$out"
sim="$out/sim"
if [ ! -s "$sim/reads.bam" ] || [ "$(cat "$sim/params" 2>/dev/null)" != "$size $cov $seed" ]; then
  "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --seed "$seed" \
    --threads "$threads" "$sim" >/dev/null
  echo "$size $cov $seed" > "$sim/params"
fi
start=$(date +%s.%N)
"$driver" -t "$threads" -r "$sim/ref.fa" -i "$sim/reads.bam" --algo Vorodazivu "$out/calls.vcf.gz" \
  2> "$out/driver.log"
end=$(date +%s.%N)

norm() {  # vcf -> normalised, PASS-only, genotyped-non-ref sites
  bcftools norm -m -any -f "$sim/ref.fa" "$1" 2>/dev/null |
    bcftools view -f PASS,. -i 'GT="alt"' -Oz -o "$2" 2>/dev/null
  tabix -f -p vcf "$2"
}
norm "$sim/truth.vcf.gz" "$out/truth.norm.vcf.gz"
norm "$out/calls.vcf.gz" "$out/calls.norm.vcf.gz"

status=0
for kind in snps indels; do
  rm -rf "$out/isec_$kind"
  for side in truth calls; do
    bcftools view -v "$kind" -Oz -o "$out/$side.$kind.vcf.gz" "$out/$side.norm.vcf.gz"
    tabix -f -p vcf "$out/$side.$kind.vcf.gz"
  done
  bcftools isec -c none -p "$out/isec_$kind" "$out/truth.$kind.vcf.gz" "$out/calls.$kind.vcf.gz"
  fn=$(grep -vc '^#' "$out/isec_$kind/0000.vcf" || true)
  fp=$(grep -vc '^#' "$out/isec_$kind/0001.vcf" || true)
  tp=$(grep -vc '^#' "$out/isec_$kind/0002.vcf" || true)
  line=$(awk -v tp="$tp" -v fp="$fp" -v fn="$fn" -v k="$kind" 'BEGIN {
    p = tp + fp ? tp / (tp + fp) : 0; r = tp + fn ? tp / (tp + fn) : 0; f = p + r ? 2 * p * r / (p + r) : 0;
    printf "%-6s TP %5d FP %4d FN %4d precision %.4f recall %.4f F1 %.4f", k, tp, fp, fn, p, r, f }')
  echo "$line"
  f1=${line##* }
  min=$([ "$kind" = snps ] && echo "$minsnp" || echo "$minindel")
  if awk -v f="$f1" -v m="$min" 'BEGIN { exit !(f < m) }'; then
    echo "vorodazivu_accuracy: $kind F1 $f1 below $min" >&2
    status=1
  fi
done
awk -v s="$start" -v e="$end" 'BEGIN { printf "caller wall time %.2f s\n", e - s }'
exit $status
