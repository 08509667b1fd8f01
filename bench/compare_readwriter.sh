#!/usr/bin/env bash
# The ReadWriter algo beside samtools on one BAM, in one run: for N = 1 and
# 8 threads, `driver -t N -i in.bam --algo ReadWriter out.bam` against
# `samtools view -@N -b` followed by `samtools index`. Prints wall time and
# peak memory of each and the ratios ours / samtools (best of three runs).
#   bench/compare_readwriter.sh [build-dir] [bam]
# Without a BAM one of 1,000,000 generated reads is made under $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bam=${2:-}
driver="$build/src/driver"
[ -f "$driver" ] && [ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
if [ -z "$bam" ]; then
  gen="$build/bench/bam_decode_bench"
  [ -x "$gen" ] || { echo "build $gen first (it generates the input)" >&2; exit 1; }
  bam=${TMPDIR:-/tmp}/korv_bench_rw_1m.bam
  if [ ! -s "$bam" ]; then
    echo "generating $bam"
    # Every read needs a read group for the driver's input checks.
    "$gen" --generate-sam 1000000 |
      awk 'BEGIN { OFS = "\t" } /^@/ || /\tRG:Z:/ { print; next } { print $0 "\tRG:Z:rg1" }' |
      samtools sort -@4 -o "$bam" - 2>/dev/null
    samtools index "$bam"
  fi
fi
[ -s "$bam.bai" ] || samtools index "$bam"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "seconds kilobytes" of one command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}

# Best wall time of three runs and the peak memory of that run; each side
# of the samtools pair is measured apart: times add, memory is the larger.
best() {
  local kind=$1 n=$2 best_t="" best_m=""
  for _ in 1 2 3; do
    rm -f "$work"/out.bam*
    local t m
    if [ "$kind" = ours ]; then
      read -r t m < <(measure "$driver" -t "$n" -i "$bam" --algo ReadWriter "$work/out.bam")
    else
      read -r t1 m1 < <(measure samtools view -@"$n" -b -o "$work/out.bam" "$bam")
      read -r t2 m2 < <(measure samtools index -@"$n" "$work/out.bam")
      t=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print a + b }')
      m=$(( m1 > m2 ? m1 : m2 ))
    fi
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then best_t=$t; best_m=$m; fi
  done
  echo "$best_t $best_m"
}

echo "input: $bam ($(stat -c %s "$bam") bytes, $(samtools view -c -@4 "$bam") records)"
printf '%-4s %12s %12s %14s %14s %10s %10s\n' N "ours (s)" "samtools (s)" "ours (MiB)" "samtools (MiB)" "time x" "memory x"
for n in 1 8; do
  read -r ot om < <(best ours "$n")
  read -r st sm < <(best samtools "$n")
  awk -v n="$n" -v ot="$ot" -v st="$st" -v om="$om" -v sm="$sm" 'BEGIN {
    printf "%-4s %12.2f %12.2f %14.1f %14.1f %10.2f %10.2f\n", n, ot, st, om / 1024, sm / 1024, ot / st, om / sm
  }'
done
