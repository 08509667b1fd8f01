#!/usr/bin/env bash
# The somatic caller on the seeded tumour/normal simulation
# (scripts/simulate-somatic): VUvizedaduve on the tumour and normal BAMs
# against Vorodazivu on the merged BAM, both at -t T. Prints each run's wall
# time and peak RSS (/usr/bin/time -v) and the ratio of VUvizedaduve's to
# Vorodazivu's (the target is 1.2 or less for the wall time); when
# VUvizedaduve wrote records, their accuracy per VAF band
# (bench/call_accuracy.py --somatic, with the germline leakage).
#   bench/compare_somatic.sh [--driver PATH] [--sim DIR] [--threads T]
#       [--seed S] [--slice] [out-dir]
# TNsnv runs too (its block at the end), with its baselines.
# Defaults: build/src/driver (or $KORV_DRIVER), -t 4, out-dir somatic-compare.
# --sim reuses a simulation when DIR/merged.bam exists and makes it there
# otherwise (default out-dir/sim; --seed and --slice are passed on to it).
# A driver without VUvizedaduve gets "not available" for it; Vorodazivu
# still runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=somatic-compare driver=${KORV_DRIVER:-$here/build/src/driver} sim= threads=4 simargs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --driver) driver=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --seed) simargs+=(--seed "$2"); shift 2 ;;
    --slice) simargs+=(--slice); shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "compare_somatic: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
[ -x "$driver" ] || { echo "compare_somatic: no driver at $driver" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "compare_somatic: needs /usr/bin/time (Debian package time)" >&2; exit 1; }
sim=${sim:-$out/sim}
mkdir -p "$out"
if [ ! -s "$sim/merged.bam" ]; then
  bash "$here/scripts/simulate-somatic" --threads "$threads" "${simargs[@]}" "$sim"
fi

# Seconds of wall time and peak RSS in MB from a /usr/bin/time -v report.
measure() {  # time-report
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
    /Maximum resident set size/ { rss = $2 / 1024 }
    END { printf "%.2f %.1f\n", s, rss }' "$1"
}

declare -A wall rss
run() {  # name, driver arguments...
  local name=$1; shift
  local rc=0
  /usr/bin/time -v -o "$out/$name.time" "$driver" -t "$threads" "$@" \
    >"$out/$name.out" 2>"$out/$name.err" || rc=$?
  if [ "$rc" != 0 ]; then
    printf '%-14s failed (exit %s); last lines of %s:\n' "$name" "$rc" "$out/$name.err"
    tail -5 "$out/$name.err" | sed 's/^/    /'
    return 1
  fi
  read -r wall[$name] rss[$name] < <(measure "$out/$name.time")
  printf '%-14s wall %8.2f s   peak RSS %8.1f MB\n' "$name" "${wall[$name]}" "${rss[$name]}"
}

echo "compare_somatic: $sim at -t $threads with $driver"
vuv=0
if "$driver" --help 2>&1 | grep -qx '  VUvizedaduve'; then
  run VUvizedaduve -r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam" --algo VUvizedaduve \
    --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$sim/dbsnp.vcf.gz" \
    --area_info "$out/vuvizedaduve.regions.tsv" "$out/vuvizedaduve.vcf.gz" && vuv=1
else
  printf '%-14s not available\n' VUvizedaduve
fi
vz=0
run Vorodazivu -r "$sim/ref.fa" -i "$sim/merged.bam" --algo Vorodazivu "$out/vorodazivu.vcf.gz" && vz=1

if [ "$vuv" = 1 ] && [ "$vz" = 1 ]; then
  awk -v a="${wall[VUvizedaduve]}" -v b="${wall[Vorodazivu]}" -v c="${rss[VUvizedaduve]}" \
    -v d="${rss[Vorodazivu]}" 'BEGIN {
      printf "ratio VUvizedaduve / Vorodazivu: wall %.2fx (target <= 1.2x), peak RSS %.2fx\n",
        (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
fi
if [ "$vuv" = 1 ]; then
  echo "area-info lines: $(wc -l < "$out/vuvizedaduve.regions.tsv")"
  if [ "$(bcftools view -H "$out/vuvizedaduve.vcf.gz" | head -1 | wc -l)" = 1 ]; then
    /usr/bin/python3 "$here/bench/call_accuracy.py" --somatic "$sim/ref.fa" \
      "$sim/truth.somatic.vcf.gz" "$out/vuvizedaduve.vcf.gz" \
      --germline "$sim/truth.germline.vcf.gz" --label VUvizedaduve
  else
    echo "VUvizedaduve wrote no records: no accuracy yet"
  fi
fi

# ---- TNsnv (the pileup somatic SNV caller) -------------------------------
# TNsnv at -t 1 and -t T (wall, peak RSS; ratios to Vorodazivu at the same
# thread count, target <= 0.3x, and to the bcftools baseline pipeline, target
# <= 1.0x at -t 1), and its SNV accuracy per VAF band against two naive
# baselines (Debian has no somatic caller to compare with):
#   bcftools: mpileup of tumour and normal, call -mv on SNVs, kept where the
#     tumour has >= 2 alt reads and the normal <= 1 (split over contigs at
#     -t T);
#   freebayes: --pooled-continuous on both samples, kept where the tumour
#     has >= 2 alt observations and the normal <= 1.
tnsnv_compare() {
  if ! "$driver" --help 2>&1 | grep -qx '  TNsnv'; then
    printf '%-14s not available\n' TNsnv
    return 0
  fi
  local t T=$threads tn_args=(-r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam" --algo TNsnv
    --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$sim/dbsnp.vcf.gz" --cosmic "$sim/cosmic.vcf.gz"
    --pon "$sim/pon.vcf.gz")
  for t in 1 "$T"; do
    threads=$t run "TNsnv-t$t" "${tn_args[@]}" --call_stats_out "$out/tnsnv.t$t.calls.txt" \
      --stdcov_out "$out/tnsnv.t$t.cov.wig" --power_out "$out/tnsnv.t$t.power.wig" "$out/tnsnv.t$t.vcf.gz" || return 1
  done
  [ "$T" = 1 ] || threads=1 run Vorodazivu-t1 -r "$sim/ref.fa" -i "$sim/merged.bam" --algo Vorodazivu \
    "$out/vorodazivu.t1.vcf.gz" || true
  local ref="$sim/ref.fa" tb="$sim/tumor.bam" nb="$sim/normal.bam" start end
  # bcftools baseline, -t 1 and split over contigs at -t T.
  bcf_pipeline() {  # out-prefix jobs
    local prefix=$1 jobs=$2
    cut -f1 "$ref.fai" | xargs -P "$jobs" -I{} sh -c \
      "bcftools mpileup -f '$ref' -r {} -a AD -d 10000 -Ou '$tb' '$nb' 2>/dev/null |
       bcftools call -mv -V indels -Ou 2>/dev/null |
       bcftools view -i 'FMT/AD[0:1]>=2 && FMT/AD[1:1]<=1' -Oz -o '$prefix.{}.vcf.gz'"
    bcftools concat -Oz -o "$prefix.vcf.gz" $(cut -f1 "$ref.fai" | sed "s|.*|$prefix.&.vcf.gz|") 2>/dev/null
    rm -f "$prefix".*.vcf.gz.tmp
  }
  for t in 1 "$T"; do
    /usr/bin/time -v -o "$out/bcftools-t$t.time" bash -c "$(declare -f bcf_pipeline); ref='$ref' tb='$tb' nb='$nb'; bcf_pipeline '$out/bcftools.t$t' $t"
    read -r wall[bcftools-t$t] rss[bcftools-t$t] < <(measure "$out/bcftools-t$t.time")
    printf '%-14s wall %8.2f s   peak RSS %8.1f MB\n' "bcftools-t$t" "${wall[bcftools-t$t]}" "${rss[bcftools-t$t]}"
  done
  /usr/bin/time -v -o "$out/freebayes.time" sh -c "freebayes -f '$ref' --pooled-continuous --min-alternate-fraction 0.03 \
      --min-alternate-count 2 '$tb' '$nb' 2>/dev/null | bcftools view -s TUMOR,NORMAL -Ou |
    bcftools norm -m -any -Ou | bcftools view -v snps -i 'FMT/AO[0:0]>=2 && FMT/AO[1:0]<=1' -Oz \
      -o '$out/freebayes.vcf.gz'"
  read -r wall[freebayes] rss[freebayes] < <(measure "$out/freebayes.time")
  printf '%-14s wall %8.2f s   peak RSS %8.1f MB\n' freebayes "${wall[freebayes]}" "${rss[freebayes]}"
  for t in 1 "$T"; do
    local vz=Vorodazivu; [ "$t" = "$T" ] || vz=Vorodazivu-t1
    [ "$T" = 1 ] && vz=Vorodazivu
    awk -v n="$t" -v a="${wall[TNsnv-t$t]}" -v b="${wall[$vz]:-0}" -v c="${rss[TNsnv-t$t]}" -v d="${rss[$vz]:-0}" \
      -v e="${wall[bcftools-t$t]}" 'BEGIN {
        printf "ratio TNsnv / Vorodazivu at -t %s: wall %.3fx (target <= 0.3x), peak RSS %.2fx\n", n,
          (b > 0 ? a / b : 0), (d > 0 ? c / d : 0)
        printf "ratio TNsnv / bcftools baseline at -t %s: wall %.3fx%s\n", n, (e > 0 ? a / e : 0),
          (n == 1 ? " (target <= 1.0x)" : "") }'
  done
  local acc="/usr/bin/python3 $here/bench/call_accuracy.py --somatic $ref $sim/truth.somatic.vcf.gz"
  $acc "$out/tnsnv.t$T.vcf.gz" --germline "$sim/truth.germline.vcf.gz" --label TNsnv | tee "$out/tnsnv.acc"
  $acc "$out/bcftools.t1.vcf.gz" --label bcftools > "$out/bcftools.acc"
  $acc "$out/freebayes.vcf.gz" --label freebayes > "$out/freebayes.acc"
  /usr/bin/python3 "$here/bench/somatic_snv_scores.py" "$out/tnsnv.acc" "$out/bcftools.acc" "$out/freebayes.acc"
  if cmp -s <(bcftools view -H "$out/tnsnv.t1.vcf.gz") <(bcftools view -H "$out/tnsnv.t$T.vcf.gz"); then
    echo "TNsnv records at -t 1 and -t $T: identical"
  else
    echo "TNsnv records at -t 1 and -t $T: DIFFER"
  fi
}
tnsnv_compare
# ---- end of TNsnv ----------------------------------------------------------
