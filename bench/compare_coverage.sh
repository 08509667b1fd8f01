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
# thread count (default 4 and 8), and the CPU ratios. Median of R runs
# (default 1). With --bed the run is per interval: ours gets --interval BED,
# mosdepth --by BED, and every interval's mean depth of ours is checked
# against mosdepth's (the largest relative difference is printed).
# --count-type gives ours --count_type (mosdepth counts a mate overlap once,
# like 1). With --old, a second driver (an older build) runs in the same
# minute and gets its own rows.
#   bench/compare_coverage.sh [--threads "4 8"] [--repeat R] [--bed BED]
#                             [--count-type N] [--old driver] [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-reads makes a 30x sample of 10 Mb under
# $TMPDIR (once).
set -euo pipefail
cd "$(dirname "$0")/.."
threads="4 8" repeat=1 bed="" count_type="" old=""
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --bed) bed=$(realpath "$2"); shift 2 ;;
    --count-type) count_type=$2; shift 2 ;;
    --old) old=$(realpath "$2"); shift 2 ;;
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
# Median of R runs, each figure on its own; the files of the last run stay
# in $work/out.
best() {
  local cmd=$1
  : >"$work/runs"
  for _ in $(seq "$repeat"); do
    rm -rf "$work"/out; mkdir "$work/out"
    measure "$cmd" >>"$work/runs"
  done
  local col out=""
  for col in 1 2 3; do
    out="$out $(cut -d' ' -f"$col" "$work/runs" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  done
  echo "$out"
}
row() { awk -v n="$1" -v t="$2" -v m="$3" -v c="$4" 'BEGIN { printf "  %-28s %9.2f %9.2f %9.1f\n", n, t, c, m / 1024 }'; }
ratio() { awk -v what="$1" -v a="$2" -v b="$3" -v target="$4" 'BEGIN { printf "  %-40s %.2fx (target <= %s)\n", what, a / b, target }'; }

echo "input: $bam ($(stat -c %s "$bam") bytes, $(samtools view -c -@4 "$bam") records)"
o=$work/out
ours_args="" drv_args="" md_args=""
[ -z "$count_type" ] || ours_args="--count_type $count_type"
[ -z "$bed" ] || { drv_args="--interval '$bed'"; md_args="--by '$bed'"; }
# Largest relative difference of the interval means, ours against
# mosdepth's (ours: Target chrom:begin-end, average in column 3; mosdepth:
# 0-based begin, mean in column 4).
interval_check() {
  local summary
  summary=$(ls "$o"/cov.txt*interval_summary* 2>/dev/null | head -1)
  [ -n "$summary" ] && [ -s "$o/md.regions.bed.gz" ] || { echo "  (no interval files to compare)"; return; }
  awk -F'\t' 'NR == FNR { m[$1 ":" $2 + 1 "-" $3] = $4; next }
    FNR > 1 && ($1 in m) { n++; d = m[$1] > 0 ? ($3 - m[$1]) / m[$1] : ($3 > 0); if (d < 0) d = -d; if (d > worst) { worst = d; at = $1 } }
    END { printf "  interval means, ours vs mosdepth: %d compared, largest difference %.3f%% (%s)\n", n, 100 * worst, at }' \
    <(zcat "$o/md.regions.bed.gz") "$summary"
}
read -r sdt sdm sdc < <(best "samtools depth -a -o '$o/sd.txt' '$bam'")
for n in $threads; do
  read -r mt mm mc < <(best "cd '$o' && mosdepth -t $n $md_args md '$bam'")
  read -r ot om oc < <(best "'$driver' -t $n -r '$ref' -i '$bam' $drv_args --algo CoverageMetrics $ours_args '$o/cov.txt'")
  if [ -n "$old" ]; then
    read -r oot oom ooc < <(best "'$old' -t $n -r '$ref' -i '$bam' $drv_args --algo CoverageMetrics $ours_args '$o/cov.txt'")
  fi
  if [ -n "$bed" ]; then
    rm -rf "$o"; mkdir "$o"
    sh -c "'$driver' -t $n -r '$ref' -i '$bam' $drv_args --algo CoverageMetrics $ours_args '$o/cov.txt' && cd '$o' && mosdepth -t $n $md_args md '$bam'" >/dev/null 2>&1
    interval_check
  fi
  read -r nt nm nc < <(best "'$driver' -t $n -r '$ref' -i '$bam' $drv_args --algo CoverageMetrics $ours_args --omit_base_output '$o/cov.txt'")
  read -r mnt mnm mnc < <(best "cd '$o' && mosdepth -n -t $n md '$bam'")
  peer=$(awk -v a="$mt" -v b="$sdt" 'BEGIN { print (a < b) ? a : b }')
  echo "-t $n                           wall (s)   CPU (s) RSS (MiB)"
  row "ours (per-locus)" "$ot" "$om" "$oc"
  [ -z "$old" ] || row "old build (per-locus)" "$oot" "$oom" "$ooc"
  row "mosdepth (per-base)" "$mt" "$mm" "$mc"
  row "samtools depth -a (1 thread)" "$sdt" "$sdm" "$sdc"
  row "ours --omit_base_output" "$nt" "$nm" "$nc"
  row "mosdepth -n" "$mnt" "$mnm" "$mnc"
  ratio "ours / best peer (per-locus)" "$ot" "$peer" "-"
  ratio "ours / mosdepth (per-locus)" "$ot" "$mt" "1.0"
  ratio "CPU: ours / mosdepth (per-locus)" "$oc" "$mc" "0.4"
  [ -z "$old" ] || ratio "CPU: ours / old build (per-locus)" "$oc" "$ooc" "-"
  ratio "ours --omit_base_output / mosdepth -n" "$nt" "$mnt" "0.5"
  ratio "CPU: ours --omit_base_output / mosdepth -n" "$nc" "$mnc" "-"
done
