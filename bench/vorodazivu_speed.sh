#!/usr/bin/env bash
# Speed of Vorodazivu against bcftools (mpileup | call -mv split over --jobs
# regions run side by side, as in compare_vorodazivu.sh), in one table:
# wall and CPU time (user + sys) of each, the ratio of our wall time at -t T
# to bcftools', our -t 1 / -t T scaling, the shard count of our run and its
# peak memory. Each run is repeated --reps times and the fastest wall time
# kept (CPU and memory of that run); on a busy machine wall times say
# little, CPU times more. With --freebayes, freebayes split over the same
# regions is timed as well (a row and its ratio; it is not repeated).
#   bench/vorodazivu_speed.sh [--hard] [--ref-size N] [--coverage X]
#       [--threads T] [--jobs J] [--reps R] [--shard-size N] [--freebayes]
#       [out-dir]
# Defaults: plain simulation, 3 Mb, 30x, -t 8, 8 regions, 3 repetitions,
# the driver's shard size (1000000 bases; --shard-size passes
# --traverse_param). The simulation is made with scripts/simulate-reads
# (indels up to 50 bases; --hard for the hard one) in out-dir/<cov>x or
# out-dir/hard-<cov>x/sim, the layout of compare_vorodazivu.sh, and reused
# when its parameters match. Needs a built driver (build/src/driver, or
# $KORV_DRIVER), bcftools and /usr/bin/time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=vz-speed size=3000000 cov=30 threads=8 jobs=8 reps=3 hard=0 shard= fb=0
while [ $# -gt 0 ]; do
  case "$1" in
    --hard) hard=1; shift ;;
    --ref-size) size=$2; shift 2 ;;
    --coverage) cov=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --shard-size) shard=$2; shift 2 ;;
    --freebayes) fb=1; shift ;;
    -*) echo "vorodazivu_speed: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
driver=${KORV_DRIVER:-$here/build/src/driver}
timer=/usr/bin/time
[ -x "$timer" ] || { echo "vorodazivu_speed: needs $timer" >&2; exit 1; }
command -v bcftools >/dev/null || { echo "vorodazivu_speed: needs bcftools" >&2; exit 1; }
if [ "$fb" = 1 ] && ! command -v freebayes >/dev/null; then
  echo "vorodazivu_speed: needs freebayes for --freebayes" >&2
  exit 1
fi

if [ "$hard" = 1 ]; then
  dir="$out/hard-${cov}x" params="$size $cov 50 hard" simopt=(--hard)
else
  dir="$out/${cov}x" params="$size $cov 50" simopt=()
fi
sim="$dir/sim"
mkdir -p "$dir"
if [ ! -s "$sim/reads.bam" ] || [ "$(cat "$sim/params" 2>/dev/null)" != "$params" ]; then
  "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --max-indel 50 \
    ${simopt[@]+"${simopt[@]}"} --threads "$threads" "$sim" >/dev/null
  echo "$params" > "$sim/params"
fi
work="$dir/speed"
rm -rf "$work"
mkdir -p "$work"
shardopt=()
[ -n "$shard" ] && shardopt=(--traverse_param "$shard")

# "wall cpu peak-kB" of one timed command.
timed() {  # time-file, command...
  local f=$1; shift
  "$timer" -f "%e %U %S %M" -o "$f" "$@" >/dev/null
  awk 'END { printf "%s %.2f %d\n", $1, $2 + $3, $4 }' "$f"
}

ours() {  # threads -> "wall cpu peak-kB"
  timed "$work/t" "$driver" -t "$1" ${shardopt[@]+"${shardopt[@]}"} -r "$sim/ref.fa" -i "$sim/reads.bam" \
    --algo Vorodazivu "$work/vorodazivu-t$1.vcf.gz" 2>"$work/vorodazivu-t$1.log"
}

# The contigs of a .fai cut into $jobs regions of about equal length.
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

# bcftools over the regions side by side: "wall cpu peak-kB" with CPU and
# peak memory summed over the parts (they run together).
peer() {
  local i=0 c s e start end
  rm -rf "$work/bcftools.parts"
  mkdir -p "$work/bcftools.parts"
  start=$(date +%s.%N)
  while read -r c s e; do
    i=$((i + 1))
    (
      p="$work/bcftools.parts/$(printf %03d $i)"
      "$timer" -f "%U %S %M" -o "$p.t1" bcftools mpileup -f "$sim/ref.fa" -r "$c:$s-$e" -a AD,DP -Ou \
          "$sim/reads.bam" 2>/dev/null |
        "$timer" -f "%U %S %M" -o "$p.t2" bcftools call -mv -Oz -o "$p.vcf.gz" 2>/dev/null
    ) &
  done < <(regions "$sim/ref.fa.fai")
  wait
  end=$(date +%s.%N)
  cat "$work"/bcftools.parts/*.t[12] |
    awk -v w="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')" \
      '{ cpu += $1 + $2; mem += $3 } END { printf "%s %.2f %d\n", w, cpu, mem }'
}

# freebayes over the same regions side by side, the same figures.
freebayes_peer() {
  local i=0 c s e start end
  rm -rf "$work/freebayes.parts"
  mkdir -p "$work/freebayes.parts"
  start=$(date +%s.%N)
  while read -r c s e; do
    i=$((i + 1))
    # freebayes regions are 0-based, end excluded.
    "$timer" -f "%U %S %M" -o "$work/freebayes.parts/$i.t" freebayes -f "$sim/ref.fa" -r "$c:$((s - 1))-$e" \
      "$sim/reads.bam" -v "$work/freebayes.parts/$i.vcf" 2>/dev/null &
  done < <(regions "$sim/ref.fa.fai")
  wait
  end=$(date +%s.%N)
  cat "$work"/freebayes.parts/*.t |
    awk -v w="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')" \
      '{ cpu += $1 + $2; mem += $3 } END { printf "%s %.2f %d\n", w, cpu, mem }'
}

# Keeps in $1 the faster of its line and $2 (by the first field, wall).
keep_best() {
  local -n kept=$1
  if [ -z "$kept" ] || awk -v a="${2%% *}" -v b="${kept%% *}" 'BEGIN { exit !(a < b) }'; then kept=$2; fi
}

# Our -t T run and the peer's alternate, so that a busy spell of the
# machine falls on both alike.
many= one= peers=
for ((r = 0; r < reps; r++)); do
  keep_best many "$(ours "$threads")"
  keep_best peers "$(peer)"
done
for ((r = 0; r < reps; r++)); do keep_best one "$(ours 1)"; done
read -r w8 c8 m8 <<< "$many"
read -r w1 c1 m1 <<< "$one"
read -r wb cb mb <<< "$peers"
wf=0 cf=0 mf=0
[ "$fb" = 1 ] && read -r wf cf mf <<< "$(freebayes_peer)"
# Shards as the driver cuts them: every contig from its start in steps of
# the shard size.
shards=$(awk -v z="${shard:-1000000}" '{ n += int(($2 + z - 1) / z) } END { print n }' "$sim/ref.fa.fai")
if ! cmp -s <(zcat "$work/vorodazivu-t1.vcf.gz" | grep -v '^##') <(zcat "$work/vorodazivu-t$threads.vcf.gz" | grep -v '^##'); then
  echo "vorodazivu_speed: -t 1 and -t $threads records differ" >&2
fi

kind=$([ "$hard" = 1 ] && echo "hard simulation, " || true)
echo "== ${kind}${cov}x, $size bases, $shards shards; best of $reps runs; bcftools over $jobs regions"
awk -v w8="$w8" -v c8="$c8" -v m8="$m8" -v w1="$w1" -v c1="$c1" -v m1="$m1" -v wb="$wb" -v cb="$cb" -v mb="$mb" \
    -v wf="$wf" -v cf="$cf" -v mf="$mf" -v t="$threads" -v j="$jobs" 'BEGIN {
  printf "%-22s wall %7.2f s  cpu %7.2f s  peak memory %6d MB\n", "vorodazivu -t " t, w8, c8, m8 / 1024
  printf "%-22s wall %7.2f s  cpu %7.2f s  peak memory %6d MB\n", "vorodazivu -t 1", w1, c1, m1 / 1024
  printf "%-22s wall %7.2f s  cpu %7.2f s  peak memory %6d MB\n", "bcftools x " j, wb, cb, mb / 1024
  if (wf > 0) printf "%-22s wall %7.2f s  cpu %7.2f s  peak memory %6d MB\n", "freebayes x " j, wf, cf, mf / 1024
  printf "ratio (vorodazivu -t %d / bcftools wall) %.2f; scaling (-t 1 / -t %d wall) %.2fx\n", t, w8 / wb, t, w1 / w8
  if (wf > 0) printf "ratio (vorodazivu -t %d / freebayes wall) %.2f\n", t, w8 / wf
}'
