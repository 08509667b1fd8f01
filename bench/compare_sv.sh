#!/usr/bin/env bash
# TNsv beside its floors on one tumour/normal pair, in one run: at -t N
# (default 4) `driver --algo TNsv` against a ReadWriter pass over the same
# two BAMs (reading, merging and writing every read: the floor TNsv is
# held to, target at most 1.5x) and `samtools view -@N -c -f 1 -F 2` over
# both (a scan of the pair flags). Best of three wall times, with peak
# memory; then bench/sv_pair_count.py checks the evidence against an
# independent count.
#
# Then the callers, on the same BAMs: TNsv followed by the caller's harness
# (tests/sv_call, --sv_type ALL, syn_mode 0; once without the external
# mapper and once with bwa mem at -t N through its wrapper, the mapper's
# own wall time measured apart) against the peers
# `delly call` + `delly filter -f somatic` (OMP_NUM_THREADS=N) and `tiddit
# --sv --skip_assembly` on tumour and normal separately (--threads N; the
# tumour-only calls are kept). Wall times (sums of each tool's steps) and
# peak memory (the largest step), with the ratios ours / delly, and the
# caller's phase timers ("BRNTrav" ... "DCResolve") with their share of our
# wall; then
# bench/sv_accuracy.py scores all three against the truth, with the depth
# ratios of ".bpu" files made by scripts/make-depth-files. The peers come
# from scripts/setup-env with KORV_BENCH_PEERS=1; without them this part
# is skipped.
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

command -v delly >/dev/null && command -v tiddit >/dev/null ||
  { echo "delly or tiddit missing: callers not compared (KORV_BENCH_PEERS=1 scripts/setup-env)"; exit 0; }
harness="$build/tests/sv_call"
[ -x "$harness" ] || { echo "build tests/sv_call in $build first" >&2; exit 1; }
once() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/stdout" 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}
ev=(--data_tmp_output "$work/ev.data.vcf.gz" --mate_tmp_output "$work/ev.mat.vcf.gz" --bam_tmp_output "$work/ev.bam")
read -r et em < <(once "$driver" -t "$n" "${inputs[@]}" --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL "${ev[@]}" "$work/tn")
read -r ct cm < <(once "$harness" -r "$sim/ref.fa" --data "$work/ev.data.vcf.gz" --mate "$work/ev.mat.vcf.gz" \
  --bam "$work/ev.bam" --tumor TUMOR --normal NORMAL --sv_type ALL --syn_mode 0 -t "$n" --profile "$work/ours.vcf.gz")
grep -E '^(BRNTrav|BRNResolve|INSTrav|INSResolve|DCBNDTrav|DCINSTrav|DCResolve):' "$work/stderr" >"$work/phases" || true
[ -s "$sim/ref.fa.bwt" ] || bwa index "$sim/ref.fa" 2>/dev/null
mapcmd="/usr/bin/time -f %e -o '$work/maptime' sh -c 'exec bwa mem -t $n \"\$0\" -'"
read -r mt mm < <(once "$harness" -r "$sim/ref.fa" --data "$work/ev.data.vcf.gz" --mate "$work/ev.mat.vcf.gz" \
  --bam "$work/ev.bam" --tumor TUMOR --normal NORMAL --sv_type ALL --syn_mode 0 -t "$n" --map_cmd "$mapcmd" \
  "$work/ours_map.vcf.gz")
grep -h "records written after realignment" "$work/stderr"
mapper=$(cat "$work/maptime")
printf "TUMOR\ttumor\nNORMAL\tcontrol\n" >"$work/samples.tsv"
read -r dt dm < <(once env OMP_NUM_THREADS="$n" delly call -g "$sim/ref.fa" -o "$work/delly.bcf" "$sim/tumor.bam" "$sim/normal.bam")
read -r ft fm < <(once delly filter -f somatic -o "$work/delly_somatic.bcf" -s "$work/samples.tsv" "$work/delly.bcf")
read -r xt xm < <(once tiddit --sv --skip_assembly --threads "$n" --bam "$sim/tumor.bam" --ref "$sim/ref.fa" -o "$work/tiddit_t")
read -r yt ym < <(once tiddit --sv --skip_assembly --threads "$n" --bam "$sim/normal.bam" --ref "$sim/ref.fa" -o "$work/tiddit_n")
max() { echo $(( $1 > $2 ? $1 : $2 )); }
ow=$(awk -v a="$et" -v b="$ct" 'BEGIN { print a + b }'); om=$(max "$em" "$cm")
dw=$(awk -v a="$dt" -v b="$ft" 'BEGIN { print a + b }'); dmm=$(max "$dm" "$fm")
tw=$(awk -v a="$xt" -v b="$yt" 'BEGIN { print a + b }'); tm2=$(max "$xm" "$ym")
printf '%-34s %10s %12s\n' caller "wall (s)" "peak (MiB)"
printf '%-34s %10s %12d\n' "TNsv + caller (-t $n)" "$ow" $((om / 1024))
mw=$(awk -v a="$et" -v b="$mt" 'BEGIN { print a + b }'); mmm=$(max "$em" "$mm")
printf '%-34s %10s %12d\n' "TNsv + caller + mapper (-t $n)" "$mw" $((mmm / 1024))
printf '%-34s %10s %12d\n' "delly call + filter somatic" "$dw" $((dmm / 1024))
printf '%-34s %10s %12d\n' "tiddit tumour + normal" "$tw" $((tm2 / 1024))
echo "caller phase timers (TNsv + caller wall $ow s):"
awk -v w="$ow" '{ printf "  %-12s %8.3f s real  %5.1f%% of the wall\n", $1, $(NF-1), 100 * $(NF-1) / w }' "$work/phases"
awk -v a="$ow" -v b="$dw" -v c="$om" -v d="$dmm" -v e="$tw" -v f="$tm2" 'BEGIN {
  printf "ours / delly: wall %.2fx (target <= 1.0x), peak %.2fx (target <= 1.0x); ours / tiddit: wall %.2fx, peak %.2fx\n", a / b, c / d, a / e, c / f }'
awk -v m="$mapper" -v c="$mt" -v w="$mw" -v d="$dw" 'BEGIN {
  printf "mapper (bwa mem -t '"$n"'): %.2f s, %.0f%% of the caller with mapper, %.0f%% of the whole run; whole run with mapper / delly: wall %.2fx (target <= 1.0x)\n", m, 100 * m / c, 100 * m / w, w / d }'
scripts/make-depth-files --threads "$n" "$sim/normal.bam" "$work/normal" 
scripts/make-depth-files --threads "$n" "$sim/tumor.bam" "$work/tumor"
/usr/bin/python3 bench/sv_accuracy.py "$sim/truth.vcf" ours="$work/ours_map.vcf.gz" ours_nomap="$work/ours.vcf.gz" delly="$work/delly_somatic.bcf" \
  tiddit="$work/tiddit_t.vcf:$work/tiddit_n.vcf" --pass-only delly,tiddit \
  --depth "$work/normal" "$work/tumor" --sv-depth "$build/tests/sv_depth"
