#!/usr/bin/env bash
# Full-size CRAM round trip: simulates (or reuses) scripts/simulate-cram-reads
# output and writes it with the driver at versions 2.1 and 3.0 over the
# writing settings; each output must pass samtools quickcheck and read back
# through samtools to the input's records (tags as sets, MD and NM left
# out; 2.1 may give a mapped SEQ '*' the reference's bases).
#   bench/cram_round_trip.sh [--threads N] [--quick] [build-dir] SIM_DIR
# SIM_DIR is made with the default 1 M pairs when it holds no reads.bam.
# --quick runs the default settings of both versions only. Prints one line
# per setting with the encode wall seconds and size; exits 1 on a difference.
set -euo pipefail
cd "$(dirname "$0")/.."
threads=8 quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --threads) threads=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    *) break ;;
  esac
done
build=${1:-build}
sim=${2:?usage: cram_round_trip.sh [--threads N] [--quick] [build-dir] SIM_DIR}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
[ -f "$sim/reads.bam" ] || scripts/simulate-cram-reads --threads "$threads" "$sim"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export REF_PATH="$work/%s" REF_CACHE="$work/%s"
compare=scripts/tools/compare_sam_records.py
samtools view -x MD -x NM "$sim/reads.bam" >"$work/in.sam"
settings=("" compressor=gzip compressor=bzip2 compressor=lzma compressor=rans compressor=gzip+bzip2+lzma+rans
  compression_level=0 compression_level=1 compression_level=5 compression_level=9 embed_ref=1 no_ref=1
  multi_ref_per_slice=1 reads_per_slice=1000 bases_per_container=1000)
[ "$quick" = 1 ] && settings=("")
bad=0
for v in 2.1 3.0; do
  for s in "${settings[@]}"; do
    options="version=$v${s:+,$s}"
    start=$(date +%s.%N)
    "$driver" -t "$threads" -r "$sim/ref.fa" -i "$sim/reads.bam" --algo ReadWriter \
      --cram_write_options "$options" "$work/out.cram" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    samtools quickcheck "$work/out.cram" || { echo "$options: quickcheck fails"; bad=1; }
    samtools view -@"$threads" -x MD -x NM -T "$sim/ref.fa" "$work/out.cram" >"$work/out.sam"
    if result=$(python3 "$compare" --star-seq-any "$work/in.sam" "$work/out.sam"); then
      printf "%-40s %8s s %12s bytes  %s records equal\n" "$options" "$wall" "$(stat -c %s "$work/out.cram")" "$result"
    else
      echo "$options: differs"; echo "$result" | head -8; bad=1
    fi
  done
done
exit $bad
