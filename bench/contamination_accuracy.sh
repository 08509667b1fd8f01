#!/usr/bin/env bash
# ContaminationAssessment on simulated mixtures at full scale (30x, several
# thousand informative sites): the estimate of every mixture against the
# mixed fraction, per read group (B went into rgA2 only) and per sample.
# Pass: within max(0.3 points, 20% of the truth) for mixtures, at most 0.3
# (never 0) for the clean sample and the clean read group; SAMPLE equal to
# META (one sample). Prints one line per check and the number of failures,
# which is also the exit status.
#   bench/contamination_accuracy.sh [--threads T] [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-contamination makes one over 3 Mb with
# a site every 40 bases under $TMPDIR (once).
set -euo pipefail
cd "$(dirname "$0")/.."
threads=8
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_contam_sim_3m}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
if [ ! -s "$sim/truth.tsv" ]; then
  echo "simulating $sim (30x over 3 Mb)"
  scripts/simulate-contamination --ref-size 3000000 --site-every 40 --threads "$threads" "$sim" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

assess() {  # mixture type -> table
  "$driver" -t "$threads" -r "$sim/ref.fa" -i "$sim/$1.bam" --algo ContaminationAssessment \
    --pop_vcf "$sim/population.vcf.gz" --genotype_vcf "$sim/genotypes.vcf.gz" --type "$2" \
    "$work/$1.$2.txt" 2>/dev/null
  cat "$work/$1.$2.txt"
}

echo "informative sites (A 1/1, ALT minor): $(wc -l < "$sim/sites.bed")"
printf "%-9s %-9s %-6s %8s %8s %17s %6s  %s\n" mixture type name truth estimate interval sites result
failures=0
check() {  # mixture type name truth estimate low high sites clean
  local ok
  ok=$(python3 -c "
t, e = $4, $5
print('PASS' if ((0 < e <= 0.3) if $9 else abs(e - t) <= max(0.3, 0.2 * t)) else 'FAIL')")
  [ "$ok" = PASS ] || failures=$((failures + 1))
  printf "%-9s %-9s %-6s %8.3f %8.3f %8s-%-8s %6s  %s\n" "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$ok"
}
while IFS=$'\t' read -r mix pct b all b2 all2; do
  [ "$mix" = mixture ] && continue
  truth=$(python3 -c "print(100 * $b / $all)")
  truth2=$(python3 -c "print(100 * $b2 / $all2)")
  meta=$(assess "$mix" META | tail -n +2)
  IFS=$'\t' read -r name _ _ est _ low high sites <<< "$meta"
  clean=$([ "$b" = 0 ] && echo 1 || echo 0)
  check "$mix" META "$name" "$truth" "$est" "$low" "$high" "$sites" "$clean"
  while IFS=$'\t' read -r name _ _ est _ low high sites; do
    if [ "$name" = rgA2 ]; then
      check "$mix" READGROUP "$name" "$truth2" "$est" "$low" "$high" "$sites" "$clean"
    else
      check "$mix" READGROUP "$name" 0 "$est" "$low" "$high" "$sites" 1
    fi
  done < <(assess "$mix" READGROUP | tail -n +2)
  sample=$(assess "$mix" SAMPLE | tail -n +2)
  if [ "$(cut -f2- <<< "$sample")" = "$(cut -f2- <<< "$meta")" ]; then same=PASS; else
    same=FAIL; failures=$((failures + 1)); fi
  printf "%-9s %-9s %-6s %s\n" "$mix" SAMPLE "$(cut -f1 <<< "$sample")" "row equals META: $same"
done < "$sim/truth.tsv"
echo "failures: $failures"
exit "$failures"
