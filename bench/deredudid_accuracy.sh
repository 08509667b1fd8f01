#!/usr/bin/env bash
# Joint genotyping against single-sample calling on three simulated samples.
# The samples share one seeded reference and carry different variants
# (scripts/simulate-reads --ref-seed); each is aligned with bwa and called
# by Vorodazivu twice: as a VCF (the single-sample result) and as a GVCF.
# DEREdudid genotypes the three GVCFs together. Per sample, genotype F1 of
# both results against that sample's truth: a call is a true positive when
# its normalised alleles and its unphased genotype match a truth record.
# PASS when every sample's joint F1 >= its single F1 - 0.005.
#   bench/deredudid_accuracy.sh [--ref-size N] [--coverage X] [--seed S]
#       [--threads T] [out-dir]
# Exits 1 on FAIL. Needs a built driver (build/src/driver, or $KORV_DRIVER).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=dj-accuracy size=1000000 cov=30 seed=20260412 threads=3 tolerance=0.005
while [ $# -gt 0 ]; do
  case "$1" in
    --ref-size) size=$2; shift 2 ;;
    --coverage) cov=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    -*) echo "deredudid_accuracy: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
driver=${KORV_DRIVER:-$here/build/src/driver}
[ -x "$driver" ] || { echo "deredudid_accuracy: no driver at $driver" >&2; exit 1; }
mkdir -p "$out"
samples="S1 S2 S3"

# One simulation per sample; the reference seed is shared, the variant seed
# differs. A simulation is reused when its parameters are unchanged.
k=0
for s in $samples; do
  k=$((k + 1))
  sim="$out/sim$s"
  params="$size $cov $seed $k"
  if [ ! -s "$sim/reads.bam" ] || [ "$(cat "$sim/params" 2>/dev/null)" != "$params" ]; then
    "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --ref-seed "$seed" \
      --seed $((seed + 1000 * k)) --sample "$s" --threads "$threads" "$sim" >/dev/null
    echo "$params" > "$sim/params"
  fi
done
ref="$out/simS1/ref.fa"
for s in $samples; do
  cmp -s "$ref" "$out/sim$s/ref.fa" || { echo "deredudid_accuracy: references differ" >&2; exit 1; }
done

elapsed() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }
gvcfs=()
for s in $samples; do
  sim="$out/sim$s"
  t0=$(date +%s.%N)
  "$driver" -t "$threads" -r "$ref" -i "$sim/reads.bam" --algo Vorodazivu "$out/single$s.vcf.gz" \
    2> "$out/single$s.log"
  t1=$(date +%s.%N)
  "$driver" -t "$threads" -r "$ref" -i "$sim/reads.bam" --algo Vorodazivu --emit_mode gvcf \
    "$out/$s.g.vcf.gz" 2> "$out/gvcf$s.log"
  echo "$s: Vorodazivu vcf $(elapsed "$t0") s, gvcf $(elapsed "$t1") s" >&2
  gvcfs+=("$out/$s.g.vcf.gz")
done
t0=$(date +%s.%N)
"$driver" -t "$threads" -r "$ref" --algo DEREdudid "$out/joint.vcf.gz" "${gvcfs[@]}" 2> "$out/joint.log"
echo "DEREdudid on ${#gvcfs[@]} GVCFs: $(elapsed "$t0") s" >&2

# Genotype F1 of one sample's calls against its truth. Both sides are
# split into biallelic records and left-aligned; calls whose genotype has
# no ALT allele do not count.
score() {  # truth calls sample
  python3 - "$ref" "$1" "$2" "$3" <<'PY'
import subprocess, sys
ref, truth, calls, sample = sys.argv[1:5]

def load(path, sample):
    view = subprocess.run(["bcftools", "view", "-s", sample, "-Ou", path],
                          check=True, capture_output=True).stdout
    text = subprocess.run(["bcftools", "norm", "-f", ref, "-m", "-any", "-Ov", "-"],
                          input=view, check=True, capture_output=True).stdout.decode()
    recs = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        alt = f[4]
        if alt in (".", "*") or alt.startswith("<"):
            continue
        gt = f[9].split(":")[0].replace("|", "/") if len(f) > 9 else "."
        alleles = sorted(a for a in gt.split("/") if a not in (".", ""))
        if not alleles or all(a == "0" for a in alleles):
            continue
        recs[(f[0], int(f[1]), f[3], alt)] = "/".join(alleles)
    return recs

t = load(truth, sample)
c = load(calls, sample)
tp = sum(1 for k, g in c.items() if t.get(k) == g)
p = tp / len(c) if c else 0.0
r = tp / len(t) if t else 0.0
f1 = 2 * p * r / (p + r) if p + r else 0.0
print(f"{len(t)} {len(c)} {tp} {f1:.4f}")
PY
}

status=0
printf '%-7s %-7s %-22s %-22s %-7s\n' sample truth "single calls/TP/F1" "joint calls/TP/F1" result
for s in $samples; do
  truth="$out/sim$s/truth.vcf.gz"
  read -r nt sc stp sf1 < <(score "$truth" "$out/single$s.vcf.gz" "$s")
  read -r _ jc jtp jf1 < <(score "$truth" "$out/joint.vcf.gz" "$s")
  if awk -v j="$jf1" -v s="$sf1" -v d="$tolerance" 'BEGIN { exit !(j >= s - d) }'; then
    result=PASS
  else
    result=FAIL
    status=1
  fi
  printf '%-7s %-7s %-22s %-22s %-7s\n' "$s" "$nt" "$sc/$stp/$sf1" "$jc/$jtp/$jf1" "$result"
done
[ $status -eq 0 ] && echo "PASS: joint F1 >= single F1 - $tolerance for every sample" \
  || echo "FAIL: joint F1 below single F1 - $tolerance for some sample"
exit $status
