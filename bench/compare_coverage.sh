#!/usr/bin/env bash
# CoverageMetrics beside the depth peers, on one simulated sample:
#   with per-locus output:  ours (driver --algo CoverageMetrics cov.txt)
#                           vs mosdepth (per-base output) and samtools depth -a
#                           (target: ours <= 1.0x mosdepth)
#   without it:             ours --omit_base_output vs mosdepth -n
#                           (target: ours <= 0.5x mosdepth -n)
# mosdepth gets the same threads as decompression threads, samtools depth
# runs on one thread (it has no threads option). Prints wall time, CPU time
# (user + system; on a loaded machine the steadier figure) and peak memory
# (largest process) and each wall ratio against the best peer, for every
# thread count (default 4 and 8). Best of R runs (default 1).
#   bench/compare_coverage.sh [--threads "4 8"] [--repeat R] [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-reads makes a 30x sample of 10 Mb under
# $TMPDIR (once).
set -euo pipefail
cd "$(dirname "$0")/.."
threads="4 8" repeat=1
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_cov_sim_10m}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
for tool in /usr/bin/time mosdepth samtools; do
  command -v "$tool" >/dev/null || { echo "needs $tool (see scripts/setup-env)" >&2; exit 1; }
done
if [ ! -s "$sim/reads.bam" ]; then
  echo "simulating $sim (30x over 10 Mb)"
  scripts/simulate-reads --ref-size 10000000 --coverage 30 --threads 8 "$sim" >/dev/null
fi
bam="$sim/reads.bam" ref="$sim/ref.fa"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "seconds kilobytes cpu-seconds" of one shell command (peak: its largest
# process).
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" sh -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  awk '{ print $1, $2, $3 + $4 }' "$work/time"
}
best() {
  local cmd=$1 best_t="" best_m="" best_c=""
  for _ in $(seq "$repeat"); do
    rm -rf "$work"/out; mkdir "$work/out"
    read -r t m c < <(measure "$cmd")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then
      best_t=$t best_m=$m best_c=$c
    fi
  done
  echo "$best_t $best_m $best_c"
}
row() { awk -v n="$1" -v t="$2" -v m="$3" -v c="$4" 'BEGIN { printf "  %-28s %9.2f %9.2f %9.1f\n", n, t, c, m / 1024 }'; }
ratio() { awk -v what="$1" -v a="$2" -v b="$3" -v target="$4" 'BEGIN { printf "  %-40s %.2fx (target <= %s)\n", what, a / b, target }'; }

echo "input: $bam ($(stat -c %s "$bam") bytes, $(samtools view -c -@4 "$bam") records)"
o=$work/out
read -r sdt sdm sdc < <(best "samtools depth -a -o '$o/sd.txt' '$bam'")
for n in $threads; do
  read -r ot om oc < <(best "'$driver' -t $n -r '$ref' -i '$bam' --algo CoverageMetrics '$o/cov.txt'")
  read -r mt mm mc < <(best "cd '$o' && mosdepth -t $n md '$bam'")
  read -r nt nm nc < <(best "'$driver' -t $n -r '$ref' -i '$bam' --algo CoverageMetrics --omit_base_output '$o/cov.txt'")
  read -r mnt mnm mnc < <(best "cd '$o' && mosdepth -n -t $n md '$bam'")
  peer=$(awk -v a="$mt" -v b="$sdt" 'BEGIN { print (a < b) ? a : b }')
  echo "-t $n                           wall (s)   CPU (s) RSS (MiB)"
  row "ours (per-locus)" "$ot" "$om" "$oc"
  row "mosdepth (per-base)" "$mt" "$mm" "$mc"
  row "samtools depth -a (1 thread)" "$sdt" "$sdm" "$sdc"
  row "ours --omit_base_output" "$nt" "$nm" "$nc"
  row "mosdepth -n" "$mnt" "$mnm" "$mnc"
  ratio "ours / best peer (per-locus)" "$ot" "$peer" "-"
  ratio "ours / mosdepth (per-locus)" "$ot" "$mt" "1.0"
  ratio "ours --omit_base_output / mosdepth -n" "$nt" "$mnt" "0.5"
done
