#!/usr/bin/env bash
# Same input, same output, run after run: runs groups of algos (each group
# one driver pass) R times at each thread count on one large simulation and
# counts the distinct outputs per file and thread count.
#   bench/repeat_identity.sh DRIVER [--repeat R] [--threads T[,T...]]
#       [--groups G[,G...]] [--interval REGION] [--steps] [--step-repeat N]
#       [--jobs J] [--keep] [out-dir]
# Defaults: R 10, -t 1,2,3,4,8, every group, out-dir repeat-identity.
# Groups (each one driver pass; inputs under out-dir, made once, see below):
#   germline  Vorodazivu --emit_mode gvcf, Vorodazivu VCF, Genotyper --var_type
#             both, ReadWriter (BAM), AlignmentStat, MeanQualityByCycle,
#             QualDistribution, GCBias with summary, InsertSizeMetricAlgo,
#             HsMetricAlgo, CoverageMetrics, QualCal (known sites: the truth
#             set) and CNV --create_coverage over targets that meet their
#             neighbours once padded
#   gvcf      Vorodazivu --emit_mode gvcf alone (not in the default list: the
#             germline group runs it too)
#   lc        LocusCollector (whole genome: it takes no --interval)
#   dedup     Dedup with metrics, on the score file of one -t 1
#             LocusCollector run (whole genome)
#   somatic   VUvizedaduve with --area_info, Mutaris (SV detector off) and
#             TNsnv with --call_stats_out, on the tumour/normal pair
# --interval (a region or a BED file, as the driver takes it) limits the
# germline, gvcf and somatic groups (default: the whole genome).
# --steps adds, for those two, runs at the largest thread count at
# --traverse_param 1000000/100 (step 100) and 100000/1000 (shards of
# 100 kb), --step-repeat times each (default R); their outputs must equal
# the default's (columns "step100" and "shard100k").
# --jobs J runs the repeats of a setting side by side, as many as keep
# their threads (-t) within J (default 1: one run at a time).
# Each run writes to out-dir/runs/GROUP/SETTING/K/ under relative names, so
# its files compare byte for byte with bench/identity_lib.sh's body(): a
# VCF less the ##fileDate, ##...CommandLine and ##source lines, a BAM as
# its records and header less @PG. Prints one line per output file:
#   GROUP FILE  n(t1) n(t2) ... [n(step100) n(shard100k)]  n(all)
# where n is the number of distinct outputs of that setting's R runs and
# n(all) over every run of the file. Without --keep only run 1 of every
# setting and the runs whose output differed from it are kept.
# Simulations (out-dir/sim-germline, out-dir/sim-somatic; reused when
# present): scripts/simulate-reads --hard (6 Mb on 4 contigs, 40x:
# segmental duplications, microsatellites, low-complexity stretches,
# clustered variants, stutter, PCR and optical duplicates, GC bias and
# chimeras) and scripts/simulate-somatic --wgsim (1 Mb, tumour 60x, normal
# 30x). Exit 0 when every file has one output over all its runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { sed -n '2,/^set /{/^#/p}' "$0"; exit 1; }
driver=$(readlink -f "$1"); shift
out=repeat-identity repeat=10 threads=1,2,3,4,8 groups=germline,lc,dedup,somatic
interval= steps=0 step_repeat= keep=0 jobs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --groups) groups=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --steps) steps=1; shift ;;
    --step-repeat) step_repeat=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    -*) echo "repeat_identity: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
case "$repeat" in ''|0|*[!0-9]*) echo "repeat_identity: --repeat needs a whole number >= 1" >&2; exit 1 ;; esac
for tool in samtools python3 bwa wgsim md5sum; do
  command -v "$tool" >/dev/null || { echo "repeat_identity: needs $tool" >&2; exit 1; }
done
source "$here/bench/identity_lib.sh"
mkdir -p "$out"
out=$(readlink -f "$out")
started=$SECONDS

G="$out/sim-germline" S="$out/sim-somatic" I="$out/inputs"
has() { [[ ",$groups," == *",$1,"* ]]; }
germline=0 somatic=0
for g in germline gvcf lc dedup; do has $g && germline=1; done
has somatic && somatic=1
if [ $germline = 1 ] && [ ! -s "$G/reads.bam.bai" ]; then
  "$here/scripts/simulate-reads" --ref-size 6000000 --contigs 4 --coverage 40 --hard --max-indel 30 \
    --seed 94 --sample G94 --threads 4 "$G" > "$out/sim-germline.log" 2>&1
fi
if [ $somatic = 1 ] && [ ! -s "$S/normal.bam.bai" ]; then
  "$here/scripts/simulate-somatic" --size 1000000 --wgsim --depth 60,30 --threads 4 "$S" \
    > "$out/sim-somatic.log" 2>&1
fi
mkdir -p "$I"
if [ $germline = 1 ] && [ ! -s "$I/targets.bed" ]; then
  # Targets of 120-300 bases every 600-2600 bases, so that padded by 250
  # some meet their neighbours; baits 100 bases wider a side.
  samtools dict "$G/ref.fa" > "$I/targets.interval_list"
  cp "$I/targets.interval_list" "$I/baits.interval_list"
  awk -v OFS='\t' -v t="$I/targets.interval_list" -v b="$I/baits.interval_list" -v bed="$I/targets.tmp" '{
    k = 0
    for (s = 1000; s + 400 < $2; s += 600 + (k * 7919) % 2000) {
      len = 120 + (k * 104729) % 181
      print $1, s + 1, s + len, "+", "t" ++k >> t
      print $1, s - 99, s + len + 100, "+", "b" k >> b
      print $1, s, s + len, "T" $1 "_" k >> bed
    } }' "$G/ref.fa.fai"
  mv "$I/targets.tmp" "$I/targets.bed"
fi
body_ref="$G/ref.fa"

# Arguments of a group's pass (bash array `args`) and the output files it
# must write (array `files`); any other file it writes is compared too
# (indexes aside: they follow the bytes of what they index, which carry
# the command line).
group_args() {
  local region=()
  [ -n "$interval" ] && region=(--interval "$interval")
  case "$1" in
    germline)
      args=(-r "$G/ref.fa" -i "$G/reads.bam" "${region[@]}"
            --algo Vorodazivu --emit_mode gvcf vz.g.vcf.gz --algo Vorodazivu vz.vcf.gz
            --algo Genotyper --var_type both gt.vcf.gz
            --algo ReadWriter --bam_compression 1 rw.bam
            --algo AlignmentStat aln.txt --algo MeanQualityByCycle mqbc.txt --algo QualDistribution qd.txt
            --algo GCBias --summary gc-summary.txt gc.txt --algo InsertSizeMetricAlgo is.txt
            --algo HsMetricAlgo --targets_list "$I/targets.interval_list" --baits_list "$I/baits.interval_list" hs.txt
            --algo CoverageMetrics --cov_thresh 10 --cov_thresh 30 --include_del cov.txt
            --algo QualCal -k "$G/truth.vcf.gz" qualcal.table
            --algo CNV --target "$I/targets.bed" --create_coverage cnv.tsv)
      files=(vz.g.vcf.gz vz.vcf.gz gt.vcf.gz rw.bam aln.txt mqbc.txt qd.txt gc-summary.txt gc.txt is.txt hs.txt
             cov.txt qualcal.table cnv.tsv) ;;
    gvcf) args=(-r "$G/ref.fa" -i "$G/reads.bam" "${region[@]}" --algo Vorodazivu --emit_mode gvcf vz.g.vcf.gz)
          files=(vz.g.vcf.gz) ;;
    lc) args=(-i "$G/reads.bam" --algo LocusCollector --fun score_info score.gz)
        files=(score.gz) ;;
    dedup) args=(-i "$G/reads.bam" --algo Dedup --score_info "$I/score.gz" --metrics dedup-metrics.txt
                 --bam_compression 1 dedup.bam)
           files=(dedup.bam dedup-metrics.txt) ;;
    somatic) args=(-r "$S/ref.fa" -i "$S/tumor.bam" -i "$S/normal.bam" "${region[@]}"
                   --algo VUvizedaduve --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$S/dbsnp.vcf.gz"
                   --cosmic "$S/cosmic.vcf.gz" --pon "$S/pon.vcf.gz" --area_info vuv.regions.tsv vuv.vcf.gz
                   --algo Mutaris --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$S/dbsnp.vcf.gz"
                   --cosmic "$S/cosmic.vcf.gz" --pon "$S/pon.vcf.gz" --disable_detector sv mutaris.vcf.gz
                   --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$S/dbsnp.vcf.gz"
                   --cosmic "$S/cosmic.vcf.gz" --pon "$S/pon.vcf.gz" --call_stats_out tnsnv.calls.txt tnsnv.vcf.gz)
             files=(vuv.vcf.gz vuv.regions.tsv mutaris.vcf.gz tnsnv.vcf.gz tnsnv.calls.txt) ;;
    *) echo "repeat_identity: unknown group $1" >&2; exit 1 ;;
  esac
}

# The digest of what must not change in FILE.
digest() { body "$1" | md5sum | cut -c1-32; }

if has dedup && [ ! -s "$I/score.gz" ]; then
  (cd "$I" && exec -a driver "$driver" -t 1 -i "$G/reads.bam" --algo LocusCollector --fun score_info \
     score.gz 2> score.log)
fi

status=0
settings_of() {  # group: its settings, one per line
  local t
  for t in $(thread_counts "$threads"); do echo "t$t"; done
  if [ $steps = 1 ]; then
    case "$1" in germline|gvcf|somatic) echo step100; echo shard100k ;; esac
  fi
}
top=$(thread_counts "$threads" | sort -n | tail -n 1)
for group in ${groups//,/ }; do
  group_args "$group"
  echo "== $group at $((SECONDS - started)) s"
  mkdir -p "$out/runs/$group"
  rm -f "$out/runs/$group/digests.tmp"
  declare -A first=()
  while read -r setting; do
    words=(-t "${setting#t}")
    case "$setting" in
      step100) words=(-t "$top" --traverse_param 1000000/100) ;;
      shard100k) words=(-t "$top" --traverse_param 100000/1000) ;;
    esac
    runs=$repeat
    case "$setting" in step100|shard100k) runs=${step_repeat:-$repeat} ;; esac
    # Runs side by side while their threads stay within --jobs.
    t=${words[1]}
    side=$((jobs / t)); [ "$side" -ge 1 ] || side=1
    for k in $(seq 1 "$runs"); do
      while [ "$(jobs -rp | wc -l)" -ge "$side" ]; do wait -n || true; done
      w="$out/runs/$group/$setting/$k"
      rm -rf "$w"
      mkdir -p "$w"
      ( rc=0
        (cd "$w" && exec -a driver "$driver" "${words[@]}" "${args[@]}" 2> run.log) || rc=$?
        echo "$rc" > "$w/run.rc" ) &
    done
    wait
    for k in $(seq 1 "$runs"); do
      w="$out/runs/$group/$setting/$k"
      rc=$(cat "$w/run.rc")
      rm -f "$w/run.rc"
      if [ "$rc" != 0 ]; then
        echo "FAILED:  $group $setting run $k (exit $rc; see $w/run.log)"
        status=1
      fi
      while read -r f; do
        d=MISSING
        [ -e "$w/$f" ] && d=$(digest "$w/$f")
        echo "$setting $k $f $d" >> "$out/runs/$group/digests.tmp"
        [ -n "${first[$f]:-}" ] || first[$f]=$d
        [ "$d" = "${first[$f]}" ] || keep_run=1
      done < <({ printf '%s\n' "${files[@]}"; (cd "$w" && find . -type f | sed 's|^\./||'); } |
               grep -v '^run\.log$\|\.\(bai\|tbi\|csi\|crai\|idx\)$' | LC_ALL=C sort -u)
      if [ $keep = 0 ] && [ "$k" != 1 ] && [ -z "${keep_run:-}" ]; then rm -rf "$w"; fi
      unset keep_run
    done
  done < <(settings_of "$group")
  unset first
  mv "$out/runs/$group/digests.tmp" "$out/runs/$group/digests.txt"
  mapfile -t columns < <(settings_of "$group")
  printf '%-8s %-50s' "$group" "file"
  printf ' %9s' "${columns[@]}" all
  echo
  while read -r f; do
    printf '%-8s %-50s' "$group" "$f"
    for c in "${columns[@]}"; do
      printf ' %9s' "$(awk -v c="$c" -v f="$f" '$1 == c && $3 == f { print $4 }' "$out/runs/$group/digests.txt" |
                        sort -u | wc -l)"
    done
    n=$(awk -v f="$f" '$3 == f { print $4 }' "$out/runs/$group/digests.txt" | sort -u | wc -l)
    grep -q " $f MISSING$" "$out/runs/$group/digests.txt" && n="$n(missing)"
    n=${n// /}
    printf ' %9s\n' "$n"
    [ "$n" = 1 ] || status=1
  done < <(awk '{ print $3 }' "$out/runs/$group/digests.txt" | LC_ALL=C sort -u)
done
echo "repeat_identity: $((SECONDS - started)) s, $([ $status = 0 ] && echo "one output per file" || echo "DIFFERENCES")"
exit $status
