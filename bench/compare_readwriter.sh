#!/usr/bin/env bash
# The ReadWriter algo beside samtools on one BAM, in one run: for each thread
# count N, `driver -t N -i in.bam --algo ReadWriter out.bam` against
# `samtools view -@N -b` followed by `samtools index -@N`, each pair timed as
# one command. Prints the median of R runs (default 3) of wall time, CPU time
# (user + system of the whole process tree; on a shared machine the steadier
# figure) and peak memory (largest process), the output size, and the
# ratios ours / samtools. With --old, a second driver (an older build) runs
# in the same minute and gets its own row; both outputs are checked to hold
# the same records as samtools' (samtools view | md5sum).
#   bench/compare_readwriter.sh [--threads "1 8"] [--repeat R] [--old driver]
#                               [build-dir] [bam]
# Without a BAM one of 1,000,000 generated reads is made under $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
threads="1 8" repeat=3 old=""
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --old) old=$(realpath "$2"); shift 2 ;;
    *) break ;;
  esac
done
build=${1:-build}
bam=${2:-}
driver="$build/src/driver"
[ -x "$driver" ] && driver=$(realpath "$driver")
[ -f "$driver" ] && [ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
[ -z "$old" ] || [ -x "$old" ] || { echo "no driver at $old" >&2; exit 1; }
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

# "wall-seconds cpu-seconds kilobytes" of one shell command: the whole
# process tree (time sees every descendant the shell waited for).
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" bash -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  awk '{ print $1, $2 + $3, $4 }' "$work/time"
}

# Median of R runs, each figure on its own; the output of the last run
# stays in $work/<name>.bam.
median_of() {
  local name=$1 cmd=$2
  : >"$work/runs"
  for _ in $(seq "$repeat"); do
    rm -f "$work/$name".bam*
    measure "$cmd" >>"$work/runs"
  done
  local col out=""
  for col in 1 2 3; do
    out="$out $(cut -d' ' -f"$col" "$work/runs" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  done
  echo "$out"
}

records() { samtools view -@4 "$1" | md5sum | cut -d' ' -f1; }

echo "input: $bam ($(stat -c %s "$bam") bytes, $(samtools view -c -@4 "$bam") records); median of $repeat"
want=$(records "$bam")
for n in $threads; do
  echo "-t $n                      wall (s)   CPU (s)  RSS (MiB)   size (bytes)   CPU x   wall x   size x"
  read -r st sc sm < <(median_of sam "samtools view -@$n -b -o '$work/sam.bam' '$bam' && samtools index -@$n '$work/sam.bam'")
  ssize=$(stat -c %s "$work/sam.bam")
  row() {
    awk -v n="$1" -v t="$2" -v c="$3" -v m="$4" -v s="$5" -v st="$st" -v sc="$sc" -v ss="$ssize" 'BEGIN {
      printf "  %-22s %9.2f %9.2f %10.1f %14d %7.2f %8.2f %8.3f\n", n, t, c, m / 1024, s, c / sc, t / st, s / ss }'
  }
  row "samtools view + index" "$st" "$sc" "$sm" "$ssize"
  for who in ours old; do
    exe=$driver
    if [ "$who" = old ]; then
      [ -n "$old" ] || continue
      exe=$old
    fi
    # One program name and one output name for both drivers: the command
    # line is recorded in the @PG line.
    mkdir -p "$work/$who"
    read -r t c m < <(median_of "$who/out" "cd '$work/$who' && exec -a driver '$exe' -t $n -i '$bam' --algo ReadWriter out.bam")
    [ "$(records "$work/$who/out.bam")" = "$want" ] || echo "  $who: the records differ from the input's" >&2
    row "$who" "$t" "$c" "$m" "$(stat -c %s "$work/$who/out.bam")"
  done
  if [ -n "$old" ]; then
    cmp -s "$work/ours/out.bam" "$work/old/out.bam" && echo "  ours and old: the same bytes" || echo "  ours and old: different bytes"
    cmp -s "$work/ours/out.bam.bai" "$work/old/out.bam.bai" && echo "  ours and old: the same index" || echo "  ours and old: different indexes"
  fi
done
