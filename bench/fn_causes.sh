#!/usr/bin/env bash
# Calls one simulation with Vorodazivu four ways and counts, with
# bench/fn_causes.py, how many haplotype-aware misses each way explains
# against the default run: --call_conf 10 (the call threshold),
# --pcr_indel_model none (the PCR indel model), and the reads with their
# duplicates removed by samtools markdup (unmarked duplicates). The default
# run's own line counts the clusters that only a haplotype-aware comparison
# passes (MNPs written as a deletion plus an insertion, indels placed
# otherwise). Defaults are not changed; each run writes to out-dir.
#   bench/fn_causes.sh [--threads T] SIM-DIR out-dir
# SIM-DIR holds ref.fa, reads.bam, truth.vcf.gz and tandem-repeats.bed, as
# scripts/simulate-reads --hard writes them. Needs a built driver
# (build/src/driver, or $KORV_DRIVER) and samtools.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
threads=4
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    -*) echo "fn_causes: unknown option $1" >&2; exit 1 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: bench/fn_causes.sh [--threads T] SIM-DIR out-dir" >&2; exit 1; }
sim=$1 out=$2
driver=${KORV_DRIVER:-$here/build/src/driver}
mkdir -p "$out"

call() {  # out-name, bam, extra options...
  local name=$1 bam=$2; shift 2
  "$driver" -t "$threads" -r "$sim/ref.fa" -i "$bam" --algo Vorodazivu "$@" \
    "$out/$name.vcf.gz" 2>"$out/$name.log"
}

# markdup needs mate tags (fixmate -m on name order) and coordinate order.
samtools sort -n -@ "$threads" -o "$out/name.bam" "$sim/reads.bam" 2>/dev/null
samtools fixmate -m "$out/name.bam" "$out/fixmate.bam"
samtools sort -@ "$threads" -o "$out/coord.bam" "$out/fixmate.bam" 2>/dev/null
samtools markdup -r -s "$out/coord.bam" "$out/dedup.bam" 2>"$out/markdup.stats"
samtools index "$out/dedup.bam"
rm -f "$out/name.bam" "$out/fixmate.bam" "$out/coord.bam"

call default "$sim/reads.bam"
call call_conf10 "$sim/reads.bam" --call_conf 10
call pcr_none "$sim/reads.bam" --pcr_indel_model none
call dedup "$out/dedup.bam"

echo "duplicates removed: $(awk -F': ' '/^DUPLICATE PAIR:/ { print 2 * $2 }' "$out/markdup.stats") reads"
python3 "$here/bench/fn_causes.py" "$sim/ref.fa" "$sim/truth.vcf.gz" "$sim" "$out/default.vcf.gz" \
  "call_conf10=$out/call_conf10.vcf.gz" "pcr_none=$out/pcr_none.vcf.gz" "dedup=$out/dedup.vcf.gz"
