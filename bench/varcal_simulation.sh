#!/usr/bin/env bash
# VarCal on simulated Vorodazivu calls that hold false calls worth learning:
# reads from a genome with unreferenced paralog copies (mis-mapped reads,
# low MQ), a raised base error rate, and true SNPs at Ti/Tv 2.1.
#   bench/varcal_simulation.sh [--driver PATH] [--ref-size N] [--seed S]
#       [--variant-every N] [--threads T] [--annotation NAME]...
#       [--truth-prior P|none] OUTDIR
# The default genome (6 Mb, a variant every ~200 bases) holds some 7500 true
# SNPs outside the known resource: the novel Ti/Tv of a tranche is a ratio
# over that sample, and a few hundred (the simulation's default density on
# 2 Mb) stray from the whole set's Ti/Tv by ±0.17 by chance alone, more
# than the check allows.
# (--annotation adds to QD, FS, MQ, MQRankSum and ReadPosRankSum; the
# training/truth resource has prior 12 unless --truth-prior is given.)
# Checks, printing one line each and exiting 1 when any fails:
#   - the novel Ti/Tv of the 90% SNP tranche lies within 0.1 of the truth
#     set's SNP Ti/Tv, and falls for the wider tranches;
#   - no NaN or infinity in any VQSLOD, on the calls and on degenerate copies
#     of them (QD missing on every other record, FS one value on every
#     record outside the training resource, MQ 60 everywhere, FS 0
#     everywhere): each run completes or fails with a message and exit != 0;
#   - a training resource of 5 sites fails with a message naming the count.
# A simulation already in OUTDIR/sim is reused.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
driver=$here/build/src/driver size=6000000 threads=8 prior=12 seed= every=200
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --driver) driver=$2; shift 2 ;;
    --ref-size) size=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --variant-every) every=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --annotation) extra+=(--annotation "$2"); shift 2 ;;
    --truth-prior) prior=$2; shift 2 ;;
    -*) echo "varcal_simulation: unknown option $1" >&2; exit 1 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: bench/varcal_simulation.sh [options] OUTDIR" >&2; exit 1; }
out=$1 sim=$1/sim
mkdir -p "$out"
if [ ! -s "$sim/reads.bam" ]; then
  "$here/scripts/simulate-reads" --ref-size "$size" ${seed:+--seed "$seed"} --variant-every "$every" \
    --paralogs 0.05 --error 0.01 --titv 2.1 "$sim" > "$out/simulate.log" 2>&1
fi
calls=$sim/vorodazivu.vcf.gz
if [ ! -s "$calls" ]; then
  "$driver" -t "$threads" -r "$sim/ref.fa" -i "$sim/reads.bam" --algo Vorodazivu "$calls" 2> "$out/vorodazivu.log"
fi
[ -s "$sim/res/training.vcf.gz" ] || "$here/scripts/make-varcal-resources" "$sim/truth.vcf.gz" "$sim/res" > /dev/null
failed=0
check() {  # check CONDITION-TEXT OK(0/1)
  if [ "$2" = 1 ]; then echo "ok    $1"; else echo "FAIL  $1"; failed=1; fi
}

truth_param=truthset,known=false,training=true,truth=true
[ "$prior" = none ] || truth_param+=",prior=$prior"
# runvarcal NAME CALLS TRAINING [extra...]: recal VCF, tranches and log in $out/NAME.*
runvarcal() {
  local name=$1 in=$2 training=$3; shift 3
  set +e
  "$driver" -t "$threads" -r "$sim/ref.fa" --algo VarCal -v "$in" \
    --resource "$training" --resource_param "$truth_param" \
    --resource "$sim/res/known.vcf.gz" --resource_param knownset,known=true,prior=2 \
    --annotation QD --annotation FS --annotation MQ --annotation MQRankSum --annotation ReadPosRankSum \
    ${extra[@]+"${extra[@]}"} --max_mq 60 --tranches_file "$out/$name.tranches" "$@" "$out/$name.recal.vcf.gz" 2> "$out/$name.log"
  local rc=$?
  set -e
  return $rc
}

# finite NAME RC: the run completed with finite scores, or failed with a message.
finite() {
  local name=$1 rc=$2
  if [ "$rc" = 0 ]; then
    local bad
    bad=$(bcftools query -f '%VQSLOD\n' "$out/$name.recal.vcf.gz" | awk '!($1 + 0 == $1) || $1 ~ /inf|nan/' | wc -l)
    check "$name: $(bcftools view -H "$out/$name.recal.vcf.gz" | wc -l) scores, $bad not finite" "$([ "$bad" = 0 ] && echo 1 || echo 0)"
  else
    check "$name: exit $rc with: $(tail -1 "$out/$name.log")" "$([ -s "$out/$name.log" ] && echo 1 || echo 0)"
  fi
}

rc=0; runvarcal calls "$calls" "$sim/res/training.vcf.gz" || rc=$?
finite calls $rc
[ "$rc" = 0 ] || exit 1
echo "tranches (target, novel Ti/Tv, minVQSLod, calls at truth / truth sites):"
awk -F, '!/^#/ && !/^target/ { printf "  %6s  %s  %9s  %s/%s\n", $1, $5, $6, $10, $9 }' "$out/calls.tranches"
truthTitv=$(bcftools view -v snps -H "$sim/truth.vcf.gz" | awk '{ r = $4 $5; if (r ~ /^(AG|GA|CT|TC)$/) ti++; else tv++ } END { printf "%.4f", ti / tv }')
read -r t90 t99 t999 t100 < <(awk -F, '!/^#/ && !/^target/ { printf "%s ", $5 } END { print "" }' "$out/calls.tranches")
# What a tranche without false calls would show: the true SNPs it counts as
# novel are those outside the known resource, a sample whose Ti/Tv strays
# from the whole set's by chance.
novelTitv=$(bcftools view -v snps -H "$sim/truth.vcf.gz" | awk -F'\t' 'NR == FNR { k[$1 ":" $2] = 1; next }
  !(($1 ":" $2) in k) { if ($4 $5 ~ /^(AG|GA|CT|TC)$/) ti++; else tv++ } END { printf "%.4f (%d SNPs)", ti / tv, ti + tv }' \
  <(bcftools view -H "$sim/res/known.vcf.gz") -)
echo "info  truth SNPs outside the known resource: Ti/Tv $novelTitv"
check "truth Ti/Tv $truthTitv, 90% tranche novel Ti/Tv $t90 (within 0.1)" \
  "$(awk -v a="$t90" -v b="$truthTitv" 'BEGIN { d = a - b; print (d < 0 ? -d : d) <= 0.1 ? 1 : 0 }')"
check "novel Ti/Tv falls for wider tranches: $t90 >= $t99 >= $t999 >= $t100" \
  "$(awk -v a="$t90" -v b="$t99" -v c="$t999" -v d="$t100" 'BEGIN { print (a >= b && b >= c && c >= d && a > d) ? 1 : 0 }')"

# Degenerate copies of the calls (INFO rewritten by awk).
degenerate() {  # NAME AWK-PROGRAM
  zcat "$calls" | awk -F'\t' -v OFS='\t' "$2" | bgzip > "$out/$1.vcf.gz"
  tabix -f -p vcf "$out/$1.vcf.gz"
}
zcat "$sim/res/training.vcf.gz" | awk -v OFS='\t' '!/^#/ { print $1, $2 }' > "$out/training.pos"
degenerate half_missing_qd '/^#/ { print; next } { if (++n % 2 == 0) { gsub(/(^|;)QD=[^;]*/, "", $8); sub(/^;/, "", $8) } print }'
degenerate mq_all_60 '/^#/ { print; next } { gsub(/(^|;)MQ=[^;]*/, "&@", $8); gsub(/MQ=[^;@]*@/, "MQ=60.00", $8); print }'
degenerate fs_all_0 '/^#/ { print; next } { gsub(/FS=[^;]*/, "FS=0.000", $8); print }'
# FS one value on every record outside the training resource.
zcat "$calls" | awk -F'\t' -v OFS='\t' 'NR == FNR { t[$1 ":" $2] = 1; next } /^#/ { print; next }
  { if (!(($1 ":" $2) in t)) gsub(/FS=[^;]*/, "FS=3.000", $8); print }' "$out/training.pos" - |
  bgzip > "$out/constant_fs.vcf.gz"
tabix -f -p vcf "$out/constant_fs.vcf.gz"
for name in half_missing_qd mq_all_60 fs_all_0 constant_fs; do
  rc=0; runvarcal "$name" "$out/$name.vcf.gz" "$sim/res/training.vcf.gz" || rc=$?
  finite "$name" $rc
done

# Five training sites for five annotations and eight Gaussians: sites whose
# calls carry every annotation, with rank sums that differ (missing or
# constant values would fail on the earlier normalisation checks).
bcftools query -f '%CHROM\t%POS\t%INFO/MQRankSum\t%INFO/ReadPosRankSum\n' "$calls" |
  awk -F'\t' '$3 != "." && $4 != "." && $3 != 0 && !seen[$3]++ { print $1 ":" $2 }' > "$out/ranked.pos"
zcat "$sim/res/training.vcf.gz" |
  awk -F'\t' 'NR == FNR { ok[$1] = 1; next } /^#/ || ((($1 ":" $2) in ok) && n++ < 5)' "$out/ranked.pos" - |
  bgzip > "$out/five.vcf.gz"
tabix -f -p vcf "$out/five.vcf.gz"
rc=0; runvarcal five "$calls" "$out/five.vcf.gz" || rc=$?
check "5 training sites: exit $rc, $(tail -1 "$out/five.log")" \
  "$([ "$rc" != 0 ] && grep -Eq 'only [0-5] positive training data.*--max_gaussians' "$out/five.log" && echo 1 || echo 0)"
exit $failed
