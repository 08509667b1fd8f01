#!/usr/bin/env bash
# Sorts and indexes a few million shuffled VCF-like lines with VcfSorter and
# with sort | bgzip | tabix on the same input in one run, and prints both
# times and a check that both outputs answer the same tabix query.
#   bench/compare_vcf_sort.sh [build-dir] [lines] [threads]
set -euo pipefail
build=${1:-build}
lines=${2:-3000000}
threads=${3:-4}
tool="$build/bench/vcf_sort_compare"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$lines" "$work" <<'PY'
import random, sys
random.seed(11)
n, work = int(sys.argv[1]), sys.argv[2]
contigs = [("chr%d" % i, 250_000_000 - i * 5_000_000) for i in range(1, 23)]
with open(work + "/contigs.fai", "w") as f:
    for name, length in contigs:
        f.write("%s\t%d\t0\t60\t61\n" % (name, length))
weights = [c[1] for c in contigs]
rows = []
for i in range(n):
    name, length = random.choices(contigs, weights)[0]
    pos = random.randint(1, length)
    rows.append("%s\t%d\t.\t%s\t%s\t%d\tPASS\tDP=%d;AF=0.%d\n" % (
        name, pos, random.choice("ACGT"), random.choice("ACGT"), random.randint(1, 99),
        random.randint(1, 60), random.randint(1, 999)))
random.shuffle(rows)
with open(work + "/in.txt", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, length in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    f.writelines(rows)
PY
echo "input: $lines lines, $(du -h "$work/in.txt" | cut -f1)"

start=$(date +%s.%N)
{ grep '^#' "$work/in.txt"; grep -v '^#' "$work/in.txt" | LC_ALL=C sort -t "$(printf '\t')" -k1,1V -k2,2n -S 1G --parallel="$threads"; } |
  bgzip -@ "$threads" > "$work/ref.vcf.gz"
tabix -p vcf "$work/ref.vcf.gz"
end=$(date +%s.%N)
ref=$(awk -v a="$start" -v b="$end" "BEGIN { print b - a }")
printf 'sort|bgzip|tabix\t%d threads\t%.2f s\n' "$threads" "$ref"

ours=$("$tool" "$work/contigs.fai" "$work/in.txt" "$work/out.vcf.gz" "$threads")
echo "$ours"

q="chr7:1000000-3000000"
if [ "$(tabix "$work/out.vcf.gz" "$q" | LC_ALL=C sort | md5sum)" = "$(tabix "$work/ref.vcf.gz" "$q" | LC_ALL=C sort | md5sum)" ]; then
  echo "tabix $q: same records ($(tabix "$work/out.vcf.gz" "$q" | wc -l))"
else
  echo "tabix $q: outputs differ" >&2
  exit 1
fi
