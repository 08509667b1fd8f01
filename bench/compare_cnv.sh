#!/usr/bin/env bash
# The counting pass of CNV beside its peers on the BAM version of
# scripts/simulate-cnv (5 normals and a case, 3000 exome-like targets):
#   ours:      driver -t T -r ref.fa -i <6 BAMs> --algo CNV --target targets.bed
#              --create_coverage cov.tsv (one traversal for all samples)
#   samtools bedcov -c over the same padded targets and BAMs (one process;
#              read counts per target; unmapped and duplicate reads left out
#              as ours: -g 0x300)
#   mosdepth --by <padded targets> -n -t T, once per BAM (the sum of the six
#              runs; mean depth per target)
# Target: ours <= 1.0x mosdepth's wall. Also checks that every count of ours
# equals bedcov's. Prints wall time, CPU time (user + system) and peak memory
# (largest process); best of R runs (default 1).
#   bench/compare_cnv.sh [--threads T] [--pairs K] [--repeat R] [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-cnv --bams makes one under $TMPDIR
# (once; K read pairs per sample, default 400000).
set -euo pipefail
cd "$(dirname "$0")/.."
threads=4 pairs=400000 repeat=1
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_cnv_sim_$pairs}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
for tool in /usr/bin/time mosdepth samtools bwa wgsim; do
  command -v "$tool" >/dev/null || { echo "needs $tool (see scripts/setup-env)" >&2; exit 1; }
done
if [ ! -s "$sim/bams.txt" ]; then
  echo "simulating $sim ($pairs pairs per sample)"
  scripts/simulate-cnv --bams --pairs "$pairs" --threads 8 "$sim" >/dev/null
fi
mapfile -t bams < "$sim/bams.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" sh -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  awk '{ print $1, $2, $3 + $4 }' "$work/time"
}
best() {
  local cmd=$1 best_t="" best_m="" best_c=""
  for _ in $(seq "$repeat"); do
    read -r t m c < <(measure "$cmd")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then
      best_t=$t best_m=$m best_c=$c
    fi
  done
  echo "$best_t $best_m $best_c"
}
row() { awk -v n="$1" -v t="$2" -v m="$3" -v c="$4" 'BEGIN { printf "  %-34s %9.2f %9.2f %9.1f\n", n, t, c, m / 1024 }'; }

inputs=""
for b in "${bams[@]}"; do inputs="$inputs -i '$b'"; done
read -r ot om oc < <(best "'$driver' -t $threads -r '$sim/ref.fa' $inputs --algo CNV --target '$sim/targets.bed' --create_coverage '$work/cov.tsv'")
# The padded, split targets ours counted on, as a BED file.
awk -F'\t' '!/^#/ && $1 != "contig" { print $1 "\t" $2 "\t" $3 "\t" $4 }' "$work/cov.tsv" > "$work/padded.bed"
read -r bt bm bc < <(best "samtools bedcov -c -g 0x300 '$work/padded.bed' ${bams[*]} > '$work/bedcov.tsv'")
mt=0 mm=0 mc=0
for b in "${bams[@]}"; do
  read -r t m c < <(best "cd '$work' && mosdepth -n -t $threads --by padded.bed md '$b'")
  mt=$(awk -v a="$mt" -v b="$t" 'BEGIN { print a + b }')
  mc=$(awk -v a="$mc" -v b="$c" 'BEGIN { print a + b }')
  mm=$(awk -v a="$mm" -v b="$m" 'BEGIN { print (b > a) ? b : a }')
done

echo "input: ${#bams[@]} BAMs, $(cat "${bams[@]}" | wc -c) bytes, $(($(wc -l < "$work/padded.bed"))) targets"
echo "-t $threads                                 wall (s)   CPU (s) RSS (MiB)"
row "ours (CNV --create_coverage)" "$ot" "$om" "$oc"
row "samtools bedcov -c (all BAMs)" "$bt" "$bm" "$bc"
row "mosdepth --by (sum of ${#bams[@]} runs)" "$mt" "$mm" "$mc"
awk -v a="$ot" -v b="$mt" 'BEGIN { printf "  ours / mosdepth   %.2fx (target <= 1.0)\n", a / b }'
awk -v a="$ot" -v b="$bt" 'BEGIN { printf "  ours / bedcov -c  %.2fx\n", a / b }'
# bedcov prints, after the four BED columns, one base sum per BAM and then
# one read count per BAM, in the order of the BAMs; ours sorts the samples
# by name, which the simulation's BAM order follows.
n=${#bams[@]}
paste <(awk -F'\t' '!/^#/ && $1 != "contig"' "$work/cov.tsv") "$work/bedcov.tsv" |
  awk -F'\t' -v n="$n" -v s="$(head -c0 /dev/null)" '
    { for (j = 1; j <= n; j++) { cells++; if ($(4 + j) == $(4 + n + 4 + n + j)) same++ } }
    END { printf "  counts equal to bedcov -c: %d of %d cells\n", same, cells }'
