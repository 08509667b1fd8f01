#!/usr/bin/env bash
# Reading CRAM beside samtools, with the BAM rewrite as floor:
#   ours:      driver -t N -r ref.fa -i in.cram --algo ReadWriter out.bam
#   samtools:  samtools view -@N -b -o /dev/null in.cram, and -O sam
#   floor:     driver -t N -r ref.fa -i in.bam --algo ReadWriter out.bam
# for the input as CRAM 3.0 and 2.1 (made once with samtools from in.bam).
# Prints wall seconds, CPU seconds (user + system; on a loaded machine the
# steadier figure) and peak RSS of each, and the ratios ours / samtools of
# both (target: wall <= 0.7 at 8 threads).
#   bench/compare_cram_decode.sh [--threads N] [build-dir] SIM_DIR
# SIM_DIR holds ref.fa (+ .fai) and a sorted, indexed reads.bam (for example
# scripts/simulate-reads --ref-size 100000000 --coverage 15 gives >= 10 M
# reads).
set -euo pipefail
cd "$(dirname "$0")/.."
threads=8
if [ "${1:-}" = "--threads" ]; then threads=$2; shift 2; fi
build=${1:-build}
sim=${2:?usage: compare_cram_decode.sh [--threads N] [build-dir] SIM_DIR}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export REF_PATH="$work/%s" REF_CACHE="$work/%s"
for v in 3.0 2.1; do
  [ -s "$sim/reads-$v.cram" ] || samtools view -@"$threads" -T "$sim/ref.fa" -O "cram,version=$v" \
    -o "$sim/reads-$v.cram" "$sim/reads.bam"
  [ -s "$sim/reads-$v.cram.crai" ] || samtools index "$sim/reads-$v.cram"
done
echo "reads: $(samtools idxstats "$sim/reads.bam" | awk '{n += $3 + $4} END {print n}'), threads: $threads"

# "wall rss_kb cpu" of one command.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ print $1, $2, $3 + $4 }' "$work/time"
}
row() { awk -v n="$1" -v t="$2" -v m="$3" -v c="$4" 'BEGIN { printf "%-34s %8.2f s %8.2f s CPU %6d MB\n", n, t, c, m / 1024 }'; }
# A failed command ends the script (a command substitution, under set -e).
floor=$(measure "$driver" -t "$threads" -r "$sim/ref.fa" -i "$sim/reads.bam" --algo ReadWriter "$work/floor.bam")
read -r ft fm fc <<<"$floor"
row "BAM->BAM ReadWriter (floor)" "$ft" "$fm" "$fc"
for v in 3.0 2.1; do
  x="$sim/reads-$v.cram"
  ours=$(measure "$driver" -t "$threads" -r "$sim/ref.fa" -i "$x" --algo ReadWriter "$work/ours.bam")
  bam=$(measure samtools view -@"$threads" -T "$sim/ref.fa" -b -o /dev/null "$x")
  sam=$(measure samtools view -@"$threads" -T "$sim/ref.fa" -O sam -o /dev/null "$x")
  read -r ot om oc <<<"$ours"
  read -r bt bm bc <<<"$bam"
  read -r st sm sc <<<"$sam"
  row "CRAM $v ours ReadWriter" "$ot" "$om" "$oc"
  row "CRAM $v samtools view -b" "$bt" "$bm" "$bc"
  row "CRAM $v samtools view -O sam" "$st" "$sm" "$sc"
  awk -v v="$v" -v o="$ot" -v b="$bt" -v s="$st" -v f="$ft" -v oc="$oc" -v bc="$bc" 'function r(a, b) { return a / (b > 0 ? b : 0.01) }
    BEGIN { printf "CRAM %s ratios: ours/samtools-bam %.2f (CPU %.2f), ours/samtools-sam %.2f, ours/floor %.2f\n",
      v, r(o, b), r(oc, bc), r(o, s), r(o, f) }'
done
