#!/usr/bin/env bash
# Peak memory of a sharded Mutaris SV job's last step against the one pass:
# Mutaris with both detectors over a tumour/normal pair of
# scripts/simulate-sv, once in one pass and once cut into shards (the first
# contig's halves, then one shard per other contig) whose parts are joined
# by --merge, --merge_sv_data, --merge_sv_mate and `samtools merge -c -p` +
# `samtools index` (the evidence BAMs), then finished by --sv_solver. Prints
# the peak RSS (GNU time's %M) and wall time of the one pass, of the
# largest shard and merge step and of --sv_solver, the solver's peak over
# the one pass's, and whether the two outputs' records are identical.
#
#   bench/sv_merge_memory.sh [BUILD_DIR] [SIM_DIR] [THREADS]
#
# BUILD_DIR defaults to build, SIM_DIR to $TMPDIR/korv_sv_sim (made by
# scripts/simulate-sv when it holds no tumor.bam), THREADS to 2. Needs
# samtools and GNU time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build} sim=${2:-${TMPDIR:-/tmp}/korv_sv_sim} t=${3:-2}
driver=$build/src/driver
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
command -v samtools >/dev/null || { echo "needs samtools" >&2; exit 1; }
[ -s "$sim/tumor.bam" ] || scripts/simulate-sv --threads "$t" "$sim" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/sv_merge_memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
inputs=(-r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam")
mut=(--algo Mutaris --tumor_sample TUMOR --normal_sample NORMAL)
# label, then the command; appends "label seconds KB" to $work/times.
timed() {
  local label=$1; shift
  if ! /usr/bin/time -o "$work/time1" -f "$label %e %M" "$@" >/dev/null 2>"$work/stderr"; then
    echo "$label failed:" >&2; cat "$work/stderr" >&2; exit 1
  fi
  cat "$work/time1" >> "$work/times"
}
body() { gzip -dc "$1" | grep -v '^##' || true; }

timed one-pass "$driver" "${inputs[@]}" -t "$t" "${mut[@]}" "$work/one.vcf.gz"

mapfile -t contigs < <(cut -f1,2 "$sim/ref.fa.fai")
first=${contigs[0]%%$'\t'*} len=${contigs[0]##*$'\t'}
shards=("$first:1-$((len / 2))" "$first:$((len / 2 + 1))-$len")
for c in "${contigs[@]:1}"; do shards+=("${c%%$'\t'*}"); done
small=() data=() mate=() bams=()
for i in "${!shards[@]}"; do
  timed "shard$i" "$driver" "${inputs[@]}" -t "$t" --shard "${shards[$i]}" "${mut[@]}" \
    --sv_data_tmp_output "$work/s$i.data.vcf.gz" --sv_bam_tmp_output "$work/s$i.bam" \
    --sv_mate_tmp_output "$work/s$i.mat.vcf.gz" "$work/s$i.vcf.gz"
  small+=("$work/s$i.vcf.gz") data+=("$work/s$i.data.vcf.gz") mate+=("$work/s$i.mat.vcf.gz")
  bams+=("$work/s$i.bam")
done
timed merge "$driver" --algo Mutaris --merge "$work/m.vcf.gz" "${small[@]}"
timed merge_sv_data "$driver" --algo Mutaris --merge_sv_data "$work/m.data.vcf.gz" "${data[@]}"
timed merge_sv_mate "$driver" --algo Mutaris --merge_sv_mate "$work/m.mat.vcf.gz" "${mate[@]}"
timed samtools_merge samtools merge -c -p -f -o "$work/m.bam" "${bams[@]}"
timed samtools_index samtools index "$work/m.bam"
timed sv_solver "$driver" "${inputs[@]}" -t "$t" "${mut[@]}" --sv_solver --pre_output "$work/m.vcf.gz" \
  --sv_data_tmp_output "$work/m.data.vcf.gz" --sv_bam_tmp_output "$work/m.bam" \
  --sv_mate_tmp_output "$work/m.mat.vcf.gz" "$work/solved.vcf.gz"

same=$(cmp -s <(body "$work/solved.vcf.gz") <(body "$work/one.vcf.gz") && echo identical || echo DIFFERENT)
echo "Mutaris SV job on $sim at -t $t, ${#shards[@]} shards: --sv_solver output and one pass $same" \
  "($(body "$work/one.vcf.gz" | grep -vc '^#') records)"
awk -v n="${#shards[@]}" '
  { wall[$1] = $2; kb[$1] = $3 }
  $1 ~ /^shard/ && $3 > shardKb { shardKb = $3; shardWall = $2 }
  $1 ~ /^(merge|samtools)/ && $3 > mergeKb { mergeKb = $3; mergeStep = $1 }
  END {
    printf "%-32s %10s %9s\n", "step", "peak MB", "wall s"
    printf "%-32s %10.1f %9.2f\n", "one pass", kb["one-pass"] / 1024, wall["one-pass"]
    printf "%-32s %10.1f %9.2f\n", "largest of " n " shards", shardKb / 1024, shardWall
    printf "%-32s %10.1f %9.2f\n", "largest merge (" mergeStep ")", mergeKb / 1024, wall[mergeStep]
    printf "%-32s %10.1f %9.2f\n", "--sv_solver", kb["sv_solver"] / 1024, wall["sv_solver"]
    printf "--sv_solver peak / one pass peak: %.2fx\n", kb["sv_solver"] / kb["one-pass"]
  }' "$work/times"
