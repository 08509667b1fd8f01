#!/usr/bin/env bash
# Runs every caller mode with two drivers on the same simulation and compares
# their outputs, less the dates in their headers: for changes that must not
# change what the callers write.
#   bench/caller_identity.sh OLD-DRIVER NEW-DRIVER [--ref-size N] [--coverage X]
#       [--threads T[,T...]] [--repeat R] [out-dir]
# Modes: Genotyper (SNPs and indels), Vorodazivu VCF and GVCF, both callers
# with given alleles, DEREdudid over two samples split into two groups, and the
# merge of two --shard parts of Vorodazivu and of DEREdudid.
# Simulates two samples on one reference (scripts/simulate-reads, 1 Mb, 20x
# unless --ref-size and --coverage say otherwise) into out-dir/sim-*, or
# reuses them. With --repeat R (default 1) the NEW driver runs every
# command R times and each later run's files must equal its first run's
# (out-dir/tT/callers/again-K): the callers' results must not change from
# run to run, e.g. --threads 2,3,4,8 --repeat 10 --ref-size 6000000
# --coverage 40. Each thread count T (default 4; a list
# such as 1,8 runs each) writes to out-dir/tT/callers/{old,new}. Every file
# either driver wrote is compared (bench/identity_lib.sh); exit 0 when every
# output agrees.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,/^set /{/^#/p}' "$0"; exit 1; }
old=$(readlink -f "$1") new=$(readlink -f "$2"); shift 2
out=caller-identity size=1000000 cov=20 threads=4 repeat=1
while [ $# -gt 0 ]; do
  case "$1" in
    --ref-size) size=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --coverage) cov=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    -*) echo "caller_identity: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
case "$repeat" in ''|0|*[!0-9]*) echo "caller_identity: --repeat needs a whole number >= 1" >&2; exit 1 ;; esac
source "$here/bench/identity_lib.sh"
mkdir -p "$out"
out=$(readlink -f "$out")
for s in 1 2; do
  sim="$out/sim-$s"
  if [ ! -s "$sim/reads.bam" ]; then
    "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --ref-seed 7 --seed "$s" \
      --sample "S$s" --max-indel 30 --threads 4 "$sim" >/dev/null
  fi
done
R="$out/sim-1/ref.fa" B1="$out/sim-1/reads.bam" B2="$out/sim-2/reads.bam"
T="$out/sim-1/truth.vcf.gz"
contig=$(cut -f1 "$R.fai" | head -n 1)
len=$(cut -f2 "$R.fai" | head -n 1)
half=$((len / 2))

status=0
for t in $(thread_counts "$threads"); do
  work="$out/t$t/callers"
  echo "== callers, -t $t ($work), at $SECONDS s"
  run gt -t "$t" -r "$R" -i "$B1" --algo Genotyper --var_type both gt.vcf.gz
  run vz -t "$t" -r "$R" -i "$B1" --algo Vorodazivu vz.vcf.gz
  run vz-g1 -t "$t" -r "$R" -i "$B1" --algo Vorodazivu --emit_mode gvcf s1.g.vcf.gz
  run vz-g2 -t "$t" -r "$R" -i "$B2" --algo Vorodazivu --emit_mode gvcf s2.g.vcf.gz
  run gt-given -t "$t" -r "$R" -i "$B1" --algo Genotyper --given "$T" gt-given.vcf.gz
  run vz-given -t "$t" -r "$R" -i "$B1" --algo Vorodazivu --given "$T" vz-given.vcf
  for side in old new $(for ((k = 2; k <= repeat; ++k)); do echo "again-$k"; done); do
    mkdir -p "$work/$side"
    printf 'group1.vcf.gz\tS1\ngroup2.vcf\tS2\n' > "$work/$side/split.txt"
  done
  run joint -t "$t" -r "$R" --algo DEREdudid --split_by_sample split.txt \
    -v s1.g.vcf.gz -v s2.g.vcf.gz joint.vcf.gz
  run vz-p1 -t "$t" -r "$R" -i "$B1" --shard "$contig:1-$half" --algo Vorodazivu vz-p1.vcf.gz
  run vz-p2 -t "$t" -r "$R" -i "$B1" --shard "$contig:$((half + 1))-$len" --algo Vorodazivu vz-p2.vcf.gz
  run vz-merge --algo Vorodazivu --merge vz-merge.vcf.gz vz-p1.vcf.gz vz-p2.vcf.gz
  run dd-p1 -t "$t" -r "$R" --shard "$contig:1-$half" --algo DEREdudid -v s1.g.vcf.gz -v s2.g.vcf.gz dd-p1.vcf.gz
  run dd-p2 -t "$t" -r "$R" --shard "$contig:$((half + 1))-$len" --algo DEREdudid -v s1.g.vcf.gz \
    -v s2.g.vcf.gz dd-p2.vcf.gz
  run dd-merge --algo DEREdudid --merge dd-merge.vcf.gz dd-p1.vcf.gz dd-p2.vcf.gz
  same_all
done
exit $status
