#!/usr/bin/env bash
# Vorodazivu against bcftools (mpileup | call -mv) and freebayes on seeded
# simulations (scripts/simulate-reads, indels up to 50 bases), one per depth.
# The peers have no threads of their own here, so each is split over --jobs
# regions run side by side and the parts are concatenated. Prints, per
# depth, the accuracy table of bench/accuracy_table.py for every caller,
# their wall times, the ratio of each to bcftools', and peak memory
# (for a split peer: the sum of its parts' peaks, as they run together).
# The engine's pileup Genotyper (SNPs and indels) runs on the same reads as
# a fourth column.
#   bench/compare_vorodazivu.sh [--ref-size N] [--coverage X[,X...]]
#       [--threads T] [--jobs J] [--callers a,b,c] [--sim plain|hard|both]
#       [--hard] [--sim-threads T] [out-dir]
# Defaults: 3 Mb, depths 30 and 12, -t 8, 8 regions, all four callers.
# --sim hard (or --hard) runs on hard simulations instead (simulate-reads
# --hard: segmental duplications, microsatellites, VNTRs, low-complexity
# stretches, clustered variants, stutter, unmarked PCR and optical
# duplicates, GC bias, chimeric pairs), in out-dir/hard-<X>x; --sim both runs
# the plain ones and then the hard ones. For a hard simulation the
# haplotype-aware table of bench/hap_accuracy.py follows the first one, and
# at 12x and below the peers are also scored with only their records of
# QUAL >= 30 (columns bcftools-q30, freebayes-q30). --sim-threads sets bwa's
# threads in the simulations (default: --threads).
# --callers runs only those; a caller left out is still scored from its
# output of an earlier run in the same out-dir. Needs a built driver
# (build/src/driver, or $KORV_DRIVER); a peer that is not installed is
# skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=vz-compare size=3000000 covs=30,12 threads=8 jobs=8 callers=vorodazivu,bcftools,freebayes,genotyper
sims=plain simthreads=
while [ $# -gt 0 ]; do
  case "$1" in
    --ref-size) size=$2; shift 2 ;;
    --coverage) covs=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --callers) callers=$2; shift 2 ;;
    --sim) sims=$2; shift 2 ;;
    --hard) sims=hard; shift ;;
    --sim-threads) simthreads=$2; shift 2 ;;
    -*) echo "compare_vorodazivu: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
case "$sims" in
  plain|hard) ;;
  both) sims=plain,hard ;;
  *) echo "compare_vorodazivu: --sim is plain, hard or both" >&2; exit 1 ;;
esac
simthreads=${simthreads:-$threads}
driver=${KORV_DRIVER:-$here/build/src/driver}
timer=/usr/bin/time
[ -x "$timer" ] || timer=
wanted() { [[ ",$callers," == *",$1,"* ]]; }

# Runs a command under /usr/bin/time, adding its peak RSS (kB) to $2.
measured() {  # label, rss-file, command...
  local rss=$2; shift 2
  if [ -n "$timer" ]; then
    local f
    f=$(mktemp)
    "$timer" -f %M -o "$f" "$@"
    tail -1 "$f" >> "$rss"
    rm -f "$f"
  else
    "$@"
  fi
}

# Cuts the contigs of a .fai into $jobs regions of about equal length:
# "contig start end" lines, 1-based inclusive.
regions() {
  awk -v n="$jobs" '{ name[NR] = $1; len[NR] = $2; total += $2 }
    END {
      per = int((total + n - 1) / n)
      for (i = 1; i <= NR; i++)
        for (s = 1; s <= len[i]; s += per) {
          e = s + per - 1; if (e > len[i]) e = len[i]
          print name[i], s, e
        }
    }' "$1"
}

timed() {  # name, dir, function
  local name=$1 dir=$2 fn=$3 start end
  rm -f "$dir/$name.rss"
  touch "$dir/$name.rss"
  start=$(date +%s.%N)
  "$fn" "$dir"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", e - s }' > "$dir/$name.wall"
  awk '{ s += $1 } END { printf "%.0f\n", s / 1024 }' "$dir/$name.rss" > "$dir/$name.mem"
}

run_vorodazivu() {
  local dir=$1
  measured vorodazivu "$dir/vorodazivu.rss" "$driver" -t "$threads" -r "$dir/sim/ref.fa" \
    -i "$dir/sim/reads.bam" --algo Vorodazivu "$dir/vorodazivu.vcf.gz" 2>"$dir/vorodazivu.log"
}

run_genotyper() {
  local dir=$1
  measured genotyper "$dir/genotyper.rss" "$driver" -t "$threads" -r "$dir/sim/ref.fa" \
    -i "$dir/sim/reads.bam" --algo Genotyper --var_type both "$dir/genotyper.vcf.gz" 2>"$dir/genotyper.log"
}

run_bcftools() {
  local dir=$1 i=0 c s e
  rm -rf "$dir/bcftools.parts"
  mkdir -p "$dir/bcftools.parts"
  while read -r c s e; do
    i=$((i + 1))
    (
      p="$dir/bcftools.parts/$(printf %03d $i)"
      mem1=$(mktemp) mem2=$(mktemp)
      $timer ${timer:+-f %M -o "$mem1"} bcftools mpileup -f "$dir/sim/ref.fa" -r "$c:$s-$e" -a AD,DP -Ou \
          "$dir/sim/reads.bam" 2>/dev/null |
        $timer ${timer:+-f %M -o "$mem2"} bcftools call -mv -Oz -o "$p.vcf.gz" 2>/dev/null
      { tail -qn1 "$mem1"; tail -qn1 "$mem2"; } >> "$dir/bcftools.rss"
      rm -f "$mem1" "$mem2"
    ) &
  done < <(regions "$dir/sim/ref.fa.fai")
  wait
  bcftools concat -Oz -o "$dir/bcftools.vcf.gz" "$dir"/bcftools.parts/*.vcf.gz 2>/dev/null
  tabix -f -p vcf "$dir/bcftools.vcf.gz"
}

run_freebayes() {
  local dir=$1 i=0 c s e
  rm -rf "$dir/freebayes.parts"
  mkdir -p "$dir/freebayes.parts"
  while read -r c s e; do
    i=$((i + 1))
    (
      p="$dir/freebayes.parts/$(printf %03d $i)"
      # freebayes regions are 0-based, end excluded.
      measured freebayes "$dir/freebayes.rss" freebayes -f "$dir/sim/ref.fa" -r "$c:$((s - 1))-$e" \
        "$dir/sim/reads.bam" -v "$p.vcf" 2>/dev/null
      bgzip -f "$p.vcf"
    ) &
  done < <(regions "$dir/sim/ref.fa.fai")
  wait
  bcftools concat -Oz -o "$dir/freebayes.vcf.gz" "$dir"/freebayes.parts/*.vcf.gz 2>/dev/null
  tabix -f -p vcf "$dir/freebayes.vcf.gz"
}

IFS=, read -r -a depths <<< "$covs"
IFS=, read -r -a kinds <<< "$sims"
for kind in "${kinds[@]}"; do
for cov in "${depths[@]}"; do
  if [ "$kind" = hard ]; then
    dir="$out/hard-${cov}x" params="$size $cov 50 hard" simopt=(--hard) title="hard simulation, "
  else
    dir="$out/${cov}x" params="$size $cov 50" simopt=() title=
  fi
  sim="$dir/sim"
  mkdir -p "$dir"
  if [ ! -s "$sim/reads.bam" ] || [ "$(cat "$sim/params" 2>/dev/null)" != "$params" ]; then
    "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --max-indel 50 \
      ${simopt[@]+"${simopt[@]}"} --threads "$simthreads" "$sim" >/dev/null
    echo "$params" > "$sim/params"
  fi
  names=()
  for caller in vorodazivu bcftools freebayes genotyper; do
    if wanted "$caller" && { [[ "$caller" = vorodazivu || "$caller" = genotyper ]] || command -v "$caller" >/dev/null; }; then
      timed "$caller" "$dir" "run_$caller"
    fi
    [ -s "$dir/$caller.vcf.gz" ] && names+=("$caller=$dir/$caller.vcf.gz")
  done
  hap=()
  if [ "$kind" = hard ]; then
    hap=(--hap "$sim")
    if [ "$cov" -le 12 ]; then
      for caller in bcftools freebayes; do
        [ -s "$dir/$caller.vcf.gz" ] || continue
        bcftools view -i 'QUAL>=30' -Oz -o "$dir/$caller-q30.vcf.gz" "$dir/$caller.vcf.gz"
        names+=("$caller-q30=$dir/$caller-q30.vcf.gz")
      done
    fi
  fi
  echo "== ${title}${cov}x, $size bases: Vorodazivu -t $threads; bcftools and freebayes over $jobs regions"
  python3 "$here/bench/accuracy_table.py" "$sim/ref.fa" "$sim/truth.vcf.gz" "${names[@]}" ${hap[@]+"${hap[@]}"}
  base=$(cat "$dir/bcftools.wall" 2>/dev/null || echo 0)
  for caller in vorodazivu bcftools freebayes genotyper; do
    [ -s "$dir/$caller.wall" ] || continue
    awk -v n="$caller" -v w="$(cat "$dir/$caller.wall")" -v b="$base" -v m="$(cat "$dir/$caller.mem")" \
      'BEGIN { printf "%-11s wall %7.2f s  %5s x bcftools  peak memory %6d MB\n", n, w,
               (b > 0 ? sprintf("%.2f", w / b) : "-"), m }'
  done
done
done
