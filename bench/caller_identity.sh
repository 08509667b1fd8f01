#!/usr/bin/env bash
# Runs every caller mode with two drivers on the same simulation and diffs
# their outputs, less the header lines that carry the date and the command
# line: for changes that must not change what the callers write.
#   bench/caller_identity.sh OLD-DRIVER NEW-DRIVER [--ref-size N] [--threads T] [out-dir]
# Modes: Genotyper (SNPs and indels), Vorodazivu VCF and GVCF, both callers
# with given alleles, DEREdudid over two samples split into two groups, and the
# merge of two --shard parts of Vorodazivu and of DEREdudid.
# Simulates two samples on one reference (scripts/simulate-reads, 1 Mb, 20x)
# into out-dir/sim-*, or reuses them. Exit 0 when every output agrees.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,10p' "$0"; exit 1; }
old=$(readlink -f "$1") new=$(readlink -f "$2"); shift 2
out=caller-identity size=1000000 threads=4
while [ $# -gt 0 ]; do
  case "$1" in
    --ref-size) size=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    -*) echo "caller_identity: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
mkdir -p "$out"
for s in 1 2; do
  sim="$out/sim-$s"
  if [ ! -s "$sim/reads.bam" ]; then
    "$here/scripts/simulate-reads" --ref-size "$size" --coverage 20 --ref-seed 7 --seed "$s" \
      --sample "S$s" --max-indel 30 --threads "$threads" "$sim" >/dev/null
  fi
done
ref="$out/sim-1/ref.fa" bam1="$out/sim-1/reads.bam" bam2="$out/sim-2/reads.bam"
truth="$out/sim-1/truth.vcf.gz"
contig=$(cut -f1 "$ref.fai" | head -n 1)
len=$(cut -f2 "$ref.fai" | head -n 1)
half=$((len / 2))

# run NAME DRIVER-ARGS...: runs both drivers, outputs named NAME in old/ and new/.
status=0
run() {
  local name=$1; shift
  for side in old new; do
    local d=$old; [ $side = new ] && d=$new
    mkdir -p "$out/$side"
    (cd "$out/$side" && "$d" "$@" 2> "$name.log") || { echo "$name: $side driver failed" >&2; status=1; }
  done
}
body() {
  case "$1" in
    *.gz) gzip -dc "$1" ;;
    *) cat "$1" ;;
  esac | grep -v '^##\(fileDate\|[A-Za-z]*CommandLine\|source\)'
}
same() {
  local f
  for f in "$@"; do
    if [ ! -s "$out/old/$f" ] || [ ! -s "$out/new/$f" ]; then
      echo "MISSING: $f"
      status=1
    elif ! cmp -s <(body "$out/old/$f") <(body "$out/new/$f"); then
      echo "DIFFERS: $f ($(diff <(body "$out/old/$f") <(body "$out/new/$f") | grep -c '^[<>]') lines)"
      status=1
    else
      echo "same:    $f ($(body "$out/new/$f" | grep -vc '^#') records)"
    fi
  done
}

abs() { readlink -f "$1"; }
R=$(abs "$ref") B1=$(abs "$bam1") B2=$(abs "$bam2") T=$(abs "$truth")
run gt -t "$threads" -r "$R" -i "$B1" --algo Genotyper --var_type both gt.vcf.gz
run vz -t "$threads" -r "$R" -i "$B1" --algo Vorodazivu vz.vcf.gz
run vz-g1 -t "$threads" -r "$R" -i "$B1" --algo Vorodazivu --emit_mode gvcf s1.g.vcf.gz
run vz-g2 -t "$threads" -r "$R" -i "$B2" --algo Vorodazivu --emit_mode gvcf s2.g.vcf.gz
run gt-given -t "$threads" -r "$R" -i "$B1" --algo Genotyper --given "$T" gt-given.vcf.gz
run vz-given -t "$threads" -r "$R" -i "$B1" --algo Vorodazivu --given "$T" vz-given.vcf
for side in old new; do
  printf '%s\tS1\n%s\tS2\n' "$(abs "$out")/$side/group1.vcf.gz" "$(abs "$out")/$side/group2.vcf" \
    > "$out/$side/split.txt"
done
for side in old new; do
  d=$old; [ $side = new ] && d=$new
  (cd "$out/$side" && "$d" -t "$threads" -r "$R" --algo DEREdudid --split_by_sample split.txt \
     -v s1.g.vcf.gz -v s2.g.vcf.gz joint.vcf.gz 2> joint.log) || { echo "joint: $side failed" >&2; status=1; }
done
run vz-p1 -t "$threads" -r "$R" -i "$B1" --shard "$contig:1-$half" --algo Vorodazivu vz-p1.vcf.gz
run vz-p2 -t "$threads" -r "$R" -i "$B1" --shard "$contig:$((half + 1))-$len" --algo Vorodazivu vz-p2.vcf.gz
run vz-merge --algo Vorodazivu --merge vz-merge.vcf.gz vz-p1.vcf.gz vz-p2.vcf.gz
run dd-p1 -t "$threads" -r "$R" --shard "$contig:1-$half" --algo DEREdudid -v s1.g.vcf.gz -v s2.g.vcf.gz dd-p1.vcf.gz
run dd-p2 -t "$threads" -r "$R" --shard "$contig:$((half + 1))-$len" --algo DEREdudid -v s1.g.vcf.gz -v s2.g.vcf.gz dd-p2.vcf.gz
run dd-merge --algo DEREdudid --merge dd-merge.vcf.gz dd-p1.vcf.gz dd-p2.vcf.gz
same gt.vcf.gz vz.vcf.gz s1.g.vcf.gz s2.g.vcf.gz gt-given.vcf.gz vz-given.vcf joint.vcf.gz group1.vcf.gz group2.vcf \
  vz-merge.vcf.gz dd-merge.vcf.gz
exit $status
