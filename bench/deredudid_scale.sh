#!/usr/bin/env bash
# Joint genotyping at cohort sizes: sites per second and peak memory of
# DEREdudid over 3, 30 and 300 single-sample GVCFs of 1 Mb each (copies of
# one generated GVCF with renamed samples) at 1 and 8 threads, and the time
# of the init stage (opening inputs, merging headers) at 1000 inputs.
# Shards of 50 kb, so that eight threads have twenty shards to share.
# Each run is pinned with taskset to the cores of $DEREDUDID_BENCH_CPUS
# (default 0-7): every thread count gets the same core set. The machine may
# be shared: each line carries the 1-minute load average at the run's start
# and the run's user+system CPU seconds, so that a slow wall time on a busy
# machine can be told from a slow program.
#   bench/deredudid_scale.sh [build-dir] [sizes] [threads] [merge-inputs]
# e.g. bench/deredudid_scale.sh build "3 30 300" "1 8" 1000
# The generated GVCF is sparse (one line per ~130 bases). To scale a real
# caller GVCF instead (one sample; about one line per 5 bases from
# Vorodazivu), give it and its reference:
#   DEREDUDID_BENCH_GVCF=S1.g.vcf.gz DEREDUDID_BENCH_REF=ref.fa bench/deredudid_scale.sh ...
# (bench/deredudid_accuracy.sh leaves such files in its output directory).
set -euo pipefail
build=${1:-build}
sizes=${2:-"3 30 300"}
threads=${3:-"1 8"}
mergeInputs=${4:-1000}
cpus=${DEREDUDID_BENCH_CPUS:-0-7}
driver="$build/src/driver"
[ -x "$driver" ] || driver="$build/driver"
work=${DEREDUDID_BENCH_DIR:-$(mktemp -d)}
[ -n "${DEREDUDID_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

if [ -n "${DEREDUDID_BENCH_GVCF:-}" ]; then
  cp "${DEREDUDID_BENCH_REF:?DEREDUDID_BENCH_REF must name the reference of the GVCF}" "$work/ref.fa"
  bgzip -dc "$DEREDUDID_BENCH_GVCF" > "$work/base.g.vcf"
  echo "one GVCF: $(grep -vc '^#' "$work/base.g.vcf") lines from $DEREDUDID_BENCH_GVCF"
else
python3 - "$work" <<'PY'
import random, sys
random.seed(3)
work = sys.argv[1]
L = 1_000_000
seq = "".join(random.choice("ACGT") for _ in range(L))
with open(work + "/ref.fa", "w") as f:
    f.write(">b1\n")
    for i in range(0, L, 60):
        f.write(seq[i:i + 60] + "\n")
head = ["##fileformat=VCFv4.2",
        '##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">',
        '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
        '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">',
        '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">',
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
        '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP">',
        '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Likelihoods">',
        "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)",
        "##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)",
        '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">',
        '##INFO=<ID=END,Number=1,Type=Integer,Description="End">',
        '##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">',
        "##contig=<ID=b1,length=%d>" % L,
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE"]
out = [l + "\n" for l in head]
pos, variants = 1, 0
while pos <= L:
    if random.random() < 0.25 and pos + 4 < L:
        kind = random.random()
        if kind < 0.15:
            ref, alt = seq[pos - 1:pos + 2], seq[pos - 1]
        elif kind < 0.25:
            ref, alt = seq[pos - 1], seq[pos - 1] + "TG"
        else:
            ref = seq[pos - 1]
            alt = random.choice([b for b in "ACGT" if b != ref])
        gt, pl, ad = random.choice([("0/1", "300,0,400,303,403,700", "10,9,0"),
                                    ("1/1", "600,90,0,603,93,700", "0,19,0")])
        out.append("b1\t%d\t.\t%s\t%s,<NON_REF>\t50\t.\tDP=19;MQ=60.00\tGT:AD:DP:GQ:PL\t%s:%s:19:90:%s\n"
                   % (pos, ref, alt, gt, ad, pl))
        pos += len(ref)
        variants += 1
    end = min(L, pos + random.randint(20, 300))
    gq = random.choice([10, 30, 60, 99])
    out.append("b1\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:20:%d:18:0,%d,900\n"
               % (pos, seq[pos - 1], end, gq, gq))
    pos = end + 1
with open(work + "/base.g.vcf", "w") as f:
    f.writelines(out)
print("one GVCF: %d lines, %d variant records" % (len(out) - len(head), variants))
PY
fi
samtools faidx "$work/ref.fa"

# Copies with renamed samples: only the #CHROM line differs, so the body is
# compressed once and each copy is its own header block (without the
# end-of-file marker, 28 bytes) followed by that body.
make_inputs() {
  local n=$1 dir=$2
  mkdir -p "$dir"
  grep -v '^#CHROM' "$work/base.g.vcf" | grep '^#' > "$work/h.txt"
  grep -v '^#' "$work/base.g.vcf" | bgzip -c > "$work/body.gz"
  for i in $(seq 1 "$n"); do
    f="$dir/s$i.g.vcf.gz"
    { cat "$work/h.txt"; printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS%d\n' "$i"; } \
      | bgzip -c | head -c -28 > "$f"
    cat "$work/body.gz" >> "$f"
    tabix -f -p vcf "$f"
    echo "$f"
  done > "$dir/list.txt"
}

run() {
  local t=$1 list=$2 out=$3 extra=$4
  cut -d' ' -f1 /proc/loadavg > "$work/load.txt"
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" taskset -c "$cpus" \
    "$driver" -t "$t" -r "$work/ref.fa" --traverse_param 50000/1000 $extra --algo DEREdudid "$out" - < "$list" \
    > /dev/null 2> "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
  echo "$(cat "$work/time.txt") $(cat "$work/load.txt")"
}

printf '%-7s %-8s %-10s %-9s %-12s %-10s %-9s %-6s\n' inputs threads sites wall_s sites_per_s peak_MB cpu_s load
for n in $sizes; do
  [ -s "$work/in$n/list.txt" ] || make_inputs "$n" "$work/in$n"
  for t in $threads; do
    read -r wall kb user sys load < <(run "$t" "$work/in$n/list.txt" "$work/out.vcf.gz" "")
    sites=$(bgzip -dc "$work/out.vcf.gz" | grep -vc '^#')
    printf '%-7s %-8s %-10s %-9s %-12.0f %-10.0f %-9.2f %-6s\n' "$n" "$t" "$sites" "$wall" \
      "$(echo "$sites / $wall" | bc -l)" "$(echo "$kb / 1024" | bc -l)" \
      "$(echo "$user + $sys" | bc -l)" "$load"
  done
  [ -n "${DEREDUDID_BENCH_DIR:-}" ] || rm -rf "$work/in$n"
done

if [ "$mergeInputs" -gt 0 ]; then
  [ -s "$work/many/list.txt" ] || make_inputs "$mergeInputs" "$work/many"
  firstContig=$(head -1 "$work/ref.fa.fai" | cut -f1)
  for t in $threads; do
    # A 1 kb interval: the run is mostly the init stage (open and merge
    # headers), whose own wall time is the "init" line of the profile
    # report; the rest is each walker's engine opening its reader copies.
    read -r wall kb user sys load < <(run "$t" "$work/many/list.txt" "$work/many.vcf.gz" "--interval $firstContig:1-1000")
    init=$(awk '$1 == "init:" { print $(NF - 1) }' "$work/err.txt")
    printf 'header merge of %s inputs at -t %s: init stage %s s; whole run %s s wall, peak %.0f MB, cpu %.2f s, load %s\n' \
      "$mergeInputs" "$t" "$init" "$wall" "$(echo "$kb / 1024" | bc -l)" "$(echo "$user + $sys" | bc -l)" "$load"
  done
fi
