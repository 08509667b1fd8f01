#!/usr/bin/env bash
# Vorodazivu's GVCF must not depend on where shards begin. Runs
#   --emit_mode gvcf at the default shard size and at --traverse_param
#   200000/1000, 20000/1000 and 5000/500 on one BAM and diffs the records
# (## header lines, which carry the date and command line, left out).
#   bench/gvcf_shard_identity.sh [--ref-size N] [--coverage X] [--threads T]
#       [--ref ref.fa --bam reads.bam] [out-dir]
# Without --ref/--bam it simulates a genome with tandem repeats and indels
# of up to 50 bases (scripts/simulate-reads; 3 Mb, 30x by default) into
# out-dir/sim, or reuses one already there. Exit 0 when all four agree;
# otherwise prints the differing lines of each setting against the default.
# Needs a built driver (build/src/driver, or $KORV_DRIVER).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=gvcf-shards size=3000000 cov=30 threads=8 ref= bam=
while [ $# -gt 0 ]; do
  case "$1" in
    --ref-size) size=$2; shift 2 ;;
    --coverage) cov=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --ref) ref=$2; shift 2 ;;
    --bam) bam=$2; shift 2 ;;
    -*) echo "gvcf_shard_identity: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
driver=${KORV_DRIVER:-$here/build/src/driver}
mkdir -p "$out"
if [ -z "$ref" ] || [ -z "$bam" ]; then
  if [ ! -s "$out/sim/reads.bam" ]; then
    "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --max-indel 50 \
      --threads "$threads" "$out/sim" >"$out/sim.log" 2>&1
  fi
  ref=$out/sim/ref.fa bam=$out/sim/reads.bam
fi

status=0
for setting in default 200000/1000 20000/1000 5000/500; do
  name=${setting//\//_}
  words=()
  [ "$setting" = default ] || words=(--traverse_param "$setting")
  "$driver" -t "$threads" -r "$ref" -i "$bam" "${words[@]}" --algo Vorodazivu --emit_mode gvcf \
    "$out/$name.g.vcf.gz" 2>"$out/$name.log"
  zcat "$out/$name.g.vcf.gz" | grep -v '^##' >"$out/$name.records"
  if [ "$name" != default ]; then
    if cmp -s "$out/default.records" "$out/$name.records"; then
      echo "$setting: identical to the default ($(wc -l <"$out/$name.records") lines)"
    else
      echo "$setting: $(diff "$out/default.records" "$out/$name.records" | grep -c '^[<>]') lines differ"
      diff "$out/default.records" "$out/$name.records" | head -40 || true
      status=1
    fi
  fi
done
exit $status
