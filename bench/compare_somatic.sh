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
