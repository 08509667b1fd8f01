#!/usr/bin/env bash
# TNsv beside its floors on one tumour/normal pair, in one run: at -t N
# (default 4) `driver --algo TNsv` against a ReadWriter pass over the same
# two BAMs (reading, merging and writing every read: the floor TNsv is
# held to, target at most 1.5x) and `samtools view -@N -c -f 1 -F 2` over
# both (a scan of the pair flags). Best of three wall times, with peak
# memory; then bench/sv_pair_count.py checks the evidence against an
# independent count.
#   bench/compare_sv.sh [build-dir] [sim-dir] [threads]
# The sim dir is scripts/simulate-sv output (made under $TMPDIR when absent).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_sv_sim}
n=${3:-4}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
[ -s "$sim/tumor.bam" ] || scripts/simulate-sv --threads "$n" "$sim"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
inputs=(-r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam")

measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}

best() {
  local best_t="" best_m="" t m
  for _ in 1 2 3; do
    rm -rf "$work"/out*
    read -r t m < <(measure "$@")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then best_t=$t; best_m=$m; fi
  done
  echo "$best_t $best_m"
}

read -r tt tm < <(best "$driver" -t "$n" "${inputs[@]}" --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL "$work/out")
read -r rt rm < <(best "$driver" -t "$n" "${inputs[@]}" --algo ReadWriter "$work/out.bam")
read -r st sm < <(best sh -c "samtools view -@$n -c -f 1 -F 2 '$sim/tumor.bam' && samtools view -@$n -c -f 1 -F 2 '$sim/normal.bam'")
echo "input: $sim ($(samtools view -c -@"$n" "$sim/tumor.bam") + $(samtools view -c -@"$n" "$sim/normal.bam") records), -t $n"
printf '%-28s %10s %12s\n' pass "wall (s)" "peak (MiB)"
printf '%-28s %10s %12d\n' "TNsv" "$tt" $((tm / 1024))
printf '%-28s %10s %12d\n' "ReadWriter (floor)" "$rt" $((rm / 1024))
printf '%-28s %10s %12d\n' "samtools view -c -f1 -F2" "$st" $((sm / 1024))
awk -v a="$tt" -v b="$rt" -v c="$st" 'BEGIN { printf "TNsv / ReadWriter %.2fx (target <= 1.5x); TNsv / samtools scan %.2fx\n", a / b, a / c }'
"$driver" -t "$n" "${inputs[@]}" --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL "$work/out" 2>/dev/null
/usr/bin/python3 bench/sv_pair_count.py "$sim/tumor.bam" "$sim/normal.bam" "$work/out"
