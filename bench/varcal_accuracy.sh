#!/usr/bin/env bash
# Does recalibration filter better than hard filters? On a seeded
# simulation whose unfiltered calls hold real false positives (paralogs
# the reference lacks, a raised base error rate, polymerase slippage in
# homopolymers and tandem repeats, Ti/Tv 2.1):
#   Vorodazivu (low call and emit thresholds) -> VarCal SNP -> ApplyVarCal
#   SNP -> VarCal INDEL on that output -> ApplyVarCal INDEL,
# with the training/truth and known resources cut from the truth set by
# scripts/make-varcal-resources. Scored against the whole truth set with
# bench/call_accuracy.py and bench/vqslod_thresholds.py; per class:
# unfiltered, hard-filtered, PASS at each tranche, and the VQSLOD threshold
# at set recalls and at the hard filter's recall. Then wall time and peak
# RSS of VarCal + ApplyVarCal against bcftools annotate + filter.
#   bench/varcal_accuracy.sh [--ci] [--real-like] [--ref-size N] [--coverage X]
#       [--seed S] [--threads T] [--truth-prior P|none] [--error E] [--indel-error R]
#       [--variant-every N] [--no-gate] [out-dir]
# --ci: a small genome (seconds), with gates pinned just below its figures
# so that a change for the worse fails.
# --real-like (options after it override its settings): a 4 Mb genome
# without paralogs whose few false calls (1.5-3.5% of the SNP calls) come
# from base errors, homopolymer stutter and PCR duplicates, with MQ 60 on
# most reads: true and false calls then overlap in every
# annotation, as in real call sets, and an annotation piled on one value
# (MQRankSum 0, FS 0, MQ 60) must not decide the score. Run it at 30x and at
# --coverage 8.
# Per class it also prints the chance that a false call outranks a true one,
# by VQSLOD and by QD alone. Exits 1 when the simulation is outside its
# profile (paralogs: unfiltered SNP precision above 0.97; real-like: outside
# 0.965-0.99) or a gate fails (--no-gate: report only). Gates at 20x and
# above: that chance by VQSLOD at most max(0.05, QD's); SNP recall at 99 and
# the false SNPs at the hard filter's recall against the factors below.
# Below 20x: the chance at most 0.15 and the SNP F1 at 99 at least the
# unfiltered one. Indel gates of the real-like profile: "no harm" at 99
# (recall >= 0.95 x unfiltered, precision not below unfiltered), the hard
# filter a figure only. Needs a built driver (build/src/driver, or
# $KORV_DRIVER).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=varcal-accuracy size=2000000 cov=30 seed=20261213 threads=8 gate=1
paralogs=0.05 error=0.005 varevery=700 stutter=0 pcrdups=0 strevery=0 lowcx=0 reallike=0
# Slippage at this rate makes about one unfiltered indel call in six false
# (precision 0.82-0.88 from 0.6 to 6 Mb); without it the calls hold almost
# no false indels and the indel gates judge nothing.
indelerror=0.0002
# The training/truth resource is a random half of the true sites, so its
# sites must score like every other true site for the tranche sensitivity,
# measured on them, to hold for all true sites: it gets the prior of a site
# outside the resources (2). A higher prior lifts it above the other true
# sites (by about 1.4 log10 units at 12), and tranche 99 then keeps only
# some 96% of the true SNPs.
prior=2
# Gates, as factors of the unfiltered or hard-filtered figure: SNP recall
# at tranche 99, SNP fp at 99, SNP fp at the hard filter's recall, and the
# same for indels.
snp_recall=0.98 snp_fp=0.5 snp_hard=0.8 indel_recall=0.95 indel_fp=0.7 indel_hard=1
while [ $# -gt 0 ]; do
  case "$1" in
    --ci)
      size=600000 snp_recall=0.97 snp_fp=0.65 snp_hard=0.68 indel_recall=0.92 indel_fp=0.7 indel_hard=1.6
      shift ;;
    --real-like)
      # Microsatellites, VNTRs and low-complexity stretches give the few
      # reads below MQ 60 (without them MQRankSum is 0 at every site).
      reallike=1 paralogs=0 error= indelerror=0 stutter=0.1 pcrdups=0.1 strevery=3000 lowcx=30000
      varevery=300 size=4000000 snp_hard=1
      shift ;;
    --ref-size) size=$2; shift 2 ;;
    --coverage) cov=$2; shift 2 ;;
    --error) error=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --truth-prior) prior=$2; shift 2 ;;
    --indel-error) indelerror=$2; shift 2 ;;
    --variant-every) varevery=$2; shift 2 ;;
    --no-gate) gate=0; shift ;;
    -*) echo "varcal_accuracy: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
# Real-like base errors: 1.5% at 20x and above, 0.5% below; either makes
# some 1.5-3.5% of the SNP calls false (coincident errors, and errors
# shared by PCR duplicates).
[ -n "$error" ] || error=$(awk -v c="$cov" 'BEGIN { print (c >= 20) ? 0.015 : 0.005 }')
driver=${KORV_DRIVER:-$here/build/src/driver}
for tool in python3 bcftools bgzip tabix /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "varcal_accuracy: needs $tool" >&2; exit 1; }
done
mkdir -p "$out"
sim=$out/sim
params="$size $cov $seed $paralogs $error"
params+=" $indelerror $varevery"
[ "$reallike" = 0 ] || params+=" $stutter $pcrdups $strevery $lowcx"
if [ ! -s "$sim/reads.bam" ] || [ "$(cat "$sim/params" 2>/dev/null)" != "$params" ]; then
  "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --seed "$seed" --paralogs "$paralogs" \
    --error "$error" --indel-error "$indelerror" --variant-every "$varevery" --titv 2.1 --threads "$threads" \
    --stutter "$stutter" --pcr-dups "$pcrdups" --str-every "$strevery" --low-complexity "$lowcx" "$sim" >/dev/null
  echo "$params" > "$sim/params"
fi
ref=$sim/ref.fa truth=$sim/truth.vcf.gz

# Runs a command under /usr/bin/time; appends "label wall-seconds peak-KB"
# to $out/times.
timed() {
  local label=$1
  shift
  /usr/bin/time -f "$label %e %M" -a -o "$out/times" "$@"
}
: > "$out/times"

# Calls already made from this simulation are reused (the recalibration is
# what the bench compares between builds).
if [ ! -s "$out/raw.vcf.gz" ] || [ "$sim/params" -nt "$out/raw.vcf.gz" ]; then
  "$driver" -t "$threads" -r "$ref" -i "$sim/reads.bam" --algo Vorodazivu --call_conf 10 --emit_conf 10 \
    "$out/raw.vcf.gz" 2> "$out/vorodazivu.log"
fi
"$here/scripts/make-varcal-resources" --seed "$seed" "$truth" "$out/res" >/dev/null

# Scores one class of a call set: the call_accuracy line with fp= added.
score() {  # label class file [--pass-only]
  local label=$1 class=$2 file=$3
  shift 3
  python3 "$here/bench/call_accuracy.py" "$ref" "$truth" "$file" --label "$label" "$@" |
    awk -F'\t' -v c="$class" '$2 == c {
      split($4, a, "="); split($5, b, "=")
      sub(/\tgt_concordance=.*/, "")
      print $0 "\tfp=" a[2] - b[2] }'
}
field() { sed -n "s/.*\t$1=\([^\t]*\).*/\1/p" <<< "$2"; }

unf_snp=$(score unfiltered SNP "$out/raw.vcf.gz")
unf_indel=$(score unfiltered INDEL "$out/raw.vcf.gz")
echo "$unf_snp"
echo "$unf_indel"
if [ "$reallike" = 1 ]; then
  if awk -v p="$(field precision "$unf_snp")" 'BEGIN { exit !(p < 0.965 || p > 0.99) }'; then
    echo "varcal_accuracy: unfiltered SNP precision $(field precision "$unf_snp") outside 0.965-0.99: not the" \
      "real-like profile" >&2
    exit 1
  fi
elif awk -v p="$(field precision "$unf_snp")" 'BEGIN { exit !(p > 0.97) }'; then
  echo "varcal_accuracy: unfiltered SNP precision $(field precision "$unf_snp") above 0.97: the simulation is too easy" >&2
  exit 1
fi

truth_param=truthset,known=false,training=true,truth=true
[ "$prior" = none ] || truth_param+=",prior=$prior"
resources=(--resource "$out/res/training.vcf.gz" --resource_param "$truth_param"
           --resource "$out/res/known.vcf.gz" --resource_param "knownset,known=true,prior=2")
levels=(--tranche 90 --tranche 99 --tranche 99.9 --tranche 100)
indel_annotations=(--annotation QD --annotation FS --annotation SOR --annotation MQRankSum --annotation ReadPosRankSum)
# Without paralogs the reads at the training indels all have MQ 60: their
# MQRankSum is constant, which VarCal refuses.
[ "$reallike" = 0 ] || indel_annotations=(--annotation QD --annotation FS --annotation SOR --annotation ReadPosRankSum)
timed VarCal_SNP "$driver" -t "$threads" -r "$ref" --algo VarCal -v "$out/raw.vcf.gz" --var_type SNP \
  "${resources[@]}" "${levels[@]}" --max_mq 60 \
  --annotation QD --annotation FS --annotation SOR --annotation MQ --annotation MQRankSum \
  --annotation ReadPosRankSum --tranches_file "$out/snp.tranches" "$out/recal.snp.vcf.gz" 2> "$out/varcal.snp.log"
timed ApplyVarCal_SNP "$driver" -t "$threads" -r "$ref" --algo ApplyVarCal -v "$out/raw.vcf.gz" --var_type SNP \
  --recal "$out/recal.snp.vcf.gz" --tranches_file "$out/snp.tranches" --sensitivity 99 "$out/snp.vcf.gz" \
  2> "$out/apply.snp.log"
timed VarCal_INDEL "$driver" -t "$threads" -r "$ref" --algo VarCal -v "$out/snp.vcf.gz" --var_type INDEL \
  "${resources[@]}" "${levels[@]}" \
  "${indel_annotations[@]}" --tranches_file "$out/indel.tranches" "$out/recal.indel.vcf.gz" 2> "$out/varcal.indel.log"
timed ApplyVarCal_INDEL "$driver" -t "$threads" -r "$ref" --algo ApplyVarCal -v "$out/snp.vcf.gz" \
  --var_type INDEL --recal "$out/recal.indel.vcf.gz" --tranches_file "$out/indel.tranches" --sensitivity 99 \
  "$out/final.vcf.gz" 2> "$out/apply.indel.log"

bcftools filter -e 'QD<2 || FS>60 || MQ<40' -s HARD -Oz -o "$out/hard.snp.vcf.gz" "$out/raw.vcf.gz"
bcftools filter -e 'QD<2 || FS>200' -s HARD -Oz -o "$out/hard.indel.vcf.gz" "$out/raw.vcf.gz"
hard_snp=$(score hard-filtered SNP "$out/hard.snp.vcf.gz" --pass-only)
hard_indel=$(score hard-filtered INDEL "$out/hard.indel.vcf.gz" --pass-only)
echo "$hard_snp"
echo "$hard_indel"

declare -A pass99
for level in 90 99 99.9 100; do
  for class in SNP INDEL; do
    lower=${class,,}
    "$driver" -t "$threads" -r "$ref" --algo ApplyVarCal -v "$out/raw.vcf.gz" --var_type "$class" \
      --recal "$out/recal.$lower.vcf.gz" --tranches_file "$out/$lower.tranches" --sensitivity "$level" \
      "$out/tranche.$lower.$level.vcf.gz" 2>/dev/null
    line=$(score "PASS@$level" "$class" "$out/tranche.$lower.$level.vcf.gz" --pass-only)
    echo "$line"
    [ "$level" = 99 ] && pass99[$class]=$line
  done
done

curve=$(python3 "$here/bench/vqslod_thresholds.py" "$ref" "$truth" "$out/final.vcf.gz" \
  --at "SNP=$(field recall "$hard_snp")" --at "INDEL=$(field recall "$hard_indel")")
echo "$curve"

# The same filtering with bcftools: VQSLOD copied from the recal VCF (by
# position: bcftools pairs VCF annotation records by allele, which the
# recal records do not carry), then a filter at the 99 tranche's score.
min99=$(awk -F, '$1 == "99.00" { print $6 }' "$out/snp.tranches")
echo '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="score">' > "$out/vqslod.hdr"
timed bcftools_annotate sh -c "bcftools query -f '%CHROM\t%POS\t%INFO/VQSLOD\n' '$out/recal.snp.vcf.gz' |
  bgzip > '$out/recal.snp.tab.gz' && tabix -f -s1 -b2 -e2 '$out/recal.snp.tab.gz' &&
  bcftools annotate --threads $threads -a '$out/recal.snp.tab.gz' -h '$out/vqslod.hdr' -c CHROM,POS,INFO/VQSLOD \
    -Oz -o '$out/bcftools.annotated.vcf.gz' '$out/raw.vcf.gz'"
timed bcftools_filter bcftools filter --threads "$threads" -e "TYPE=\"snp\" && VQSLOD<$min99" -s LOW_VQSLOD \
  -Oz -o "$out/bcftools.filtered.vcf.gz" "$out/bcftools.annotated.vcf.gz"
awk '{ printf "time\t%s\twall=%.2fs\tpeak_rss=%.1fMB\n", $1, $2, $3 / 1024 }' "$out/times"
ours=$(awk '$1 == "ApplyVarCal_SNP" { print $2 }' "$out/times")
theirs=$(awk '$1 ~ /^bcftools_/ { s += $2 } END { print s }' "$out/times")
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "time\tApplyVarCal/bcftools pair\t%.2f (target <= 0.50)\n", (b > 0 ? a / b : 0) }'

[ "$gate" = 1 ] || exit 0
status=0
gate() {  # description, awk condition over a and b, a, b
  if awk -v a="$3" -v b="$4" "BEGIN { exit !($2) }"; then echo "gate ok    $1 ($3 vs $4)"
  else echo "gate FAIL  $1 ($3 vs $4)"; status=1; fi
}
vq_fp() { awk -F'\t' -v c="$1" '$2 == c && $3 ~ /of truth/ { sub("fp=", "", $7); print $7 }' <<< "$curve"; }
ranked() { awk -F'\t' -v c="$1" -v k="$2" '$1 == "ranking" && $2 == c {
  for (i = 4; i <= NF; ++i) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' <<< "$curve"; }
if [ "$cov" -ge 20 ]; then
  gate "SNP P(false outranks true) by VQSLOD <= max(0.05, QD's)" "a <= (b > 0.05 ? b : 0.05)" \
    "$(ranked SNP VQSLOD)" "$(ranked SNP QD)"
  gate "SNP recall at 99 >= $snp_recall x unfiltered" "a >= $snp_recall * b" \
    "$(field recall "${pass99[SNP]}")" "$(field recall "$unf_snp")"
  [ "$reallike" = 1 ] ||
    gate "SNP fp at 99 <= $snp_fp x unfiltered" "a <= $snp_fp * b" "$(field fp "${pass99[SNP]}")" \
      "$(field fp "$unf_snp")"
  gate "SNP VQSLOD fp at the hard recall <= $snp_hard x hard" "a <= $snp_hard * b" "$(vq_fp SNP)" \
    "$(field fp "$hard_snp")"
else
  gate "SNP P(false outranks true) by VQSLOD <= 0.15" "a <= 0.15" "$(ranked SNP VQSLOD)" 0.15
  gate "SNP F1 at 99 >= unfiltered" "a >= b" "$(field F1 "${pass99[SNP]}")" "$(field F1 "$unf_snp")"
fi
if [ "$reallike" = 1 ]; then
  # Few false indels to learn from: the recalibration must do no harm.
  gate "INDEL recall at 99 >= 0.95 x unfiltered" "a >= 0.95 * b" \
    "$(field recall "${pass99[INDEL]}")" "$(field recall "$unf_indel")"
  gate "INDEL precision at 99 >= unfiltered" "a >= b" \
    "$(field precision "${pass99[INDEL]}")" "$(field precision "$unf_indel")"
  echo "figure     INDEL VQSLOD fp at the hard recall $(vq_fp INDEL), hard filter $(field fp "$hard_indel")"
elif [ "$cov" -ge 20 ]; then
  gate "INDEL recall at 99 >= $indel_recall x unfiltered" "a >= $indel_recall * b" \
    "$(field recall "${pass99[INDEL]}")" "$(field recall "$unf_indel")"
  gate "INDEL fp at 99 <= $indel_fp x unfiltered" "a <= $indel_fp * b" "$(field fp "${pass99[INDEL]}")" \
    "$(field fp "$unf_indel")"
  gate "INDEL VQSLOD fp at the hard recall <= $indel_hard x hard" "a <= $indel_hard * b" "$(vq_fp INDEL)" \
    "$(field fp "$hard_indel")"
fi
exit $status
