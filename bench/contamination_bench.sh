#!/usr/bin/env bash
# ContaminationAssessment beside a plain ReadWriter pass over the same BAM
# (target: ours <= 1.5x the ReadWriter wall), at T threads (default 8), on
# a 30x mixture with a dense population panel (a site every 8 bases), with
# two read groups so that the estimate sees about 10^5 site records or more.
# Prints wall, CPU (user + system) and peak memory, reads in Mb per second
# of wall, the ratio, and the estimate stage alone (the done stage of the
# profile report) with the number of records it summed. Best of R runs
# (default 1).
#   bench/contamination_bench.sh [--threads T] [--repeat R] [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-contamination makes one over 8 Mb
# under $TMPDIR (once).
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
sim=${2:-${TMPDIR:-/tmp}/korv_contam_bench_8m}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
for tool in /usr/bin/time samtools; do
  command -v "$tool" >/dev/null || { echo "needs $tool (see scripts/setup-env)" >&2; exit 1; }
done
if [ ! -s "$sim/mix-2.bam" ]; then
  echo "simulating $sim (30x over 8 Mb, a site every 8 bases)"
  scripts/simulate-contamination --ref-size 8000000 --site-every 8 --fractions 2 \
    --threads "$threads" "$sim" >/dev/null
fi
bam="$sim/mix-2.bam" ref="$sim/ref.fa"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "seconds kilobytes cpu-seconds" of one shell command; its stderr is kept.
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
      cp "$work/stderr" "$work/best.stderr"
    fi
  done
  echo "$best_t $best_m $best_c"
}

bases=$(samtools stats -@ 4 "$bam" | awk -F'\t' '$2 == "total length:" { print $3 }')
mb=$(awk -v b="$bases" 'BEGIN { print b / 1e6 }')
echo "input: $bam ($(stat -c %s "$bam") bytes, $mb Mb of reads)"
read -r rt rm rc < <(best "'$driver' -t $threads -r '$ref' -i '$bam' --algo ReadWriter '$work/out.bam'")
read -r ot om oc < <(best "'$driver' -t $threads -r '$ref' -i '$bam' --algo ContaminationAssessment \
  --type READGROUP --pop_vcf '$sim/population.vcf.gz' --genotype_vcf '$sim/genotypes.vcf.gz' \
  --base_report '$work/sites.txt' '$work/out.txt'")
done_s=$(awk '$1 == "done:" { print $(NF - 1) }' "$work/best.stderr")
records=$(( $(wc -l < "$work/sites.txt") - 1 ))
echo "-t $threads                          wall (s)   CPU (s) RSS (MiB)   Mb/s"
for row in "ReadWriter $rt $rc $rm" "ContaminationAssessment $ot $oc $om"; do
  read -r n t c m <<< "$row"
  awk -v n="$n" -v t="$t" -v c="$c" -v m="$m" -v mb="$mb" \
    'BEGIN { printf "  %-28s %9.2f %9.2f %9.1f %7.1f\n", n, t, c, m / 1024, mb / t }'
done
awk -v a="$ot" -v b="$rt" 'BEGIN { printf "  ours / ReadWriter: %.2fx (target <= 1.5)\n", a / b }'
echo "  estimate stage (done): $done_s s for $records site records"
cat "$work/out.txt"
