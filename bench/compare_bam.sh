#!/usr/bin/env bash
# Decode and index-build speed of our BAM reader beside samtools on the same
# file of a million reads, in one run:
#   bench/compare_bam.sh [build-dir] [bam]
# Without a BAM argument one is generated (1,000,000 reads) under $TMPDIR.
# Both sides single-threaded (-@0 for samtools); best of three runs each.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bam=${2:-}
bench="$build/bench/bam_decode_bench"
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 1; }
if [ -z "$bam" ]; then
  bam=${TMPDIR:-/tmp}/korv_bench_1m.bam
  if [ ! -s "$bam" ]; then
    echo "generating $bam"
    "$bench" --generate-sam 1000000 | samtools sort -@2 -o "$bam" -
  fi
fi

best_ms() {  # best wall time of three runs, in milliseconds
  local best=-1 s e t
  for _ in 1 2 3; do
    s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N)
    t=$(( (e - s) / 1000000 ))
    if [ "$best" -lt 0 ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

echo "file: $bam ($(stat -c %s "$bam") bytes, $(samtools view -c -@0 "$bam") records)"
sam_view=$(best_ms samtools view -c -@0 "$bam")
tmpbam=$(mktemp --suffix=.bam)
cp "$bam" "$tmpbam"
sam_index=$(best_ms samtools index -@0 "$tmpbam")
rm -f "$tmpbam" "$tmpbam.bai"
csv=$(KORV_BENCH_BAM="$bam" "$bench" --benchmark_repetitions=3 --benchmark_format=csv 2>/dev/null)
ours_min() {  # least real time (ms) over the repetitions of one benchmark
  echo "$csv" | awk -F, -v name="\"$1/real_time\"" '$1 == name && (m == "" || $3 < m) { m = $3 } END { printf "%d", m }'
}
decode=$(ours_min BM_DecodeEveryRecord)
index=$(ours_min BM_BuildIndex)
printf '%-24s %10s %14s\n' "" "ours (ms)" "samtools (ms)"
printf '%-24s %10d %14d\n' "decode every record" "$decode" "$sam_view"
printf '%-24s %10d %14d\n' "build the .bai index" "$index" "$sam_index"
