#!/usr/bin/env bash
# Runs our block-gzip streams beside bgzip (Debian tabix) on one BAM payload
# and prints per-thread throughput and the ratios, all from this one run.
#   bench/compare_bgzip.sh [build-dir] [reads]
set -euo pipefail
build=${1:-build}
reads=${2:-600000}
tool="$build/bench/bgzf_throughput"
kernels="$build/bench/stream_kernels_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A coordinate-sorted BAM of 150-base reads drawn from a random reference
# with 1% sequencing errors and binned qualities, uncompressed payload.
python3 - "$reads" > "$work/in.sam" <<'PY'
import random, sys
random.seed(7)
n = int(sys.argv[1])
span = 40 * n + 1000
ref = "".join(random.choices("ACGT", k=span + 10000))
print("@HD\tVN:1.6\tSO:coordinate")
print("@SQ\tSN:chr1\tLN:248956422")
print("@RG\tID:rg1\tSM:sample1")
quals = "FFFFFFFFF:::,#"
pos = 10000
for i in range(n):
    pos += random.randint(0, 60)
    seq = list(ref[pos - 1:pos + 149])
    for _ in range(random.choice((0, 0, 1, 1, 2, 3))):
        seq[random.randrange(150)] = random.choice("ACGT")
    q = []
    while len(q) < 150:
        q.extend(random.choice(quals) * random.randint(1, 20))
    flag = random.choice((99, 147, 83, 163))
    print(f"A00123:8:H7LKJDSXX:1:{1101 + i % 40}:{random.randint(1000, 32000)}:{random.randint(1000, 36000)}"
          f"\t{flag}\tchr1\t{pos}\t60\t150M\t=\t{pos + random.randint(100, 400)}\t{random.randint(250, 550)}"
          f"\t{''.join(seq)}\t{''.join(q[:150])}\tRG:Z:rg1\tNM:i:{random.randint(0, 3)}\tAS:i:{random.randint(130, 150)}")
PY
samtools view -u -o "$work/in.ubam" "$work/in.sam"
bgzip -dc "$work/in.ubam" > "$work/in.raw"
rm "$work/in.sam" "$work/in.ubam"
bytes=$(stat -c %s "$work/in.raw")

# Per-thread throughput is measured on CPU time (user + system, children
# included): on a shared machine wall time also counts the time a runnable
# process waits for a core. Wall time is printed beside it. Each figure is
# the best of three runs; prints "wall cpu" in seconds.
measure() {
  local best_w="" best_c="" out w u s c
  for _ in 1 2 3; do
    out=$( { TIMEFORMAT='%R %U %S'; time "$@" > /dev/null 2> /dev/null; } 2>&1 )
    read -r w u s <<< "$out"
    c=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.4f", u + s }')
    if [ -z "$best_c" ] || awk -v a="$c" -v b="$best_c" 'BEGIN { exit !(a < b) }'; then best_c=$c; fi
    if [ -z "$best_w" ] || awk -v a="$w" -v b="$best_w" 'BEGIN { exit !(a < b) }'; then best_w=$w; fi
  done
  echo "$best_w $best_c"
}
mbs() { awk -v b="$bytes" -v t="$1" 'BEGIN { printf "%.1f", b / 1e6 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cpu() { echo "${1#* }"; }
wall() { echo "${1% *}"; }

t_bgzip6=$(measure bash -c "bgzip -l 6 -@1 -c '$work/in.raw' > '$work/ref6.gz'")
t_our6=$(measure "$tool" compress "$work/in.raw" "$work/our6.gz" 6)
t_our1=$(measure "$tool" compress "$work/in.raw" "$work/our1.gz" 1)
t_bgzipd=$(measure bash -c "bgzip -d -@1 -c '$work/ref6.gz' > /dev/null")
t_ourd=$(measure "$tool" decompress "$work/ref6.gz")
cmp <(bgzip -dc "$work/our6.gz") "$work/in.raw"
cmp <(bgzip -dc "$work/our1.gz") "$work/in.raw"

crc=$("$kernels" --benchmark_filter='BM_Crc32(Zlib|Fold)$' --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
      awk -F, '/BM_Crc32Zlib/ { z = $6 } /BM_Crc32Fold/ { f = $6 } END { printf "%.0f %.0f", z / 1e6, f / 1e6 }')
crc_zlib=${crc% *}
crc_fold=${crc#* }

echo "input: $bytes bytes of BAM payload ($reads reads)"
printf "%-30s %14s %14s %12s\n" "" "MB/s (cpu)" "MB/s (wall)" "out bytes"
row() { printf "%-30s %14s %14s %12s\n" "$1" "$(mbs "$(cpu "$2")")" "$(mbs "$(wall "$2")")" "${3:-}"; }
row "bgzip -l 6 -@1" "$t_bgzip6" "$(stat -c %s "$work/ref6.gz")"
row "ours level 6" "$t_our6" "$(stat -c %s "$work/our6.gz")"
row "ours level 1 (fast engine)" "$t_our1" "$(stat -c %s "$work/our1.gz")"
row "bgzip -d -@1" "$t_bgzipd"
row "ours decompress" "$t_ourd"
printf "%-30s %14s\n" "zlib crc32" "$crc_zlib"
printf "%-30s %14s\n" "fast_crc32 folding" "$crc_fold"
echo "ratios on cpu time (on wall time), target:"
echo "  decompression ours / bgzip -d -@1   $(ratio "$(cpu "$t_bgzipd")" "$(cpu "$t_ourd")") ($(ratio "$(wall "$t_bgzipd")" "$(wall "$t_ourd")"))  >= 1"
echo "  level 6 ours / bgzip -l 6 -@1       $(ratio "$(cpu "$t_bgzip6")" "$(cpu "$t_our6")") ($(ratio "$(wall "$t_bgzip6")" "$(wall "$t_our6")"))  >= 1"
echo "  fast path / ours level 6            $(ratio "$(cpu "$t_our6")" "$(cpu "$t_our1")") ($(ratio "$(wall "$t_our6")" "$(wall "$t_our1")"))  >= 3"
echo "  folding CRC / zlib crc32            $(ratio "$crc_fold" "$crc_zlib")  >= 5"
