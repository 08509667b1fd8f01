#!/usr/bin/env bash
# VariantEvaluator beside bcftools on one pair of large call sets:
#   driver -t 8 -r ref.fa --algo VariantEvaluator --eval calls.vcf.gz \
#       --name truth --comp truth.vcf.gz report.txt
# against the pair `bcftools isec -c both -p dir truth calls` and
# `bcftools stats -s - calls` run one after the other (the overlap and the
# per-sample counts the report holds). Prints wall time (best of three),
# peak memory and the time ratio ours / bcftools pair, and checks that the
# report's overlap agrees with isec.
#   bench/compare_evaluator.sh [build-dir] [records]
# The pair is generated (seeded) under $TMPDIR: a truth set of `records`
# SNPs and indels (default 1200000) on 24 contigs, and calls that keep 90%
# of them (a tenth of the kept SNPs with another ALT), move a few one base
# on and add 8% of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
records=${2:-1200000}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

python3 - "$records" "$work" <<'PY'
import random, sys
random.seed(49)
n, work = int(sys.argv[1]), sys.argv[2]
contigs = 24
per = n // contigs + 1
length = per * 60 + 1000
with open(work + "/ref.fa", "w") as fa, open(work + "/ref.fa.fai", "w") as fai:
    offset = 0
    line = "N" * 60 + "\n"
    for c in range(contigs):
        name = "chr%d" % (c + 1)
        header = ">%s\n" % name
        offset += len(header)
        fai.write("%s\t%d\t%d\t60\t61\n" % (name, length, offset))
        fa.write(header)
        full, rest = divmod(length, 60)
        fa.write(line * full + ("N" * rest + "\n" if rest else ""))
        offset += full * 61 + (rest + 1 if rest else 0)
head = "##fileformat=VCFv4.2\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n" + "".join(
    "##contig=<ID=chr%d,length=%d>\n" % (c + 1, length) for c in range(contigs)) + \
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
bases = "ACGT"
def site(rng):
    ref = rng.choice(bases)
    kind = rng.random()
    if kind < 0.85:
        alt = rng.choice([b for b in bases if b != ref])
    elif kind < 0.93:
        alt = ref + "".join(rng.choice(bases) for _ in range(rng.randint(1, 12)))
    else:
        alt, ref = ref, ref + "".join(rng.choice(bases) for _ in range(rng.randint(1, 12)))
    return ref, alt
with open(work + "/truth.vcf", "w") as t, open(work + "/calls.vcf", "w") as e:
    t.write(head)
    e.write(head)
    for c in range(contigs):
        pos = 100
        for _ in range(per):
            pos += random.randint(20, 60)
            ref, alt = site(random)
            gt = random.choice(["0/1", "0/1", "1/1"])
            t.write("chr%d\t%d\t.\t%s\t%s\t50\tPASS\tDP=30\tGT\t%s\n" % (c + 1, pos, ref, alt, gt))
            r = random.random()
            if r < 0.10:
                continue
            p, a = pos, alt
            if r < 0.12:
                p = pos + 1
            elif r < 0.20 and len(ref) == 1 and len(alt) == 1:
                a = random.choice([b for b in bases if b not in (ref, alt)])
            e.write("chr%d\t%d\t.\t%s\t%s\t40\tPASS\tDP=25\tGT\t%s\n" % (c + 1, p, ref, a, gt))
            if random.random() < 0.08:
                ref2, alt2 = site(random)
                e.write("chr%d\t%d\t.\t%s\t%s\t30\tPASS\tDP=20\tGT\t0/1\n" % (c + 1, pos + 10, ref2, alt2))
PY
for f in truth calls; do bgzip -@ 4 -f "$work/$f.vcf" && tabix -p vcf "$work/$f.vcf.gz"; done
echo "truth: $(zcat "$work/truth.vcf.gz" | grep -vc '^#') records, calls: $(zcat "$work/calls.vcf.gz" | grep -vc '^#') records"

# "seconds kilobytes" of one command (a shell line).
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" bash -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}
best() {
  local b="" line
  for _ in 1 2 3; do
    line=$(measure "$1")
    if [ -z "$b" ] || awk -v a="${line% *}" -v c="${b% *}" 'BEGIN { exit !(a < c) }'; then b=$line; fi
  done
  echo "$b"
}

ours=$(best "'$driver' -t 8 -r '$work/ref.fa' --algo VariantEvaluator --eval '$work/calls.vcf.gz' \
  --name truth --comp '$work/truth.vcf.gz' '$work/report.txt'")
isec=$(best "rm -rf '$work/isec' && bcftools isec -c both -p '$work/isec' '$work/truth.vcf.gz' '$work/calls.vcf.gz'")
stats=$(best "bcftools stats -s - '$work/calls.vcf.gz' > '$work/stats.txt'")
pair=$(awk -v a="${isec% *}" -v b="${stats% *}" 'BEGIN { print a + b }')
pairRss=$(( ${isec#* } > ${stats#* } ? ${isec#* } : ${stats#* } ))
printf '%-34s %8s s %8d MB\n' "VariantEvaluator -t 8" "${ours% *}" $(( ${ours#* } / 1024 ))
printf '%-34s %8s s %8d MB\n' "bcftools isec -c both" "${isec% *}" $(( ${isec#* } / 1024 ))
printf '%-34s %8s s %8d MB\n' "bcftools stats -s -" "${stats% *}" $(( ${stats#* } / 1024 ))
printf '%-34s %8s s %8d MB\n' "bcftools pair" "$pair" $(( pairRss / 1024 ))
awk -v a="${ours% *}" -v b="$pair" 'BEGIN { printf "wall ratio ours / bcftools pair: %.2fx (target <= 0.5x)\n", a / b }'

shared=$(grep -vc '^#' "$work/isec/0003.vcf" || true)
atComp=$(awk -F '\t' '$1 == "CompOverlap" && $5 == "all" { print $8 }' "$work/report.txt")
echo "eval records at a comp record: ours $atComp, isec -c both $shared"
[ "$atComp" = "$shared" ] || { echo "compare_evaluator: the overlap differs from isec" >&2; exit 1; }
