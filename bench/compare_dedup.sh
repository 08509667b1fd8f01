#!/usr/bin/env bash
# Duplicate marking beside samtools, for N = 4 and 8 threads:
#   ours:     driver -t N -i in.bam --algo LocusCollector score.gz, then
#             driver -t N -i in.bam --algo Dedup --score_info score.gz out.bam
#             (BAM + .bai)
#   samtools: samtools collate -O -@N | samtools fixmate -m -@N |
#             samtools sort -@N | samtools markdup -s -d 100 -@N, then
#             samtools index -@N
# Prints wall time and peak memory (the largest process) of each, the
# ratios ours / samtools, the ReadWriter algo's time on the same input (the
# floor of any algo that rewrites all reads) and the score file's size with
# the reduction on and off. Best of R runs (default 1).
#   bench/compare_dedup.sh [--repeat R] [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-duplicates makes one of 30x over
# 20 Mb under $TMPDIR (several minutes, once).
set -euo pipefail
cd "$(dirname "$0")/.."
repeat=1
if [ "${1:-}" = --repeat ]; then repeat=$2; shift 2; fi
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_dedup_sim_20m}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
if [ ! -s "$sim/reads.bam" ]; then
  echo "simulating $sim (30x over 20 Mb)"
  scripts/simulate-duplicates --ref-size 20000000 --coverage 30 --threads "$(nproc)" "$sim"
fi
bam="$sim/reads.bam"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "seconds kilobytes" of one shell command (peak: its largest process).
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" sh -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}

ours_cmd() {
  echo "'$driver' -t $1 -i '$bam' --algo LocusCollector '$work/score.gz' &&" \
       "'$driver' -t $1 -i '$bam' --algo Dedup --score_info '$work/score.gz' '$work/ours.bam'"
}
samtools_cmd() {
  echo "samtools collate -@$1 -O '$bam' '$work/collate' | samtools fixmate -@$1 -m - - |" \
       "samtools sort -@$1 -T '$work/sort' - | samtools markdup -@$1 -s -d 100 - '$work/theirs.bam' &&" \
       "samtools index -@$1 '$work/theirs.bam'"
}
floor_cmd() { echo "'$driver' -t $1 -i '$bam' --algo ReadWriter '$work/rw.bam'"; }

best() {
  local cmd=$1 best_t="" best_m=""
  for _ in $(seq "$repeat"); do
    rm -f "$work"/*.bam* "$work"/score.gz*
    read -r t m < <(measure "$cmd")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then best_t=$t; best_m=$m; fi
  done
  echo "$best_t $best_m"
}

echo "input: $bam ($(stat -c %s "$bam") bytes, $(samtools view -c -@4 "$bam") records)"
printf '%-4s %10s %12s %11s %15s %8s %9s %14s\n' N "ours (s)" "samtools (s)" "ours (MiB)" \
  "samtools (MiB)" "time x" "memory x" "ReadWriter (s)"
for n in 4 8; do
  read -r ot om < <(best "$(ours_cmd "$n")")
  read -r st sm < <(best "$(samtools_cmd "$n")")
  read -r ft _ < <(best "$(floor_cmd "$n")")
  awk -v n="$n" -v ot="$ot" -v st="$st" -v om="$om" -v sm="$sm" -v ft="$ft" 'BEGIN {
    printf "%-4s %10.2f %12.2f %11.1f %15.1f %8.2f %9.2f %14.2f\n", n, ot, st, om / 1024, sm / 1024,
      ot / st, om / sm, ft
  }'
done
# The simulated inserts (400 +- 50) keep mates within the default 600, so
# the reduction is also shown at a pair distance that most pairs exceed.
for thr in 600 300; do
  for reduce in 1 0; do
    "$driver" -t 8 -i "$bam" --algo LocusCollector --pair_start_dist_thr "$thr" \
      --score_info_reduce "$reduce" "$work/s$reduce.gz" 2>/dev/null
    echo "score file, --pair_start_dist_thr $thr --score_info_reduce $reduce:" \
      "$(stat -c %s "$work/s$reduce.gz") bytes, $(bgzip -dc "$work/s$reduce.gz" | grep -vc '^#' || true) lines"
  done
done
