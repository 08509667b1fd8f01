#!/usr/bin/env bash
# Writing CRAM beside samtools, at versions 3.0 (gzip+rans) and 2.1 (gzip):
#   ours:      driver -t N -r ref.fa -i in.bam --algo ReadWriter
#                --cram_write_options version=V,compressor=C out.cram   (C: gzip+rans at 3.0,
#                gzip at 2.1; the .crai comes with it)
#   samtools:  samtools view -@N -C -T ref.fa --output-fmt-option version=V -o out.cram in.bam
#              then samtools index -@N out.cram (the two summed)
# then both outputs decoded by both readers (samtools view -@N -b -o /dev/null;
# driver ReadWriter CRAM -> BAM). Each output is first checked to hold the
# input's records (samtools view, MD and NM left out, tags sorted). Prints wall
# seconds, CPU seconds (user + sys of the whole process tree), peak RSS, file
# sizes and the ratios ours / samtools (targets: encode CPU <= 0.5 at 3.0,
# size <= 1.02 at the same version). ROUNDS=3 (default 1) times each encode
# that many times, ours and samtools' in turn, and keeps the median of each.
#   bench/compare_cram_encode.sh [--threads N] [build-dir] SIM_DIR
# (CRAM_VERSIONS="2.1" runs one version only).
# SIM_DIR holds ref.fa (+ .fai) and a sorted, indexed reads.bam (for example
# scripts/simulate-reads --ref-size 100000000 --coverage 15 gives >= 10 M
# reads).
set -euo pipefail
cd "$(dirname "$0")/.."
threads=8
if [ "${1:-}" = "--threads" ]; then threads=$2; shift 2; fi
build=${1:-build}
sim=${2:?usage: compare_cram_encode.sh [--threads N] [build-dir] SIM_DIR}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export REF_PATH="$work/%s" REF_CACHE="$work/%s"
ref="$sim/ref.fa"
echo "reads: $(samtools idxstats "$sim/reads.bam" | awk '{n += $3 + $4} END {print n}'), threads: $threads"

# "wall cpu rss_kb" of one command (cpu = user + sys, children included).
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time"
}
# Two measures of commands run one after the other: times summed, the larger RSS.
sum2() { echo "$1 $2" | awk '{ printf "%.2f %.2f %d\n", $1 + $4, $2 + $5, ($3 > $6 ? $3 : $6) }'; }
# The median of the measures given (by wall; CPU and RSS medians taken apart).
median() {
  printf '%s\n' "$@" | awk '{ w[NR] = $1; c[NR] = $2; m[NR] = $3 }
    function med(a, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return a[int((n + 1) / 2)] }
    END { printf "%.2f %.2f %d\n", med(w, NR), med(c, NR), med(m, NR) }'
}
wall() { echo "$1" | cut -d' ' -f1; }
cpu() { echo "$1" | cut -d' ' -f2; }
rss() { echo "$1" | cut -d' ' -f3; }
row() { printf "%-36s %8s s wall %8s s CPU %7s MB %s\n" "$1" "$(wall "$2")" "$(cpu "$2")" $(( $(rss "$2") / 1024 )) "${3:-}"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / (b > 0 ? b : 0.01) }'; }

# Tags as a sorted set: a CRAM reader puts RG last. The bases of a mapped
# record without qualities are left out: version 2.1 gives SEQ '*' the
# reference's bases.
sorted_tags() {
  perl -F'\t' -lane '$F[9] = "*" if $F[10] eq "*" && !($F[1] & 4); print join("\t", @F[0..10], sort @F[11..$#F])'
}
samtools view -x MD -x NM "$sim/reads.bam" | sorted_tags | md5sum > "$work/input.md5"
for v in ${CRAM_VERSIONS:-3.0 2.1}; do
  ours="$work/ours-$v.cram" theirs="$work/samtools-$v.cram"
  comp=gzip
  [ "$v" = 3.0 ] && comp=gzip+rans
  runs_o=() runs_s=()
  for _ in $(seq "${ROUNDS:-1}"); do
    runs_o+=("$(measure "$driver" -t "$threads" -r "$ref" -i "$sim/reads.bam" --algo ReadWriter \
      --cram_write_options "version=$v,compressor=$comp" "$ours")")
    runs_s+=("$(sum2 "$(measure samtools view -@"$threads" -C -T "$ref" --output-fmt-option "version=$v" \
      -o "$theirs" "$sim/reads.bam")" "$(measure samtools index -@"$threads" "$theirs")")")
  done
  enc_o=$(median "${runs_o[@]}") enc_s=$(median "${runs_s[@]}")
  for f in "$ours" "$theirs"; do
    samtools view -@"$threads" -x MD -x NM -T "$ref" "$f" | sorted_tags | md5sum | cmp -s - "$work/input.md5" ||
      { echo "$f does not hold the input's records" >&2; exit 1; }
  done
  dec_oo=$(measure "$driver" -t "$threads" -r "$ref" -i "$ours" --algo ReadWriter "$work/back.bam")
  dec_os=$(measure "$driver" -t "$threads" -r "$ref" -i "$theirs" --algo ReadWriter "$work/back.bam")
  dec_so=$(measure samtools view -@"$threads" -T "$ref" -b -o /dev/null "$ours")
  dec_ss=$(measure samtools view -@"$threads" -T "$ref" -b -o /dev/null "$theirs")
  size_o=$(stat -c %s "$ours") size_s=$(stat -c %s "$theirs")
  row "CRAM $v encode+index ours" "$enc_o" "$size_o bytes"
  row "CRAM $v encode+index samtools" "$enc_s" "$size_s bytes"
  row "CRAM $v decode ours, our file" "$dec_oo"
  row "CRAM $v decode ours, samtools' file" "$dec_os"
  row "CRAM $v decode samtools, our file" "$dec_so"
  row "CRAM $v decode samtools, its file" "$dec_ss"
  echo "CRAM $v ratios ours/samtools: encode CPU $(ratio "$(cpu "$enc_o")" "$(cpu "$enc_s")")," \
    "encode wall $(ratio "$(wall "$enc_o")" "$(wall "$enc_s")"), encode RSS $(ratio "$(rss "$enc_o")" "$(rss "$enc_s")")," \
    "size $(ratio "$size_o" "$size_s"), decode wall (each its own file) $(ratio "$(wall "$dec_oo")" "$(wall "$dec_ss")")"
done
