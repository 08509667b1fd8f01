#!/usr/bin/env bash
# Vorodazivu against bcftools (mpileup | call) and freebayes on one seeded
# simulation (scripts/simulate-reads): wall time and SNP / indel F1 of
# each, scored by bench/vcf_accuracy.sh.
#   bench/compare_vorodazivu.sh [--ref-size N] [--coverage X] [--threads T] [out-dir]
# Needs a built driver (build/src/driver, or $KORV_DRIVER); a peer that is
# not installed is skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=vz-compare size=3000000 cov=30 threads=8
while [ $# -gt 0 ]; do
  case "$1" in
    --ref-size) size=$2; shift 2 ;;
    --coverage) cov=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    -*) echo "compare_vorodazivu: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
driver=${KORV_DRIVER:-$here/build/src/driver}
mkdir -p "$out"
sim="$out/sim"
if [ ! -s "$sim/reads.bam" ] || [ "$(cat "$sim/params" 2>/dev/null)" != "$size $cov" ]; then
  "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --threads "$threads" "$sim" >/dev/null
  echo "$size $cov" > "$sim/params"
fi

run() {  # name, output vcf.gz, command...
  local name=$1 vcf=$2; shift 2
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v n="$name" -v s="$start" -v e="$end" 'BEGIN { printf "%-11s wall %7.2f s\n", n, e - s }'
  "$here/bench/vcf_accuracy.sh" "$sim/truth.vcf.gz" "$vcf" "$sim/ref.fa" "$out/score_$name" | sed 's/^/            /'
}

run vorodazivu "$out/vorodazivu.vcf.gz" \
  "$driver" -t "$threads" -r "$sim/ref.fa" -i "$sim/reads.bam" --algo Vorodazivu "$out/vorodazivu.vcf.gz" \
  2>"$out/vorodazivu.log"
if command -v bcftools >/dev/null; then
  bcf() {
    bcftools mpileup --threads "$threads" -f "$sim/ref.fa" -a AD,DP -Ou "$sim/reads.bam" 2>/dev/null |
      bcftools call --threads "$threads" -mv -Oz -o "$out/bcftools.vcf.gz" 2>/dev/null
  }
  run bcftools "$out/bcftools.vcf.gz" bcf
fi
if command -v freebayes >/dev/null; then
  fb() { freebayes -f "$sim/ref.fa" "$sim/reads.bam" 2>/dev/null | bgzip -c > "$out/freebayes.vcf.gz"; }
  run freebayes "$out/freebayes.vcf.gz" fb
  echo "(freebayes runs on one thread)"
fi
