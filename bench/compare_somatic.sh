#!/usr/bin/env bash
# The somatic caller on the seeded tumour/normal simulation
# (scripts/simulate-somatic), all at -t T / T jobs on the same BAMs:
#   VUvizedaduve  tumour and normal BAMs, with the simulation's dbSNP,
#                 COSMIC and panel-of-normals files;
#   Mutaris       the combined caller's small-variant path (--disable_detector
#                 sv) on the same files at syn level 0 (Mutaris) and 4
#                 (Mutaris-syn4, --syn_mode); levels 1-3 as smoke runs
#                 (syndbgmode), each checked with bcftools view for header
#                 warnings; the planted same-haplotype pairs' PID/PGT
#                 (bench/somatic_phase_pairs.py); targets: wall and RSS <=
#                 1.3x VUvizedaduve's and <= 2.0x Vorodazivu's;
#   TNsnv         the pileup SNV caller on the same files, at -t 1 and -t T
#                 (targets: wall <= 0.3x Vorodazivu's at the same thread
#                 count, <= 1.0x the bcftools pipeline at -t 1; its records
#                 must not differ between the two);
#   Vorodazivu    the germline caller on the merged BAM (the speed yardstick);
#   bcftools      naive baseline: a tumour-only call (mpileup -a AD | call -mv
#                 -P 0.1), less the sites where the normal shows any ALT read
#                 (mpileup -a AD -T calls normal.bam);
#   freebayes     naive baseline: --pooled-continuous -F 0.03 -C 2 over the
#                 tumour and normal BAMs, split over T regions run side by
#                 side, keeping sites with tumour AO >= 2 and normal AO = 0.
# Prints each run's wall time and peak RSS (/usr/bin/time -v), the ratios
# of VUvizedaduve's to Vorodazivu's (targets: wall <= 1.5x, RSS <= 2x) and
# to freebayes' (wall <= 0.5x), then per caller the accuracy per VAF band
# and SNV/indel (bench/call_accuracy.py --somatic, with the germline
# leakage) and a table of F1 per band and class side by side.
#   bench/compare_somatic.sh [--driver PATH] [--sim DIR] [--threads T]
#       [--seed S] [--slice] [--stutter F] [--no-baselines] [out-dir]
# Defaults: build/src/driver (or $KORV_DRIVER), -t 4, out-dir somatic-compare.
# --sim reuses a simulation when DIR/merged.bam exists and makes it there
# otherwise (default out-dir/sim; --seed, --slice and --stutter, the
# fraction of stuttered reads in repeats, are passed on to it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=somatic-compare driver=${KORV_DRIVER:-$here/build/src/driver} sim= threads=4 simargs=() baselines=1
while [ $# -gt 0 ]; do
  case "$1" in
    --driver) driver=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --seed) simargs+=(--seed "$2"); shift 2 ;;
    --slice) simargs+=(--slice); shift ;;
    --stutter) simargs+=(--stutter "$2"); shift 2 ;;
    --no-baselines) baselines=0; shift ;;
    -h|--help) sed -n '2,34p' "$0"; exit 0 ;;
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
timed() {  # name, command...
  local name=$1; shift
  local rc=0
  /usr/bin/time -v -o "$out/$name.time" "$@" >"$out/$name.out" 2>"$out/$name.err" || rc=$?
  if [ "$rc" != 0 ]; then
    printf '%-14s failed (exit %s); last lines of %s:\n' "$name" "$rc" "$out/$name.err"
    tail -5 "$out/$name.err" | sed 's/^/    /'
    return 1
  fi
  read -r wall[$name] rss[$name] < <(measure "$out/$name.time")
  printf '%-14s wall %8.2f s   peak RSS %8.1f MB\n' "$name" "${wall[$name]}" "${rss[$name]}"
}
run() {  # name, driver arguments...
  local name=$1; shift
  timed "$name" "$driver" -t "$threads" "$@"
}
ratio() {  # label, a, b, target text
  awk -v l="$1" -v a="$2" -v b="$3" -v t="$4" 'BEGIN { printf "%s %.2fx%s\n", l, (b > 0 ? a / b : 0), t }'
}

echo "compare_somatic: $sim at -t $threads with $driver"
vuv=0
if "$driver" --help 2>&1 | grep -qx '  VUvizedaduve'; then
  run VUvizedaduve -r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam" --algo VUvizedaduve \
    --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$sim/dbsnp.vcf.gz" --cosmic "$sim/cosmic.vcf.gz" \
    --pon "$sim/pon.vcf.gz" --area_info "$out/vuvizedaduve.regions.tsv" "$out/vuvizedaduve.vcf.gz" && vuv=1
else
  printf '%-14s not available\n' VUvizedaduve
fi
mut=0
if "$driver" --help 2>&1 | grep -qx '  Mutaris'; then
  mut_args=(-r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam" --algo Mutaris --tumor_sample TUMOR
    --normal_sample NORMAL --dbsnp "$sim/dbsnp.vcf.gz" --cosmic "$sim/cosmic.vcf.gz" --pon "$sim/pon.vcf.gz"
    --disable_detector sv)
  run Mutaris "${mut_args[@]}" "$out/mutaris.vcf.gz" && mut=1
  run Mutaris-syn4 "${mut_args[@]}" --syn_mode "$out/mutaris-syn4.vcf.gz" || mut=0
  for level in 1 2 3; do
    syndbgmode=$level run "Mutaris-syn$level" "${mut_args[@]}" "$out/mutaris-syn$level.vcf.gz" || true
  done
  for level in 0 1 2 3 4; do
    f="$out/mutaris.vcf.gz"
    [ "$level" != 0 ] && f="$out/mutaris-syn$level.vcf.gz"
    [ -s "$f" ] || continue
    warnings=$(bcftools view "$f" 2>&1 >/dev/null | wc -l)
    echo "Mutaris syn level $level: $(bcftools view -H "$f" | wc -l) records, bcftools view warnings: $warnings"
  done
  for f in mutaris mutaris-syn4; do
    [ -s "$out/$f.vcf.gz" ] && printf '%-14s ' "$f" &&
      /usr/bin/python3 "$here/bench/somatic_phase_pairs.py" "$sim/truth.somatic.vcf.gz" "$out/$f.vcf.gz"
  done
else
  printf '%-14s not available\n' Mutaris
fi
tn=0
if "$driver" --help 2>&1 | grep -qx '  TNsnv'; then
  tn_args=(-r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam" --algo TNsnv --tumor_sample TUMOR
    --normal_sample NORMAL --dbsnp "$sim/dbsnp.vcf.gz" --cosmic "$sim/cosmic.vcf.gz" --pon "$sim/pon.vcf.gz")
  tn=1
  for t in $(printf '%s\n' 1 "$threads" | sort -un); do
    threads=$t run "TNsnv-t$t" "${tn_args[@]}" --call_stats_out "$out/tnsnv.t$t.calls.txt" \
      --stdcov_out "$out/tnsnv.t$t.cov.wig" --power_out "$out/tnsnv.t$t.power.wig" "$out/tnsnv.t$t.vcf.gz" || tn=0
  done
  [ "$tn" = 1 ] && cp "$out/tnsnv.t$threads.vcf.gz" "$out/tnsnv.vcf.gz"
else
  printf '%-14s not available\n' TNsnv
fi
vz=0
run Vorodazivu -r "$sim/ref.fa" -i "$sim/merged.bam" --algo Vorodazivu "$out/vorodazivu.vcf.gz" && vz=1
if [ "$tn" = 1 ] && [ "$threads" != 1 ]; then
  threads=1 run Vorodazivu-t1 -r "$sim/ref.fa" -i "$sim/merged.bam" --algo Vorodazivu "$out/vorodazivu.t1.vcf.gz" || true
fi

# The naive pipelines, each timed as one job.
cat > "$out/bcftools.sh" <<EOS
set -euo pipefail
bcftools mpileup -a AD -f "$sim/ref.fa" --threads $threads -Ou "$sim/tumor.bam" 2>/dev/null |
  bcftools call -mv -P 0.1 -Oz -o "$out/bcftools.tumor.vcf.gz" 2>/dev/null
tabix -f -p vcf "$out/bcftools.tumor.vcf.gz"
bcftools mpileup -a AD -f "$sim/ref.fa" -T "$out/bcftools.tumor.vcf.gz" -Ou "$sim/normal.bam" 2>/dev/null |
  bcftools query -f '%CHROM\t%POS\t[%AD]\n' |
  awk -F'\t' '{ n = split(\$3, a, ","); alt = 0; for (i = 2; i <= n; i++) alt += a[i]; if (alt > 0) print \$1 "\t" \$2 }' \
  > "$out/bcftools.normal-alt.tsv"
if [ -s "$out/bcftools.normal-alt.tsv" ]; then
  bcftools view -T ^"$out/bcftools.normal-alt.tsv" -Oz -o "$out/bcftools.vcf.gz" "$out/bcftools.tumor.vcf.gz"
else
  cp "$out/bcftools.tumor.vcf.gz" "$out/bcftools.vcf.gz"
fi
tabix -f -p vcf "$out/bcftools.vcf.gz"
EOS
cat > "$out/freebayes.sh" <<EOS
set -euo pipefail
rm -rf "$out/freebayes.parts"; mkdir -p "$out/freebayes.parts"
i=0
while read -r c s e; do
  i=\$((i + 1))
  # freebayes regions are 0-based, end excluded.
  freebayes -f "$sim/ref.fa" --pooled-continuous -F 0.03 -C 2 -r "\$c:\$((s - 1))-\$e" \
    "$sim/tumor.bam" "$sim/normal.bam" > "$out/freebayes.parts/\$(printf %03d \$i).vcf" 2>/dev/null &
done < <(awk -v n="$threads" '{ name[NR] = \$1; len[NR] = \$2; total += \$2 }
  END { per = int((total + n - 1) / n)
        for (i = 1; i <= NR; i++) for (s = 1; s <= len[i]; s += per) {
          e = s + per - 1; if (e > len[i]) e = len[i]; print name[i], s, e } }' "$sim/ref.fa.fai")
wait
for f in "$out"/freebayes.parts/*.vcf; do bgzip -f "\$f"; done
bcftools concat -Oz -o "$out/freebayes.all.vcf.gz" "$out"/freebayes.parts/*.vcf.gz 2>/dev/null
bcftools view -s TUMOR,NORMAL -Ov "$out/freebayes.all.vcf.gz" |
  awk -F'\t' 'BEGIN { OFS = "\t" }
    /^#/ { print; next }
    { n = split(\$9, k, ":"); ao = 0; for (i = 1; i <= n; i++) if (k[i] == "AO") ao = i
      if (!ao) next
      split(\$10, t, ":"); split(\$11, m, ":")
      nt = split(t[ao], ta, ","); tmax = 0; for (i = 1; i <= nt; i++) if (ta[i] + 0 > tmax) tmax = ta[i] + 0
      nn = split(m[ao], na, ","); nsum = 0; for (i = 1; i <= nn; i++) nsum += na[i] + 0
      if (tmax >= 2 && nsum == 0) { \$7 = "PASS"; print } }' |
  bcftools view -Oz -o "$out/freebayes.vcf.gz"
tabix -f -p vcf "$out/freebayes.vcf.gz"
EOS
bc=0 fb=0
if [ "$baselines" = 1 ]; then
  timed bcftools bash "$out/bcftools.sh" && bc=1
  if [ "$tn" = 1 ] && [ "$threads" != 1 ]; then
    sed -e "s|--threads $threads|--threads 1|" -e "s|$out/bcftools\.|$out/bcftools1.|g" "$out/bcftools.sh" \
      > "$out/bcftools1.sh"
    timed bcftools-t1 bash "$out/bcftools1.sh" || true
  fi
  if command -v freebayes >/dev/null; then
    timed freebayes bash "$out/freebayes.sh" && fb=1
  else
    printf '%-14s not available\n' freebayes
  fi
fi

if [ "$vuv" = 1 ] && [ "$vz" = 1 ]; then
  ratio "ratio VUvizedaduve / Vorodazivu: wall" "${wall[VUvizedaduve]}" "${wall[Vorodazivu]}" " (target <= 1.5x)"
  ratio "ratio VUvizedaduve / Vorodazivu: peak RSS" "${rss[VUvizedaduve]}" "${rss[Vorodazivu]}" " (target <= 2x)"
fi
if [ "$mut" = 1 ] && [ "$vuv" = 1 ]; then
  ratio "ratio Mutaris / VUvizedaduve: wall" "${wall[Mutaris]}" "${wall[VUvizedaduve]}" " (target <= 1.3x)"
  ratio "ratio Mutaris / VUvizedaduve: peak RSS" "${rss[Mutaris]}" "${rss[VUvizedaduve]}" " (target <= 1.3x)"
fi
if [ "$mut" = 1 ] && [ "$vz" = 1 ]; then
  ratio "ratio Mutaris / Vorodazivu: wall" "${wall[Mutaris]}" "${wall[Vorodazivu]}" " (target <= 2.0x)"
  ratio "ratio Mutaris / Vorodazivu: peak RSS" "${rss[Mutaris]}" "${rss[Vorodazivu]}" " (target <= 2.0x)"
fi
if [ "$vuv" = 1 ] && [ "$fb" = 1 ]; then
  ratio "ratio VUvizedaduve / freebayes: wall" "${wall[VUvizedaduve]}" "${wall[freebayes]}" " (target <= 0.5x)"
fi
if [ "$vuv" = 1 ] && [ "$bc" = 1 ]; then
  ratio "ratio VUvizedaduve / bcftools: wall" "${wall[VUvizedaduve]}" "${wall[bcftools]}" ""
fi
if [ "$tn" = 1 ]; then
  for t in $(printf '%s\n' 1 "$threads" | sort -un); do
    vzt=Vorodazivu bct=bcftools
    [ "$t" = 1 ] && [ "$threads" != 1 ] && vzt=Vorodazivu-t1 bct=bcftools-t1
    [ -n "${wall[$vzt]:-}" ] && ratio "ratio TNsnv / Vorodazivu at -t $t: wall" "${wall[TNsnv-t$t]}" "${wall[$vzt]}" \
      " (target <= 0.3x)"
    [ "$t" = 1 ] && [ -n "${wall[$bct]:-}" ] && ratio "ratio TNsnv / bcftools pipeline at -t 1: wall" \
      "${wall[TNsnv-t1]}" "${wall[$bct]}" " (target <= 1.0x)"
  done
  if cmp -s <(bcftools view -H "$out/tnsnv.t1.vcf.gz") <(bcftools view -H "$out/tnsnv.t$threads.vcf.gz"); then
    echo "TNsnv records at -t 1 and -t $threads: identical"
  else
    echo "TNsnv records at -t 1 and -t $threads: DIFFER"
  fi
fi
if [ "$vuv" = 1 ]; then
  echo "area-info lines: $(wc -l < "$out/vuvizedaduve.regions.tsv")"
fi
scored=()
for caller in Mutaris Mutaris-syn4 VUvizedaduve TNsnv bcftools freebayes; do
  case $caller in
    Mutaris) ok=$mut f=mutaris ;;
    Mutaris-syn4) ok=$mut f=mutaris-syn4 ;;
    VUvizedaduve) ok=$vuv f=vuvizedaduve ;;
    TNsnv) ok=$tn f=tnsnv ;;
    bcftools) ok=$bc f=bcftools ;;
    freebayes) ok=$fb f=freebayes ;;
  esac
  [ "$ok" = 1 ] || continue
  /usr/bin/python3 "$here/bench/call_accuracy.py" --somatic "$sim/ref.fa" "$sim/truth.somatic.vcf.gz" \
    "$out/$f.vcf.gz" --germline "$sim/truth.germline.vcf.gz" --label "$caller" | tee "$out/$f.accuracy.tsv"
  scored+=("$caller:$out/$f.accuracy.tsv")
done
# F1 per band and class, one column per caller.
if [ "${#scored[@]}" -gt 1 ]; then
  echo
  /usr/bin/python3 - "${scored[@]}" <<'EOP'
import sys
cols, f1 = [], {}
for arg in sys.argv[1:]:
    name, path = arg.split(":", 1)
    cols.append(name)
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if len(f) == 11 and f[1] != "band":
            f1[(f[1], f[2], name)] = f[10]
keys = []
for (band, cls, _) in f1:
    if (band, cls) not in keys:
        keys.append((band, cls))
print("F1\tband\tclass\t" + "\t".join(cols))
for band, cls in keys:
    print("F1\t%s\t%s\t%s" % (band, cls, "\t".join(f1.get((band, cls, c), "-") for c in cols)))
EOP
fi
if [ "$tn" = 1 ] && [ "$bc" = 1 ] && [ "$fb" = 1 ]; then
  echo
  # TNsnv calls SNVs only: its targets per band against the two baselines.
  /usr/bin/python3 "$here/bench/somatic_snv_scores.py" "$out/tnsnv.accuracy.tsv" "$out/bcftools.accuracy.tsv" \
    "$out/freebayes.accuracy.tsv"
fi
