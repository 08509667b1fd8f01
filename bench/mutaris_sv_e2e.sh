#!/usr/bin/env bash
# Mutaris with both detectors on a tumour/normal pair of scripts/simulate-sv:
#  - its structural-variant records against the caller's harness
#    (tests/sv_call) run on the same evidence files with the same
#    parameters;
#  - its small-variant records against a run with the SV detector off
#    (nothing outside a mask may be lost), and no small record inside a
#    passing SV mask (with --sv_mask_ext 1000);
#  - the merged output for -t 1 and -t T, run to run, and for three
#    sharded runs joined by --merge/--merge_sv_data/--merge_sv_mate and
#    finished by --sv_solver;
#  - wall time and peak RSS of the one-pass run against the small-variant
#    run plus the harness run separately (and plus the TNsv run that
#    collects the harness's evidence).
#
#   bench/mutaris_sv_e2e.sh BUILD_DIR SIM_DIR [THREADS]
#
# SIM_DIR holds ref.fa (with its bwa index), tumor.bam, normal.bam (the
# output of scripts/simulate-sv). Needs samtools, bcftools, GNU time.
set -euo pipefail
build=$1 sim=$2 t=${3:-2}
driver=$build/src/driver harness=$build/tests/sv_call
work=$(mktemp -d "${TMPDIR:-/tmp}/mutaris_sv_e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
inputs=(-r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam")
run() { "$driver" "${inputs[@]}" "$@"; }
mut=(--algo Mutaris --tumor_sample TUMOR --normal_sample NORMAL)
body() { gzip -dc "$1" | grep -v '^#' || true; }
timed() {
  local label=$1; shift
  /usr/bin/time -o "$work/time1" -f "$label %e s %M KB" "$@" 2>/dev/null >/dev/null
  cat "$work/time1" >> "$work/times"
}

# 1. one pass, evidence kept; the harness on that evidence.
timed both "$driver" "${inputs[@]}" -t "$t" "${mut[@]}" --keep_tmp_output --sv_data_tmp_output "$work/ev.data.vcf.gz" \
  --sv_bam_tmp_output "$work/ev.bam" --sv_mate_tmp_output "$work/ev.mat.vcf.gz" --pre_output "$work/pre.vcf.gz" \
  "$work/both.vcf.gz"
timed harness "$harness" -r "$sim/ref.fa" --data "$work/ev.data.vcf.gz" --mate "$work/ev.mat.vcf.gz" \
  --bam "$work/ev.bam" --tumor TUMOR --normal NORMAL -t "$t" "$work/harness.vcf.gz"
timed small "$driver" "${inputs[@]}" -t "$t" "${mut[@]}" --disable_detector sv "$work/small.vcf.gz"
# the evidence a separate SV run would collect first
timed tnsv "$driver" "${inputs[@]}" -t "$t" --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL "$work/tnsv"
body "$work/harness.vcf.gz" | awk -F'\t' '$7 == "PASS" || $7 == "."' > "$work/h.txt"
body "$work/pre.vcf.gz" > "$work/pre.txt"
body "$work/both.vcf.gz" | grep -v -x -F -f "$work/pre.txt" > "$work/sv.txt" || true
echo "SV records: harness $(wc -l < "$work/h.txt"), merged $(wc -l < "$work/sv.txt");" \
  "$(cmp -s "$work/h.txt" "$work/sv.txt" && echo equal || echo DIFFERENT)"
body "$work/both.vcf.gz" | grep -v -x -F -f "$work/h.txt" > "$work/both-small.txt" || true
echo "small records: merged $(wc -l < "$work/both-small.txt"), SV detector off $(body "$work/small.vcf.gz" | wc -l);" \
  "$(body "$work/small.vcf.gz" | cmp -s - "$work/both-small.txt" && echo equal || echo DIFFERENT)"

# 2. masks: with an extension of 1000 no small record lies in a mask, and
#    every small record left out lies in one.
run -t "$t" "${mut[@]}" --sv_mask_ext 1000 "$work/masked.vcf.gz" 2>/dev/null
/usr/bin/python3 - "$work/h.txt" "$work/pre.txt" "$work/masked.vcf.gz" <<'PY'
import gzip, re, sys
masks = {}
for line in open(sys.argv[1]):
    f = line.split("\t")
    b = int(f[1]) - 1
    m = re.search(r"(?:^|;)END=(\d+)", f[7])
    e = int(m.group(1)) if m else b + len(f[3])
    if "IMPRECISE" in f[7]:
        cp = re.search(r"CIPOS=(-?\d+)", f[7]); ce = re.search(r"CIEND=[^,]*,(-?\d+)", f[7])
        if cp: b = max(0, b + int(cp.group(1)))
        if ce: e = max(0, e + int(ce.group(1)))
    masks.setdefault(f[0], []).append((max(0, b - 1000), e + 1000))
def inmask(f):
    b = int(f[1]) - 1
    m = re.search(r"(?:^|;)END=(\d+)", f[7])
    e = int(m.group(1)) if m else b + len(f[3])
    return any(mb < e and b < me for mb, me in masks.get(f[0], []))
sv = set(open(sys.argv[1]))
out = [l for l in gzip.open(sys.argv[3], "rt") if not l.startswith("#")]
small_out = [l for l in out if l not in sv]
pre = [l for l in open(sys.argv[2])]
inside = sum(inmask(l.split("\t")) for l in small_out)
lost = [l for l in pre if l not in set(small_out)]
lost_outside = sum(not inmask(l.split("\t")) for l in lost)
print(f"mask 1000: {len(small_out)} small records written, {inside} inside a mask; "
      f"{len(lost)} left out, {lost_outside} of them outside every mask")
PY

# 3. determinism.
run -t 1 "${mut[@]}" "$work/t1.vcf.gz" 2>/dev/null
run -t "$t" "${mut[@]}" "$work/again.vcf.gz" 2>/dev/null
echo "-t 1 vs -t $t: $(cmp -s <(body "$work/t1.vcf.gz") <(body "$work/both.vcf.gz") && echo identical || echo DIFFERENT);" \
  "run to run: $(cmp -s <(body "$work/again.vcf.gz") <(body "$work/both.vcf.gz") && echo identical || echo DIFFERENT)"
mapfile -t contigs < <(cut -f1,2 "$sim/ref.fa.fai")
first=${contigs[0]%%$'\t'*} len=${contigs[0]##*$'\t'}
shards=("$first:1-$((len / 2))" "$first:$((len / 2 + 1))-$len")
for c in "${contigs[@]:1}"; do shards+=("${c%%$'\t'*}"); done
small=() data=() mate=() bams=()
for i in "${!shards[@]}"; do
  run -t "$t" --shard "${shards[$i]}" "${mut[@]}" --sv_data_tmp_output "$work/s$i.data.vcf.gz" \
    --sv_bam_tmp_output "$work/s$i.bam" --sv_mate_tmp_output "$work/s$i.mat.vcf.gz" "$work/s$i.vcf.gz" 2>/dev/null
  small+=("$work/s$i.vcf.gz") data+=("$work/s$i.data.vcf.gz") mate+=("$work/s$i.mat.vcf.gz") bams+=("$work/s$i.bam")
done
"$driver" --algo Mutaris --merge "$work/m.vcf.gz" "${small[@]}" 2>/dev/null
"$driver" --algo Mutaris --merge_sv_data "$work/m.data.vcf.gz" "${data[@]}" 2>/dev/null
"$driver" --algo Mutaris --merge_sv_mate "$work/m.mat.vcf.gz" "${mate[@]}" 2>/dev/null
samtools merge -f -o "$work/m.bam" "${bams[@]}" && samtools index "$work/m.bam"
run -t "$t" "${mut[@]}" --sv_solver --pre_output "$work/m.vcf.gz" --sv_data_tmp_output "$work/m.data.vcf.gz" \
  --sv_bam_tmp_output "$work/m.bam" --sv_mate_tmp_output "$work/m.mat.vcf.gz" "$work/solved.vcf.gz" 2>/dev/null
echo "${#shards[@]} shards + sv_solver vs one run: $(cmp -s <(body "$work/solved.vcf.gz") <(body "$work/both.vcf.gz") && echo identical || echo DIFFERENT)"
echo "bcftools view on the merged output: $(bcftools view "$work/both.vcf.gz" 2>&1 >/dev/null | wc -l) lines on stderr"

# 4. time.
cat "$work/times"
awk '$1 == "both" { b = $2; bm = $4 } $1 == "harness" { h = $2; hm = $4 } $1 == "small" { s = $2; sm = $4 }
     $1 == "tnsv" { v = $2; vm = $4 }
     END { printf "one pass / (small + harness): wall %.2fx; one pass / (small + TNsv + harness): %.2fx\n", b / (s + h), b / (s + v + h)
           printf "peak RSS: one pass %d KB, small %d KB, TNsv %d KB, harness %d KB\n", bm, sm, vm, hm }' "$work/times"
