#!/usr/bin/env bash
# Whole-file checks of ApplyVarCal on a call set, with a recal VCF and a
# tranches file made up for it (seeded scores for every record of the
# class, as a recalibration would write them):
#   bench/apply_varcal_invariants.sh [--var_type SNP|INDEL] [--seed S]
#       DRIVER REF.fa CALLS.vcf.gz OUT-DIR
# Checks that bcftools reads the output without a message and tabix
# queries it; that it has the input's records with every column but FILTER
# and INFO unchanged; that every record that overlaps no other record carries
# the VQSLOD that bcftools annotate copies from the recal file; and that
# -t 1, -t 8 and --traverse_param 20000/1000 write the same output.
# Prints one line per check and exits 1 when one fails.
set -euo pipefail
vartype=SNP seed=20261213
while [ $# -gt 0 ]; do
  case "$1" in
    --var_type) vartype=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    -*) echo "apply_varcal_invariants: unknown option $1" >&2; exit 1 ;;
    *) break ;;
  esac
done
[ $# -eq 4 ] || { echo "usage: apply_varcal_invariants.sh [--var_type T] [--seed S] DRIVER REF.fa CALLS.vcf.gz OUT-DIR" >&2; exit 1; }
driver=$1 ref=$2 calls=$3 out=$4
mkdir -p "$out"

# The recal VCF: one record per record of the class that passed its
# filters, END on the last REF base; and a tranches file of four levels.
python3 - "$calls" "$ref.fai" "$out" "$vartype" "$seed" <<'PY'
import gzip, random, sys
calls, fai, out, vartype, seed = sys.argv[1:]
rng = random.Random(seed)
want = {"SNP": 1, "INDEL": 2, "BOTH": 3}[vartype.upper()]

def types(ref, alt):
    t = 0
    for a in alt.split(","):
        if not a or a == ref:
            continue
        t |= 2 if len(a) != len(ref) else (1 if len(a) == 1 else 4)
    return t

lines = []
with gzip.open(calls, "rt") as f:
    for line in f:
        if line.startswith("#"):
            continue
        c = line.rstrip("\n").split("\t")
        t = types(c[3], c[4])
        if t == 0 or ((2 if t & 2 else 1) & want) == 0:
            continue
        if any(x not in ("", ".") and x.upper() != "PASS" for x in c[6].split(";")):
            continue
        pos = int(c[1])
        flags = ""
        if rng.random() < 0.3:
            flags += ";POSITIVE_TRAIN_SITE"
        elif rng.random() < 0.05:
            flags += ";NEGATIVE_TRAIN_SITE"
        lod = rng.uniform(-8, 6)
        culprit = rng.choice(["QD", "FS", "SOR", "MQ", "MQRankSum"])
        lines.append(f"{c[0]}\t{pos}\t.\tN\t<VQSR>\t.\t.\tEND={pos + len(c[3]) - 1}{flags};VQSLOD={lod:.4f};culprit={culprit}\n")
with open(f"{out}/recal.vcf", "w") as v:
    v.write("##fileformat=VCFv4.2\n")
    v.write('##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">\n')
    v.write('##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description="negative training">\n')
    v.write('##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description="positive training">\n')
    v.write('##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="Log odds ratio">\n')
    v.write('##INFO=<ID=culprit,Number=1,Type=String,Description="The worst annotation">\n')
    for row in open(fai):
        name, length = row.split("\t")[:2]
        v.write(f"##contig=<ID={name},length={length},assembly=hg19>\n")
    v.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    v.writelines(lines)
model = vartype.upper()
with open(f"{out}/recal.tranches", "w") as t:
    t.write("# Variant quality score tranches file\n# Version number 5\n")
    prev = 0.0
    for target, lod in ((90, 2.5), (99, 0.0), (99.9, -3.0), (100, -8.0)):
        t.write(f"{target:.2f},1,1,2.0000,2.0000,{lod:.4f},VQSRTranche{model}{prev:.2f}to{target:.2f},{model},10,9,0.9000\n")
        prev = target
print(f"apply_varcal_invariants: {len(lines)} recal records")
PY
bgzip -f "$out/recal.vcf"
tabix -f -p vcf "$out/recal.vcf.gz"

status=0
check() {  # name, then a command that must succeed
  local name=$1
  shift
  if "$@"; then echo "ok    $name"; else echo "FAIL  $name"; status=1; fi
}

run() {  # output name, then driver words
  local name=$1
  shift
  "$driver" "$@" -r "$ref" --algo ApplyVarCal -v "$calls" --var_type "$vartype" --recal "$out/recal.vcf.gz" \
    --tranches_file "$out/recal.tranches" --sensitivity 99 "$out/$name.vcf.gz" 2> "$out/$name.log" ||
    { echo "FAIL  the run $*:"; tail -3 "$out/$name.log"; exit 1; }
}
run t8 -t 8
run t1 -t 1
run tp -t 8 --traverse_param 20000/1000

same_output() { cmp -s <(bgzip -dc "$out/t8.vcf.gz") <(bgzip -dc "$out/$1.vcf.gz"); }
check "-t 1 writes what -t 8 writes" same_output t1
check "--traverse_param 20000/1000 writes what -t 8 writes" same_output tp

o=$out/t8.vcf.gz
reads_quietly() { bcftools view "$o" > /dev/null 2> "$out/view.err" && [ ! -s "$out/view.err" ]; }
check "bcftools view reads the output without a message" reads_quietly

regions=$(bcftools view -H "$calls" | awk 'NR % 97 == 1 { print $1 ":" $2 "-" $2 + 5000 }' | head -20)
region_counts() {
  local r
  for r in $regions; do
    [ "$(tabix "$o" "$r" | wc -l)" = "$(bcftools view -H -r "$r" "$calls" | wc -l)" ] || return 1
  done
}
check "tabix queries the output like the input" region_counts

n_in=$(bcftools view -H "$calls" | wc -l)
n_out=$(bcftools view -H "$o" | wc -l)
echo "      records: input $n_in, output $n_out"
check "the same number of records" [ "$n_in" = "$n_out" ]

columns() { bcftools view -H "$1" | cut -f1-6,9-; }
same_columns() { cmp -s <(columns "$calls") <(columns "$o"); }
check "every column but FILTER and INFO as in the input" same_columns

# bcftools pairs VCF annotation records by their alleles, which the recal
# records (N, <VQSR>) never share; it gets the scores by position instead.
bcftools query -f '%CHROM\t%POS\t%INFO/VQSLOD\n' "$out/recal.vcf.gz" | bgzip > "$out/recal.tab.gz"
tabix -f -s1 -b2 -e2 "$out/recal.tab.gz"
echo '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="score">' > "$out/vqslod.hdr"
bcftools annotate -a "$out/recal.tab.gz" -h "$out/vqslod.hdr" -c CHROM,POS,INFO/VQSLOD \
  -Oz -o "$out/annotated.vcf.gz" "$calls"
# bcftools annotates every record whose span holds a listed position, so
# only records that share no base with another record are compared.
scores() {
  bcftools query -f '%CHROM\t%POS\t%END\t%INFO/VQSLOD\n' "$1" | awk -F'\t' '
    { c[NR] = $1; p[NR] = $2; e[NR] = $3; v[NR] = $4 }
    END {
      reach = 0
      for (i = 1; i <= NR; i++) {
        if (c[i] != c[i - 1]) reach = 0
        alone = p[i] > reach && !(i < NR && c[i + 1] == c[i] && p[i + 1] <= e[i])
        if (alone) print c[i] "\t" p[i] "\t" v[i]
        if (e[i] > reach) reach = e[i]
      }
    }'
}
scores "$out/annotated.vcf.gz" > "$out/vqslod.bcftools"
scores "$o" > "$out/vqslod.ours"
scored=$(awk -F'\t' '$3 != "."' "$out/vqslod.ours" | wc -l)
echo "      records apart from all others: $(wc -l < "$out/vqslod.ours"), with a VQSLOD: $scored"
same_scores() { cmp -s "$out/vqslod.bcftools" "$out/vqslod.ours" && [ "$scored" -gt 0 ]; }
check "VQSLOD as bcftools annotate copies it, on records apart" same_scores
exit $status
