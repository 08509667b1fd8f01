#!/usr/bin/env bash
# CollectVCMetrics against bcftools stats -s - on the same call set.
# Makes a synthetic call set (three samples, GT:AD:DP:GQ:PL, SNPs, indels,
# multi-allelic records and MNPs, one record in ten filtered) on a
# synthetic reference, and a dbSNP-like file from part of it plus decoys;
# then times
#   driver -t 4 and -t 8 -r ref.fa --algo CollectVCMetrics -v calls.vcf.gz -d dbsnp.vcf.gz
#   bcftools stats -s - calls.vcf.gz
# and prints wall time and peak memory of each and the driver / bcftools
# wall ratios (target at -t 8: <= 0.5).
#   bench/compare_vcmetrics.sh [--records N] [--keep DIR] [build-dir]
# --records: data lines of the call set (1200000); --keep: make (or reuse)
# the data in DIR instead of a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
records=1200000 keep=
while [ $# -gt 0 ]; do
  case "$1" in
    --records) records=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -*) sed -n 2,14p "$0" >&2; exit 1 ;;
    *) break ;;
  esac
done
build=${1:-build}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
if [ -n "$keep" ]; then
  work=$keep
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

if [ ! -s "$work/calls.vcf.gz.tbi" ] || [ "$(cat "$work/records" 2>/dev/null)" != "$records" ]; then
  python3 - "$work" "$records" <<'EOF'
import random, sys
work, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261212)
step = 50                                   # mean distance between records
length = n * (step + 5) // 3 + 1000
contigs = ["b1", "b2", "b3"]
with open(work + "/ref.fa", "w") as f:
    for c in contigs:
        f.write(">%s\n" % c)
        line = "ACGTTGCAAC" * 6
        for _ in range(length // 60):
            f.write(line + "\n")
        f.write("A" * (length % 60) + "\n")

def gt():
    r = rng.random()
    return "0/0" if r < 0.35 else "0/1" if r < 0.7 else "1/1" if r < 0.9 else "./."

calls = open(work + "/calls.vcf", "w")
db = open(work + "/dbsnp.vcf", "w")
for out, samples in ((calls, ["S1", "S2", "S3"]), (db, [])):
    out.write("##fileformat=VCFv4.2\n")
    for c in contigs:
        out.write("##contig=<ID=%s,length=%d>\n" % (c, length))
    out.write('##FILTER=<ID=LowQual,Description="Low quality">\n')
    if samples:
        for key, typ in (("DP", "Integer"), ("FS", "Float"), ("MQ", "Integer"), ("QD", "Float"),
                         ("SOR", "Float")):
            out.write('##INFO=<ID=%s,Number=1,Type=%s,Description="%s">\n' % (key, typ, key))
        for key, num, typ in (("GT", "1", "String"), ("AD", "R", "Integer"), ("DP", "1", "Integer"),
                              ("GQ", "1", "Integer"), ("PL", "G", "Integer")):
            out.write('##FORMAT=<ID=%s,Number=%s,Type=%s,Description="%s">\n' % (key, num, typ, key))
    out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
    out.write("".join("\t" + s for s in (["FORMAT"] + samples if samples else [])) + "\n")
bases = "ACGT"
per = n // 3
for c in contigs:
    pos = 100
    for i in range(per if c != contigs[-1] else n - 2 * per):
        pos += rng.randint(1, 2 * step - 1)
        r = rng.random()
        ref = rng.choice(bases)
        if r < 0.78:
            alt = rng.choice([b for b in bases if b != ref])
        elif r < 0.86:
            alt = ref + "".join(rng.choice(bases) for _ in range(rng.randint(1, 6)))
        elif r < 0.94:
            ref = ref + "".join(rng.choice(bases) for _ in range(rng.randint(1, 6)))
            alt = ref[0]
        elif r < 0.98:
            alt = ",".join(rng.sample([b for b in bases if b != ref], 2))
        else:
            ref = ref + rng.choice(bases)
            alt = "".join(rng.choice(bases) for _ in range(2))
        flt = "LowQual" if rng.random() < 0.1 else "PASS"
        alts = alt.count(",") + 1
        cols = []
        for _ in range(3):
            g = gt()
            if g == "./.":
                cols.append("./.:.:.:.:.")
            else:
                d = rng.randint(5, 40)
                a = 0 if g == "0/0" else d if g == "1/1" else rng.randint(1, d)
                ad = [d - a, a] + [0] * (alts - 1)
                pl = [rng.randint(0, 900) for _ in range((alts + 1) * (alts + 2) // 2)]
                cols.append("%s:%s:%d:%d:%s" % (g, ",".join(map(str, ad)), d, rng.randint(10, 99),
                                                ",".join(map(str, pl))))
        if all(x.startswith("0/0") for x in cols):
            cols[0] = "0/1" + cols[0][3:]
        info = "DP=%d;FS=%.3f;MQ=60;QD=%.2f;SOR=%.3f" % (
            rng.randint(15, 120), rng.random() * 10, rng.random() * 30, rng.random() * 3)
        calls.write("%s\t%d\t.\t%s\t%s\t%.2f\t%s\t%s\tGT:AD:DP:GQ:PL\t%s\n" % (
            c, pos, ref, alt, rng.random() * 1000, flt, info, "\t".join(cols)))
        if rng.random() < 0.4:
            db.write("%s\t%d\trs%d\t%s\t%s\t.\t.\t.\n" % (c, pos, i, ref, alt.split(",")[0]))
        elif rng.random() < 0.05:
            db.write("%s\t%d\trs%d\t%s\t%s\t.\t.\t.\n" % (c, pos, i, ref, ref + "T"))
        pos += len(ref)
calls.close()
db.close()
EOF
  bgzip -f -@ 4 "$work/calls.vcf" && tabix -f -p vcf "$work/calls.vcf.gz"
  bgzip -f -@ 4 "$work/dbsnp.vcf" && tabix -f -p vcf "$work/dbsnp.vcf.gz"
  samtools faidx "$work/ref.fa"
  echo "$records" > "$work/records"
fi

# "seconds kilobytes" of one shell command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" sh -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; return 1; }
  cat "$work/time"
}
vcm() {
  echo "$driver -t $1 -r $work/ref.fa --algo CollectVCMetrics -v $work/calls.vcf.gz \
 -d $work/dbsnp.vcf.gz $work/vcm$1"
}
read -r t4_s t4_m < <(measure "$(vcm 4)")
read -r t8_s t8_m < <(measure "$(vcm 8)")
read -r bs_s bs_m < <(measure "bcftools stats -s - $work/calls.vcf.gz > $work/stats.txt")
cmp -s "$work/vcm4.variant_calling_detail_metrics" "$work/vcm8.variant_calling_detail_metrics" ||
  { echo "the -t 4 and -t 8 tables differ" >&2; exit 1; }
lines=$(zcat "$work/calls.vcf.gz" | grep -vc '^#')
echo "call set: $lines records, 3 samples, $(du -k "$work/calls.vcf.gz" | cut -f1) kB compressed"
printf '%-32s %8s %10s\n' run wall_s peak_kb
printf '%-32s %8s %10s\n' "CollectVCMetrics -t 4" "$t4_s" "$t4_m" "CollectVCMetrics -t 8" "$t8_s" \
  "$t8_m" "bcftools stats -s -" "$bs_s" "$bs_m"
awk -v a="$t4_s" -v b="$t8_s" -v s="$bs_s" 'BEGIN {
  if (s <= 0) s = 0.001
  printf "wall / bcftools: -t 4 %.2fx   -t 8 %.2fx   (target at -t 8 <= 0.5x)\n", a / s, b / s }'
