#!/usr/bin/env bash
# Times the structural-variant caller's harness (load + frame) on evidence
# files: the given ones (a TNsv run's data, mate and BAM, with their
# reference), or synthetic ones made here with N data lines spread over
# three 2 Mb contigs. Prints wall time and peak RSS without a pool and on a
# 4-thread pool, and checks that both outputs are byte-identical.
#
#   bench/sv_call_bench.sh [BUILD_DIR] [N]
#   bench/sv_call_bench.sh BUILD_DIR --evidence REF.fa DATA.vcf.gz MATE.vcf.gz EV.bam
#
# BUILD_DIR holds tests/sv_call (default: build). Needs samtools, bgzip,
# tabix and GNU time.
set -euo pipefail
build=${1:-build}
harness=$build/tests/sv_call
[ -x "$harness" ] || { echo "no $harness (build the tests first)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/sv_call_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ "${2:-}" = --evidence ]; then
  ref=$3 data=$4 mate=$5 bam=$6
else
  n=${2:-2000000}
  ref=$work/ref.fa data=$work/ev.data.vcf.gz mate=$work/ev.mat.vcf.gz bam=$work/ev.bam
  /usr/bin/python3 - "$work" "$n" <<'PY'
import random, sys
work, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(17)
names, length = ["sv1", "sv2", "sv3"], 2000000
pool = "".join(rng.choice("ACGT") for _ in range(1 << 20))
def bases(k):
    at = rng.randrange(len(pool) - k)
    return pool[at:at + k]
with open(f"{work}/ref.fa", "w") as fa:
    for name in names:
        fa.write(f">{name}\n")
        seq = bases(length // 2) + bases(length - length // 2)
        for i in range(0, length, 60):
            fa.write(seq[i:i + 60] + "\n")
head = "##fileformat=VCFv4.1\n" + "".join(f"##contig=<ID={c},length={length}>\n" for c in names) + \
       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
with open(f"{work}/ev.data.vcf", "w") as out:
    out.write(head)
    per = n // len(names)
    for name in names:
        for pos in sorted(rng.sample(range(1, length), per)):
            rct = rng.randint(1, 12)
            ref = bases(rng.randint(40, 120))
            alt = bases(rng.randint(10, 100))
            out.write(f"{name}\t{pos}\t*\t*\t*\t*\t*\tend={pos + 1};rct={rct};type={rng.choice('LR')};"
                      f"ref={ref};alt={alt};tmapq={rct * rng.randint(3, 60)};rd={rct + rng.randint(0, 40)}\n")
with open(f"{work}/ev.mat.vcf", "w") as out:
    out.write(head)
with open(f"{work}/ev.sam", "w") as out:
    out.write("@HD\tVN:1.5\tSO:coordinate\n" + "".join(f"@SQ\tSN:{c}\tLN:{length}\n" for c in names) +
              "@RG\tID:t\tSM:TUMOR\n")
PY
  samtools faidx "$ref"
  for f in ev.data ev.mat; do bgzip -f "$work/$f.vcf"; tabix -p vcf "$work/$f.vcf.gz"; done
  samtools view -b -o "$bam" "$work/ev.sam"
  samtools index "$bam"
fi

run() {
  local threads=$1 out=$2
  /usr/bin/time -f "%e %M" -o "$work/time" "$harness" -r "$ref" --data "$data" --mate "$mate" --bam "$bam" \
    --tumor TUMOR --normal NORMAL --debug -t "$threads" --temp_dir "$work" "$out" 2> "$work/log.$threads"
  read -r wall rss < "$work/time"
  local records
  records=$(grep -a -o 'Read [0-9]* records' "$work/log.$threads" | head -1)
  printf "threads %d: wall %6.2f s  peak RSS %7.1f MB  (%s)\n" "$threads" "$wall" "$(echo "$rss / 1024" | bc -l)" "$records"
}
run 0 "$work/out0.vcf.gz"
run 4 "$work/out4.vcf.gz"
if cmp -s "$work/out0.vcf.gz" "$work/out4.vcf.gz"; then echo "outputs identical"; else echo "outputs DIFFER"; exit 1; fi
