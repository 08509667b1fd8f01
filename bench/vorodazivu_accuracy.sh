#!/usr/bin/env bash
# Accuracy of Vorodazivu on a seeded simulation (scripts/simulate-reads):
# SNP and indel precision, recall and F1 against the truth set, after both
# sides are normalised (bcftools norm, left-aligned, split multi-allelics).
# The same normalised pair also goes through VariantEvaluator (calls as the
# eval track "eval", the truth as the comp track "truth"), whose report is
# left in out-dir/evaluation.txt beside the F1 lines, and its CompOverlap
# and ValidationReport rows are printed.
#   bench/vorodazivu_accuracy.sh [--ref-size N] [--coverage X] [--seed S]
#       [--max-indel L] [--threads T] [--min-snp-f1 F] [--min-indel-f1 F]
#       [out-dir]
# Exits 1 when an F1 is below its minimum (default 0: report only).
# Needs a built driver (build/src/driver, or $KORV_DRIVER).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=vz-accuracy size=1000000 cov=30 seed=20260412 maxindel=10 threads=8 minsnp=0 minindel=0
while [ $# -gt 0 ]; do
  case "$1" in
    --ref-size) size=$2; shift 2 ;;
    --coverage) cov=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --max-indel) maxindel=$2; shift 2 ;;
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
if [ ! -s "$sim/reads.bam" ] || [ "$(cat "$sim/params" 2>/dev/null)" != "$size $cov $seed $maxindel" ]; then
  "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --seed "$seed" \
    --max-indel "$maxindel" --threads "$threads" "$sim" >/dev/null
  echo "$size $cov $seed $maxindel" > "$sim/params"
fi
start=$(date +%s.%N)
"$driver" -t "$threads" -r "$sim/ref.fa" -i "$sim/reads.bam" --algo Vorodazivu "$out/calls.vcf.gz" \
  2> "$out/driver.log"
end=$(date +%s.%N)

status=0
while read -r line; do
  echo "$line"
  kind=${line%% *}
  f1=${line##* }
  min=$([ "$kind" = snps ] && echo "$minsnp" || echo "$minindel")
  if awk -v f="$f1" -v m="$min" 'BEGIN { exit !(f < m) }'; then
    echo "vorodazivu_accuracy: $kind F1 $f1 below $min" >&2
    status=1
  fi
done < <("$here/bench/vcf_accuracy.sh" "$sim/truth.vcf.gz" "$out/calls.vcf.gz" "$sim/ref.fa" "$out/score")
awk -v s="$start" -v e="$end" 'BEGIN { printf "caller wall time %.2f s\n", e - s }'
"$driver" -t "$threads" -r "$sim/ref.fa" --algo VariantEvaluator --eval "$out/score/calls.norm.vcf.gz" \
  --name truth --comp "$out/score/truth.norm.vcf.gz" "$out/evaluation.txt" 2> "$out/evaluation.log"
awk -F '\t' '$2 == "CompRod" { for (i = 6; i <= NF; ++i) h[$1, i] = $i; next }
  ($1 == "CompOverlap" || $1 == "ValidationReport") && $5 == "all" {
  printf "evaluator %s", $1; for (i = 6; i <= ($1 == "CompOverlap" ? 11 : 14); ++i) printf " %s %s", h[$1, i], $i
  print "" }' "$out/evaluation.txt"
exit $status
