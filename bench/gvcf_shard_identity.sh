#!/usr/bin/env bash
# Vorodazivu's GVCF must not depend on where shards begin, on the window
# step, on the thread count, nor on when the background assemblies finish.
# Runs --emit_mode gvcf and diffs the records against one -t 1 run at the
# default setting (## header lines, which carry the date and command line,
# left out):
#   - at --traverse_param 200000/1000, 20000/1000, 5000/500 and the window
#     steps 1000000/100 and 1000000/1000 (-t 1);
#   - --repeat times at each thread count of --threads-list: the pool
#     assembles regions in the background, and a run differs from the next
#     only when what the walker counts depends on which finished first.
#   bench/gvcf_shard_identity.sh [--ref-size N] [--coverage X] [--threads T]
#       [--threads-list 2,3,4,8] [--repeat N] [--interval I]
#       [--ref ref.fa --bam reads.bam] [out-dir]
# Without --ref/--bam it simulates a genome with tandem repeats, low-
# complexity stretches and indels of up to 50 bases (scripts/simulate-
# reads; 3 Mb, 30x by default; reduced-confidence stretches then span many
# window edges) into out-dir/sim, or reuses one already there. --threads is
# the thread count of the shard and step settings (8) and of the
# simulation; --repeat (10) and --threads-list (2,3,4,8) set the repeated
# runs, 0 runs none; --interval limits every run to one interval. Exit 0
# when every run agrees; otherwise prints the differing lines of each
# setting against the -t 1 run and a count of distinct outputs per thread
# count. Needs a built driver (build/src/driver, or $KORV_DRIVER).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=gvcf-shards size=3000000 cov=30 threads=8 ref= bam= repeat=10 list=2,3,4,8 interval=
while [ $# -gt 0 ]; do
  case "$1" in
    --ref-size) size=$2; shift 2 ;;
    --coverage) cov=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --threads-list) list=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --ref) ref=$2; shift 2 ;;
    --bam) bam=$2; shift 2 ;;
    -*) echo "gvcf_shard_identity: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
driver=${KORV_DRIVER:-$here/build/src/driver}
mkdir -p "$out"
if [ -z "$ref" ] || [ -z "$bam" ]; then
  if [ ! -s "$out/sim/reads.bam" ]; then
    "$here/scripts/simulate-reads" --ref-size "$size" --coverage "$cov" --max-indel 50 \
      --low-complexity 30000 --threads "$threads" "$out/sim" >"$out/sim.log" 2>&1
  fi
  ref=$out/sim/ref.fa bam=$out/sim/reads.bam
fi
where=()
[ -z "$interval" ] || where=(--interval "$interval")

# gvcf NAME DRIVER-WORDS...: one run into NAME.records.
gvcf() {
  local name=$1
  shift
  "$driver" "$@" -r "$ref" -i "$bam" "${where[@]}" --algo Vorodazivu --emit_mode gvcf \
    "$out/$name.g.vcf.gz" 2>"$out/$name.log"
  zcat "$out/$name.g.vcf.gz" | grep -v '^##' >"$out/$name.records"
  rm -f "$out/$name.g.vcf.gz" "$out/$name.g.vcf.gz.tbi"
}

status=0
# against NAME LABEL: compares NAME.records with the -t 1 run.
against() {
  if cmp -s "$out/t1.records" "$out/$1.records"; then
    echo "$2: identical to -t 1 ($(wc -l <"$out/$1.records") lines)"
  else
    echo "$2: $(diff "$out/t1.records" "$out/$1.records" | grep -c '^[<>]') lines differ from -t 1"
    diff "$out/t1.records" "$out/$1.records" | head -40 || true
    status=1
  fi
}

gvcf t1 -t 1
for setting in default 200000/1000 20000/1000 5000/500 1000000/100 1000000/1000; do
  name=s${setting//\//_}
  words=()
  [ "$setting" = default ] || words=(--traverse_param "$setting")
  t=$threads
  case "$setting" in 1000000/*) t=1 ;; esac
  gvcf "$name" -t "$t" "${words[@]}"
  against "$name" "$setting -t $t"
done

if [ "$repeat" -gt 0 ]; then
  for t in ${list//,/ }; do
    for ((i = 1; i <= repeat; i++)); do
      gvcf "r$t-$i" -t "$t"
      cmp -s "$out/t1.records" "$out/r$t-$i.records" || against "r$t-$i" "-t $t run $i"
    done
    distinct=$(for ((i = 1; i <= repeat; i++)); do md5sum <"$out/r$t-$i.records"; done | sort -u | wc -l)
    same=$(for ((i = 1; i <= repeat; i++)); do
      cmp -s "$out/t1.records" "$out/r$t-$i.records" && echo; done | wc -l)
    echo "-t $t: $repeat runs, $distinct distinct outputs, $same equal to -t 1"
  done
fi
exit $status
