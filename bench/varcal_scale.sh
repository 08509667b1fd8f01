#!/usr/bin/env bash
# VarCal's done stage (normalisation, both models, scores, outputs) at scale:
# for synthetic two-cluster call sets of 10^5, 5*10^5 and 2*10^6 records
# (tests/data/varcal/make_recal_fixture.py) and -t 1, 4 and 8, prints the
# done stage's wall time (its profile line), the run's wall time and peak
# RSS, and checks that the recal VCF and tranches file are the same bytes at
# every thread count.
#   bench/varcal_scale.sh [--driver PATH] [--sizes "N ..."] [--threads "T ..."] OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
driver=$here/build/src/driver sizes="100000 500000 2000000" threadsList="1 4 8"
while [ $# -gt 0 ]; do
  case "$1" in
    --driver) driver=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --threads) threadsList=$2; shift 2 ;;
    -*) echo "varcal_scale: unknown option $1" >&2; exit 1 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: bench/varcal_scale.sh [--driver PATH] [--sizes \"N ...\"] [--threads \"T ...\"] OUTDIR" >&2; exit 1; }
out=$1
mkdir -p "$out"
failed=0
printf "%9s %3s %10s %10s %10s  %s\n" records -t "done (s)" "run (s)" "peak MB" "outputs"
for n in $sizes; do
  d=$out/n$n
  mkdir -p "$d"
  if [ ! -s "$d/calls.vcf.gz.tbi" ]; then
    # 20 bases per record leaves room for distinct positions.
    python3 "$here/tests/data/varcal/make_recal_fixture.py" "$d" --records "$n" --genome $((n * 20))
    for f in calls truth known; do bgzip -f "$d/$f.vcf" && tabix -f -p vcf "$d/$f.vcf.gz"; done
  fi
  first=
  for t in $threadsList; do
    /usr/bin/time -f "%e %M" -o "$d/time.$t" "$driver" -t "$t" -r "$d/ref.fa" --algo VarCal -v "$d/calls.vcf.gz" \
      --resource "$d/truth.vcf.gz" --resource_param truthset,known=false,training=true,truth=true,prior=12 \
      --resource "$d/known.vcf.gz" --resource_param knownset,known=true,prior=2 \
      --annotation QD --annotation FS --annotation MQ --annotation MQRankSum --annotation ReadPosRankSum \
      --max_mq 60 --tranches_file "$d/t$t.tranches" "$d/t$t.recal.vcf.gz" 2> "$d/t$t.log"
    read -r wall rss < "$d/time.$t"
    doneTime=$(awk '$1 == "done:" { print $(NF - 1) }' "$d/t$t.log")
    same=first
    if [ -z "$first" ]; then
      first=$t
    elif cmp -s <(zcat "$d/t$t.recal.vcf.gz") <(zcat "$d/t$first.recal.vcf.gz") &&
         cmp -s "$d/t$t.tranches" "$d/t$first.tranches"; then
      same="same as -t $first"
    else
      same="DIFFER from -t $first"
      failed=1
    fi
    printf "%9s %3s %10s %10s %10.0f  %s\n" "$n" "$t" "$doneTime" "$wall" "$(echo "$rss / 1024" | bc -l)" "$same"
  done
done
exit $failed
