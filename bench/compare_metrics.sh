#!/usr/bin/env bash
# The read metrics in one pass against the peers that compute the same
# things, in one go:
#   all:       driver -t N --algo ReadWriter with AlignmentStat,
#              MeanQualityByCycle, QualDistribution, GCBias,
#              InsertSizeMetricAlgo and HsMetricAlgo
#   rw:        the same pass with ReadWriter alone
#   metrics:   the six metrics algos without ReadWriter
#   peers:     samtools stats -@N plus mosdepth -t N --by targets.bed
#              (their walls added; mosdepth is left out, and said so, when
#              it does not run)
# Prints wall time and peak memory of each and the ratios
# (all - rw) / peers and metrics / peers (target: <= 0.5).
#   bench/compare_metrics.sh [--threads N] BAM REF TARGETS.interval_list [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
threads=8
if [ "${1:-}" = "--threads" ]; then threads=$2; shift 2; fi
[ $# -ge 3 ] || { sed -n 2,14p "$0" >&2; exit 1; }
bam=$1 ref=$2 targets=$3 build=${4:-build}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -v '^@' "$targets" | awk -v OFS='\t' '{ print $1, $2 - 1, $3 }' > "$work/targets.bed"

# "seconds kilobytes" of one shell command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" sh -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; return 1; }
  cat "$work/time"
}
metrics="--algo AlignmentStat $work/aln.txt --algo MeanQualityByCycle $work/mq.txt \
 --algo QualDistribution $work/qd.txt --algo GCBias --summary $work/gcs.txt $work/gc.txt \
 --algo InsertSizeMetricAlgo $work/is.txt --algo HsMetricAlgo --targets_list $targets $work/hs.txt"
read -r all_s all_m < <(measure "$driver -t $threads -r $ref -i $bam --algo ReadWriter $work/out.bam $metrics")
read -r rw_s rw_m < <(measure "$driver -t $threads -r $ref -i $bam --algo ReadWriter $work/out.bam")
read -r met_s met_m < <(measure "$driver -t $threads -r $ref -i $bam $metrics")
read -r st_s st_m < <(measure "samtools stats -@$threads $bam > $work/stats.txt")
md_s=0 md_m=0 peers="samtools stats + mosdepth"
if md=$(measure "mosdepth -t $threads --by $work/targets.bed $work/md $bam && test -s $work/md.regions.bed.gz" 2>/dev/null); then
  read -r md_s md_m <<<"$md"
else
  peers="samtools stats alone (mosdepth does not run here)"
fi
printf '%-28s %8s %10s\n' pass wall_s peak_kb
printf '%-28s %8s %10s\n' "ReadWriter + 6 metrics" "$all_s" "$all_m" "ReadWriter alone" "$rw_s" "$rw_m" \
  "6 metrics alone" "$met_s" "$met_m" "samtools stats" "$st_s" "$st_m" "mosdepth" "$md_s" "$md_m"
awk -v a="$all_s" -v r="$rw_s" -v m="$met_s" -v s="$st_s" -v d="$md_s" -v peers="$peers" 'BEGIN {
  p = s + d; if (p <= 0) p = 0.001
  printf "peers: %s, %.2f s\n", peers, p
  printf "(all - ReadWriter) / peers: %.2fx   metrics alone / peers: %.2fx   (target <= 0.5x)\n", (a - r) / p, m / p }'
