#!/usr/bin/env bash
# Runs every algo that writes output with two drivers on the same inputs and
# compares what they write, less what carries the date or the command line:
# for changes that must not change any output byte or text.
#   bench/output_identity.sh OLD-DRIVER NEW-DRIVER [--threads T[,T...]] [--repeat R] [out-dir]
# e.g. bench/output_identity.sh before/driver build/src/driver --threads 1,8 out
# With --repeat R the NEW driver runs every command R times and each later
# run's files must equal its first run's (bench/identity_lib.sh).
# Each thread count T (default 8; 1,8 runs both) writes to out-dir/tT/: the
# callers through bench/caller_identity.sh (callers/), then (outputs/)
#   ReadWriter to BAM, to CRAM and from CRAM; the read metrics in one pass
#   with ReadWriter (AlignmentStat, MeanQualityByCycle, QualDistribution,
#   GCBias with summary, InsertSizeMetricAlgo, HsMetricAlgo), again on two
#   read groups per read group; CoverageMetrics with every report, plain and
#   over intervals with partitions and a gene list; LocusCollector, Dedup
#   (marks with metrics, --rmdup, --output_dup_read_name, --dup_read_name;
#   score files empty and full; two --shard parts and their --merge);
#   QualCal (whole, two --shard parts and their --merge) and ReadWriter
#   -q; Realigner with and without known sites;
#   RNASplitReadsAtJunction with histograms and --ignore_overhang;
#   ContaminationAssessment (META with base report, READGROUP);
#   CollectVCMetrics; VariantEvaluator; VarCal SNP and INDEL (recal VCF,
#   tranches, plot file) and ApplyVarCal (SNP and INDEL at a sensitivity,
#   SNP at the VQSLOD cutoff).
# An algo that reads another's output reads the OLD driver's, so a
# difference shows where it starts. Once (out-dir/help/): `driver` without
# arguments, `driver --help`, an unknown algo and `driver --help --algo X`
# for every algo either driver lists, and VariantEvaluator (unlisted):
# standard output, standard error and exit status, byte for byte.
# Comparison (bench/identity_lib.sh): every file either driver wrote; BAM
# and CRAM as `samtools view -h` less @PG, VCF and other text less the
# ##fileDate, ##...CommandLine and ##source lines, binary files byte for
# byte. Both drivers run as "driver" with the same arguments, so the lines
# left out must agree too once their dates are masked, and BAM and CRAM
# byte for byte. Indexes byte for byte, or where the indexed file's
# compressed bytes differ (a VCF's date) entry by entry at uncompressed
# offsets (bench/index_entries.py). One line per file: "same:", "DIFFERS:",
# "MISSING:" or "FAILED:" (a run that failed; its exit status is a file
# compared too).
# Simulations and inputs made from them are kept in out-dir (sim-*,
# inputs/) and reused by later runs: scripts/simulate-reads (two 1 Mb
# samples, and one with paralogs and raised errors whose calls, made once
# by the OLD driver at -t 8, feed VarCal and the call-set metrics),
# simulate-duplicates, simulate-spliced, simulate-qualcal,
# simulate-contamination and make-varcal-resources. Needs samtools,
# python3, bwa and wgsim. Exit 0 when every output agrees.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,/^set /{/^#/p}' "$0"; exit 1; }
old=$(readlink -f "$1") new=$(readlink -f "$2"); shift 2
out=output-identity threads=8 repeat=1
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    -*) echo "output_identity: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
for tool in samtools python3 bwa wgsim; do
  command -v "$tool" >/dev/null || { echo "output_identity: needs $tool" >&2; exit 1; }
done
source "$here/bench/identity_lib.sh"
mkdir -p "$out"
out=$(readlink -f "$out")
status=0
started=$SECONDS

# --- help texts (no thread count)
work="$out/help"
echo "== usage and --help texts ($work)"
rm -rf "$work"
run_help usage
run_help usage-help --help
run_help help-unknown --help --algo NoSuchAlgo
algos=$(for d in "$old" "$new"; do
          (exec -a driver "$d" 2>&1 || true) | sed -n '/^Available algos:/,$p' | sed -n 's/^  \([A-Za-z0-9_]*\)$/\1/p'
        done; echo VariantEvaluator)
while read -r a; do run_help "help-$a" --help --algo "$a"; done < <(LC_ALL=C sort -u <<< "$algos")
same_all

# --- the callers
echo "== callers at $((SECONDS - started)) s"
"$here/bench/caller_identity.sh" "$old" "$new" --threads "$threads" --repeat "$repeat" "$out" || status=1

# --- simulations and inputs, made once
sim() { [ -s "$out/$1/$2" ]; }
sim sim-dup reads.bam || "$here/scripts/simulate-duplicates" --ref-size 1000000 --coverage 10 --threads 4 \
  "$out/sim-dup" >/dev/null
sim sim-rna reads.bam || "$here/scripts/simulate-spliced" "$out/sim-rna" >/dev/null
sim sim-qualcal reads.bam || "$here/scripts/simulate-qualcal" --pairs 60000 "$out/sim-qualcal" >/dev/null
sim sim-contam mix-2.bam || "$here/scripts/simulate-contamination" --ref-size 1000000 --fractions 2 \
  --threads 4 "$out/sim-contam" >/dev/null
if ! sim sim-varcal reads.bam; then
  "$here/scripts/simulate-reads" --ref-size 1000000 --coverage 30 --seed 20261213 --paralogs 0.05 \
    --error 0.005 --indel-error 0.0002 --titv 2.1 --threads 4 "$out/sim-varcal" >/dev/null
fi
V="$out/sim-varcal"
sim sim-varcal res/known.vcf.gz || "$here/scripts/make-varcal-resources" --seed 20261213 "$V/truth.vcf.gz" "$V/res" >/dev/null
if ! sim sim-varcal calls.vcf.gz; then
  "$old" -t 8 -r "$V/ref.fa" -i "$V/reads.bam" --algo Vorodazivu --call_conf 10 --emit_conf 10 \
    "$V/calls.tmp.vcf.gz" 2> "$V/calls.log"
  mv "$V/calls.tmp.vcf.gz.tbi" "$V/calls.vcf.gz.tbi"
  mv "$V/calls.tmp.vcf.gz" "$V/calls.vcf.gz"
fi
I="$out/inputs"
mkdir -p "$I"
# Targets (and baits a little wider) every 20 kb on each contig of a
# reference, as a Picard list and as BED; a RefSeq-style gene over every
# other target.
intervals() {  # sim-dir name
  local fai="$out/$1/ref.fa.fai" n=$2
  [ -s "$I/$n.genes.txt" ] && return
  samtools dict "$out/$1/ref.fa" > "$I/$n.targets.interval_list"
  cp "$I/$n.targets.interval_list" "$I/$n.baits.interval_list"
  awk -v OFS='\t' -v t="$I/$n.targets.interval_list" -v b="$I/$n.baits.interval_list" \
      -v bed="$I/$n.targets.bed" -v g="$I/$n.genes.txt" '{
    k = 0
    for (s = 5000; s + 1500 < $2; s += 20000) {
      print $1, s + 1, s + 1200, "+", "t" ++k >> t
      print $1, s - 99, s + 1300, "+", "b" k >> b
      print $1, s, s + 1200 >> bed
      if (k % 2) print 0, "NM_" $1 "_" k, $1, "+", s, s + 1200, s + 50, s + 1100, 2, s "," s + 700 ",",
        s + 400 "," s + 1200 ",", 0, "G" $1 "_" k, "cmpl", "cmpl", "0,0," >> g
    } }' "$fai"
}
intervals sim-1 s1
intervals sim-dup dup
[ -s "$I/s1.reads.cram.crai" ] || {
  samtools view -C -T "$out/sim-1/ref.fa" -o "$I/s1.reads.cram" "$out/sim-1/reads.bam"
  samtools index "$I/s1.reads.cram"
}

R1="$out/sim-1/ref.fa" B1="$out/sim-1/reads.bam" T1="$out/sim-1/truth.vcf.gz"
RD="$out/sim-dup/ref.fa" BD="$out/sim-dup/reads.bam"
RQ="$out/sim-qualcal/ref.fa" BQ="$out/sim-qualcal/reads.bam"
RR="$out/sim-rna/ref.fa" BR="$out/sim-rna/reads.bam"
C="$out/sim-contam"
RV="$V/ref.fa" calls="$V/calls.vcf.gz"
body_ref=$R1
contig() { sed -n "${2}s/\t.*//p" "$1.fai"; }  # reference, n: the n-th contig's name

for t in $(thread_counts "$threads"); do
  work="$out/t$t/outputs"
  O="$work/old"
  echo "== outputs, -t $t ($work), at $((SECONDS - started)) s"
  # Reads, read metrics and coverage.
  run rw -t "$t" -r "$R1" -i "$B1" --algo ReadWriter rw.bam
  run rw-cram -t "$t" -r "$R1" -i "$B1" --algo ReadWriter --output_format CRAM rw.cram
  run rw-from-cram -t "$t" -r "$R1" -i "$I/s1.reads.cram" --algo ReadWriter rw-from-cram.bam
  run metrics -t "$t" -r "$R1" -i "$B1" --algo ReadWriter --bam_compression 1 metrics-rw.bam \
    --algo AlignmentStat aln.txt --algo MeanQualityByCycle mqbc.txt --algo QualDistribution qd.txt \
    --algo GCBias --summary gc-summary.txt gc.txt --algo InsertSizeMetricAlgo is.txt \
    --algo HsMetricAlgo --targets_list "$I/s1.targets.interval_list" --baits_list "$I/s1.baits.interval_list" hs.txt
  run metrics-rg -t "$t" -r "$RD" -i "$BD" --algo AlignmentStat rg-aln.txt \
    --algo GCBias --accum_level READ_GROUP --also_ignore_duplicates --summary rg-gc-summary.txt rg-gc.txt \
    --algo InsertSizeMetricAlgo rg-is.txt --algo HsMetricAlgo --targets_list "$I/dup.targets.interval_list" rg-hs.txt
  run cov -t "$t" -r "$R1" -i "$B1" --algo CoverageMetrics --cov_thresh 10 --cov_thresh 20 \
    --print_base_counts --include_del cov.txt
  run cov-genes -t "$t" -r "$RD" -i "$BD" --interval "$I/dup.targets.bed" --algo CoverageMetrics \
    --partition sample --partition readgroup --gene_list "$I/dup.genes.txt" --count_type 1 cov-genes.txt
  # Duplicates. By default the score file holds only pairs whose mates
  # start far apart (none here); with a threshold of 200 it holds most.
  run lc -t "$t" -i "$BD" --algo LocusCollector --fun score_info score.gz
  run dedup -t "$t" -i "$BD" --algo Dedup --score_info "$O/score.gz" --metrics dedup-metrics.txt dedup.bam
  near=(--pair_start_dist_thr 200)
  run lc-near -t "$t" -i "$BD" --algo LocusCollector "${near[@]}" score-near.gz
  run dedup-near -t "$t" -i "$BD" --algo Dedup "${near[@]}" --score_info "$O/score-near.gz" \
    --metrics dedup-near-metrics.txt dedup-near.bam
  run rmdup -t "$t" -i "$BD" --algo Dedup "${near[@]}" --score_info "$O/score-near.gz" --rmdup rmdup.bam
  run dup-names -t "$t" -i "$BD" --algo Dedup "${near[@]}" --score_info "$O/score-near.gz" \
    --output_dup_read_name dup-names.txt
  run from-names -t "$t" -i "$BD" --algo Dedup --dup_read_name "$O/dup-names.txt" from-names.bam
  run dedup-p1 -t "$t" -i "$BD" --shard "$(contig "$RD" 1)" --algo Dedup "${near[@]}" \
    --score_info "$O/score-near.gz" --metrics dedup-p1.txt dedup-p1.bam
  run dedup-p2 -t "$t" -i "$BD" --shard "$(contig "$RD" 2)" --shard NO_COOR --algo Dedup "${near[@]}" \
    --score_info "$O/score-near.gz" --metrics dedup-p2.txt dedup-p2.bam
  run dedup-merge --algo Dedup --merge dedup-merge.txt "$O/dedup-p1.txt" "$O/dedup-p2.txt"
  # Base qualities, realignment, RNA.
  run qualcal -t "$t" -r "$RQ" -i "$BQ" --algo QualCal -k "$out/sim-qualcal/known1.vcf.gz" \
    -k "$out/sim-qualcal/known2.vcf.gz" qualcal.table
  run qualcal-p1 -t "$t" -r "$RQ" -i "$BQ" --shard "$(contig "$RQ" 1)" --algo QualCal \
    -k "$out/sim-qualcal/known1.vcf.gz" qualcal-p1.table
  run qualcal-p2 -t "$t" -r "$RQ" -i "$BQ" --shard "$(contig "$RQ" 2)" --shard NO_COOR --algo QualCal \
    -k "$out/sim-qualcal/known1.vcf.gz" qualcal-p2.table
  run qualcal-merge --algo QualCal --merge qualcal-merge.table "$O/qualcal-p1.table" "$O/qualcal-p2.table"
  run recal -t "$t" -r "$RQ" -i "$BQ" -q "$O/qualcal.table" --algo ReadWriter recal.bam
  run realign -t "$t" -r "$R1" -i "$B1" --algo Realigner realign.bam
  run realign-k -t "$t" -r "$R1" -i "$B1" --algo Realigner -k "$T1" realign-k.bam
  run rna -t "$t" -r "$RR" -i "$BR" --algo RNASplitReadsAtJunction --reassign_mapq 255:60 \
    --reads_hist rna-reads.txt --splices_hist rna-splices.txt rna.bam
  run rna-plain -t "$t" -r "$RR" -i "$BR" --algo RNASplitReadsAtJunction --ignore_overhang rna-plain.bam
  run contam -t "$t" -r "$C/ref.fa" -i "$C/mix-2.bam" --algo ContaminationAssessment \
    --pop_vcf "$C/population.vcf.gz" --genotype_vcf "$C/genotypes.vcf.gz" --base_report contam-sites.txt contam.txt
  run contam-rg -t "$t" -r "$C/ref.fa" -i "$C/mix-2.bam" --algo ContaminationAssessment \
    --pop_vcf "$C/population.vcf.gz" --genotype_vcf "$C/genotypes.vcf.gz" --type READGROUP contam-rg.txt
  # Call sets.
  run vcm -t "$t" -r "$RV" --algo CollectVCMetrics -v "$calls" -d "$V/res/known.vcf.gz" vcm
  run vcm-joint -t "$t" -r "$R1" --algo CollectVCMetrics -v "$out/t$t/callers/old/joint.vcf.gz" -d "$T1" vcm-joint
  run eval -t "$t" -r "$RV" --algo VariantEvaluator --eval "$calls" --name truth --comp "$V/truth.vcf.gz" \
    --dbsnp "$V/res/known.vcf.gz" eval.txt
  resources=(--resource "$V/res/training.vcf.gz" --resource_param "truthset,known=false,training=true,truth=true,prior=2"
             --resource "$V/res/known.vcf.gz" --resource_param "knownset,known=true,prior=2"
             --tranche 90 --tranche 99 --tranche 99.9 --tranche 100)
  run varcal-snp -t "$t" -r "$RV" --algo VarCal -v "$calls" --var_type SNP "${resources[@]}" --max_mq 60 \
    --annotation QD --annotation FS --annotation SOR --annotation MQ --annotation MQRankSum \
    --annotation ReadPosRankSum --tranches_file snp.tranches --plot_file snp.plot recal.snp.vcf.gz
  run varcal-indel -t "$t" -r "$RV" --algo VarCal -v "$calls" --var_type INDEL "${resources[@]}" \
    --annotation QD --annotation FS --annotation SOR --annotation MQRankSum --annotation ReadPosRankSum \
    --tranches_file indel.tranches recal.indel.vcf.gz
  run apply-snp -t "$t" -r "$RV" --algo ApplyVarCal -v "$calls" --var_type SNP --recal "$O/recal.snp.vcf.gz" \
    --tranches_file "$O/snp.tranches" --sensitivity 99 apply-snp.vcf.gz
  run apply-indel -t "$t" -r "$RV" --algo ApplyVarCal -v "$O/apply-snp.vcf.gz" --var_type INDEL \
    --recal "$O/recal.indel.vcf.gz" --tranches_file "$O/indel.tranches" --sensitivity 99 apply-indel.vcf.gz
  run apply-lod -t "$t" -r "$RV" --algo ApplyVarCal -v "$calls" --var_type SNP --recal "$O/recal.snp.vcf.gz" \
    --tranches_file "$O/snp.tranches" --vqslod_cutoff 1.5 apply-lod.vcf.gz
  same_all
done
echo "output_identity: $((SECONDS - started)) s, $([ $status = 0 ] && echo "every output the same" || echo "DIFFERENCES")"
exit $status
