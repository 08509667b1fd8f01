#!/usr/bin/env bash
# Splitting reads at junctions beside a plain rewrite of the same input:
#   ours:       driver -t N -r ref.fa -i in.bam --algo RNASplitReadsAtJunction
#               --reassign_mapq 255:60 out.bam (BAM + .bai)
#   ReadWriter: driver -t N -i in.bam --algo ReadWriter out.bam, the floor of
#               any algo that rewrites all reads (target: ours <= 1.5x)
#   samtools:   samtools view -@N -b -o out.bam in.bam && samtools index
#               -@N out.bam, a peer's plain rewrite for scale
# Prints wall time and peak memory (the largest process) of each and the
# ratios ours / ReadWriter, for N threads (default 8). Best of R runs
# (default 1).
#   bench/compare_rna_split.sh [--threads N] [--repeat R] [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-spliced makes one of 30x over the
# exons of 10 Mb under $TMPDIR (about a minute, once).
set -euo pipefail
cd "$(dirname "$0")/.."
threads=8 repeat=1
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_rna_sim_10m}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
if [ ! -s "$sim/reads.bam" ]; then
  echo "simulating $sim (30x over the exons of 10 Mb)"
  scripts/simulate-spliced --ref-size 10000000 --coverage 30 "$sim"
fi
bam="$sim/reads.bam" ref="$sim/ref.fa"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "seconds kilobytes" of one shell command (peak: its largest process).
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" sh -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}
best() {
  local cmd=$1 best_t="" best_m=""
  for _ in $(seq "$repeat"); do
    rm -f "$work"/*.bam*
    read -r t m < <(measure "$cmd")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then best_t=$t; best_m=$m; fi
  done
  echo "$best_t $best_m"
}

n=$threads
ours="'$driver' -t $n -r '$ref' -i '$bam' --algo RNASplitReadsAtJunction --reassign_mapq 255:60 '$work/ours.bam'"
floor="'$driver' -t $n -i '$bam' --algo ReadWriter '$work/rw.bam'"
peer="samtools view -@$n -b -o '$work/st.bam' '$bam' && samtools index -@$n '$work/st.bam'"

echo "input: $bam ($(stat -c %s "$bam") bytes, $(samtools view -c -@4 "$bam") records)"
read -r ot om < <(best "$ours")
read -r ft fm < <(best "$floor")
read -r st sm < <(best "$peer")
printf '%-12s %9s %9s\n' "-t $n" "wall (s)" "RSS (MiB)"
awk -v ot="$ot" -v om="$om" -v ft="$ft" -v fm="$fm" -v st="$st" -v sm="$sm" 'BEGIN {
  printf "%-12s %9.2f %9.1f\n", "ours", ot, om / 1024
  printf "%-12s %9.2f %9.1f\n", "ReadWriter", ft, fm / 1024
  printf "%-12s %9.2f %9.1f\n", "samtools", st, sm / 1024
  printf "ours / ReadWriter: time %.2fx, memory %.2fx (target: time <= 1.5x)\n", ot / ft, om / fm
  printf "ours / samtools:   time %.2fx, memory %.2fx\n", ot / st, om / sm
}'
