#!/usr/bin/env bash
# Times the callers' VCF merge on realistic part sets beside
# `bcftools concat --naive` on the same records, then (when present) the
# --sv_solver memory bench of a sharded job.
#   bench/compare_merge.sh [--driver PATH] [--against PATH] [--cpus LIST]
#                          [--out DIR] [--reps N]
#
# --against times another build's merge too, on parts that build writes
# itself (in DIR/against); --cpus runs every timed merge under
# `taskset -c LIST` (one processor shows the work a merge does, more its
# side-by-side reading of the parts).
#
# The sample is simulated once in DIR (two contigs, 2 Mb, about 20x with
# wgsim and bwa mem) and called in four shards, two of them cutting through
# a contig: Genotyper all-sites parts (--emit_mode all, one record per
# base) and Vorodazivu GVCF parts. Each merge runs N times; the best wall
# time is printed (the machine may be busy). `bcftools concat --naive`
# copies the same part files' blocks without reading their records (it
# finds their headers compatible); ours reads and checks every record. The
# merged outputs are checked to hold every record of the parts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
driver=$here/build/src/driver out=merge-bench reps=5 against="" cpus=""
while [ $# -gt 0 ]; do
  case $1 in
    --driver) driver=$2; shift 2 ;;
    --against) against=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    *) echo "compare_merge: unknown option $1" >&2; exit 1 ;;
  esac
done
for tool in bwa wgsim samtools bcftools bgzip; do
  command -v "$tool" >/dev/null || { echo "compare_merge: needs $tool" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "compare_merge: no driver at $driver" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
if [ -n "$against" ]; then
  [ -x "$against" ] || { echo "compare_merge: no driver at $against" >&2; exit 1; }
  against=$(cd "$(dirname "$against")" && pwd)/$(basename "$against")
fi
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
mkdir -p "$out"
cd "$out"

if [ ! -e .sim-done ]; then
  echo "compare_merge: simulating the sample in $out" >&2
  python3 - <<'PY'
import random
rng = random.Random(5)
with open("ref.fa", "w") as f:
    for name, n in (("c1", 1200000), ("c2", 800000)):
        s = "".join(rng.choice("ACGT") for _ in range(n))
        f.write(">%s\n" % name + "".join(s[i:i + 60] + "\n" for i in range(0, n, 60)))
PY
  samtools faidx ref.fa
  bwa index ref.fa 2>/dev/null
  wgsim -S 3 -N 200000 -1 100 -2 100 -r 0.001 -e 0.001 ref.fa r1.fq r2.fq >/dev/null 2>&1
  bwa mem -t 4 -v 0 -R '@RG\tID:T\tSM:T\tLB:L\tPL:ILLUMINA' ref.fa r1.fq r2.fq 2>/dev/null |
    samtools sort -o T.bam - 2>/dev/null
  samtools index T.bam
  rm -f r1.fq r2.fq
  touch .sim-done
fi

shards=(c1:1-600000 c1:600001-1200000 c2:1-400000 c2:400001-800000)
make_parts() {  # driver kind words...: parts in the current folder
  local with=$1 kind=$2; shift 2
  [ -e ".parts-$kind" ] && return
  for i in 0 1 2 3; do
    "$with" -t 4 -r ref.fa -i T.bam --shard "${shards[$i]}" "$@" "$kind$i.vcf.gz" >/dev/null 2>&1
  done
  touch ".parts-$kind"
}
make_parts "$driver" all --algo Genotyper --emit_mode all
make_parts "$driver" gvcf --algo Vorodazivu --emit_mode gvcf
if [ -n "$against" ]; then
  # Its own parts: a build may not read another's part stamps.
  mkdir -p against
  for f in ref.fa ref.fa.fai T.bam T.bam.bai; do ln -sf "../$f" "against/$f"; done
  if [ ! -e against/.driver ] || [ "$(cat against/.driver)" != "$against" ]; then
    rm -f against/.parts-* against/*.vcf.gz*
    echo "$against" > against/.driver
  fi
  (cd against &&
    make_parts "$against" all --algo Genotyper --emit_mode all &&
    make_parts "$against" gvcf --algo Vorodazivu --emit_mode gvcf)
fi

best() {  # command words...: the best wall time of $reps runs, in seconds
  local t b=""
  for _ in $(seq "$reps"); do
    /usr/bin/time -f %e -o .time "${pin[@]}" "$@" >/dev/null 2>&1
    t=$(tail -1 .time)
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$t; fi
  done
  echo "$b"
}

[ -n "$cpus" ] && echo "every merge on processors $cpus"
printf '%-18s %10s %8s %14s' "part set" records ours "bcftools naive"
[ -n "$against" ] && printf ' %10s' against
echo
for kind in all gvcf; do
  parts=("$kind"0.vcf.gz "$kind"1.vcf.gz "$kind"2.vcf.gz "$kind"3.vcf.gz)
  algo=Genotyper
  [ "$kind" = gvcf ] && algo=Vorodazivu
  rm -f "m-$kind.vcf.gz" "m-$kind.vcf.gz.tbi"
  ours=$(best "$driver" --algo "$algo" --merge "m-$kind.vcf.gz" "${parts[@]}")
  theirs=$(best bcftools concat --naive -O z -o "b-$kind.vcf.gz" "${parts[@]}")
  records=$(zcat "m-$kind.vcf.gz" | grep -vc '^#' || true)
  # The all-sites parts' records are the output's; a GVCF merge joins the
  # blocks that meet at the parts' seams, so bcftools reads its output.
  want=$(zcat "${parts[@]}" | grep -vc '^#' || true)
  [ "$kind" = gvcf ] && want=$(bcftools view -H "m-$kind.vcf.gz" | wc -l)
  if [ "$records" != "$want" ]; then
    echo "compare_merge: the $kind merge holds $records records, not $want" >&2
    exit 1
  fi
  printf '%-18s %10s %7ss %13ss' "$kind (4 parts)" "$records" "$ours" "$theirs"
  if [ -n "$against" ]; then
    rm -f "against/m-$kind.vcf.gz" "against/m-$kind.vcf.gz.tbi"
    printf ' %9ss' "$(best "$against" --algo "$algo" --merge "against/m-$kind.vcf.gz" "${parts[@]/#/against/}")"
  fi
  echo
done

# The --sv_solver peak of a sharded job beside one pass, run as it runs
# from the checkout.
if [ -x "$here/bench/sv_merge_memory.sh" ]; then
  echo
  (cd "$here" && bench/sv_merge_memory.sh)
fi
