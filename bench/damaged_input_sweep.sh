#!/usr/bin/env bash
# Runs the driver over damaged copies of the files the preprocessing,
# CRAM, metrics and recalibration algos read, and checks that each run
# either writes what the undamaged run writes (exit 0) or fails naming the
# damaged file:
#   bench/damaged_input_sweep.sh [--driver PATH] [--count N] [--seed S]
#                                [--jobs J] [--timeout SEC] [--out DIR]
# e.g. bench/damaged_input_sweep.sh --driver build/src/driver --out sweep
#      bench/damaged_input_sweep.sh --driver build-asan/src/driver --count 200
# Defaults: build/src/driver, 600 damaged inputs, seed 20261213, 2 jobs
# (each run uses -t 2), 120 s per run, out dir damaged-input-sweep. About
# 5 minutes on 2 cores (the simulations are made once, in out/inputs/,
# and reused).
# Undamaged inputs: scripts/simulate-duplicates (100 kb, ~6000 reads:
# ref.fa, reads.bam + .bai), its CRAM copies by samtools in versions 2.1
# and 3.0 with .crai, the LocusCollector score file (score.gz + .tbi) and
# two Dedup --shard metrics parts; scripts/simulate-qualcal (60 kb, ~5000
# reads: qref.fa, qreads.bam, known1.vcf.gz), its QualCal table and two
# --shard part files; these last, written by the driver, are made by the
# driver under test on every run.
# Input kinds (bam, bai, cram2.1, cram3.0, crai, score, score-index,
# dedup-part, qualcal-table, qualcal-part, fai) get damaged copies: a zero-
# length file, random bytes, random text lines, another input's bytes
# under the name, then byte flips (1-3 bytes at seeded random offsets) and
# truncations at seeded random lengths. Each copy runs through one command
# that reads it (ReadWriter with the read metrics, CoverageMetrics,
# LocusCollector, Dedup, Realigner, QualCal, -q, interval and --shard
# runs, Dedup and QualCal --merge, QualCal --plot); the kinds take their
# commands in turn. bench/damaged_input_sweep.py holds the cases, the
# commands and the classes:
#   exit0-identical  clean-error  silent-wrong  error-without-filename
#   crash (a signal or a sanitizer report)  timeout
# Outputs are compared as bench/identity_lib.sh `body` gives them (BAM as
# samtools view less @PG; text less date and command-line lines).
# Writes out/counts.txt (the table, also printed), out/cases.tsv (every
# case) and out/failures.tsv (the failing cases: damage with the bytes it
# changed, command, what happened); a failing case's folder stays in
# out/runs/ with the damaged file and a replay.sh (DRIVER=path overrides
# the driver), and `bench/damaged_input_sweep.py damage SRC DST RECIPE`
# rewrites a damaged file from its RECIPE. Exit 0 when no case fails.
# Needs samtools, python3 (/usr/bin/python3), bwa and wgsim.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
driver=$here/build/src/driver count=600 seed=20261213 jobs=2 timeout=120 out=damaged-input-sweep
while [ $# -gt 0 ]; do
  case "$1" in
    --driver) driver=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set /{/^#/p}' "$0"; exit 0 ;;
    *) echo "damaged_input_sweep: unknown option $1" >&2; exit 1 ;;
  esac
done
for tool in samtools bwa wgsim; do
  command -v "$tool" >/dev/null || { echo "damaged_input_sweep: needs $tool" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "damaged_input_sweep: no driver at $driver" >&2; exit 1; }
driver=$(readlink -f "$driver")
mkdir -p "$out"
out=$(readlink -f "$out")
I=$out/inputs
started=$SECONDS

# --- undamaged inputs: the simulations and CRAM copies made once, the
# files the driver writes (score file, parts, table) made again by the
# driver under test on every run
d() { (cd "$I/work" && exec -a driver "$driver" "$@" 2>> "$I/work/driver.log"); }
if [ ! -e "$I/.done" ]; then
  echo "damaged_input_sweep: simulating the undamaged inputs in $I" >&2
  rm -rf "$I"
  mkdir -p "$I/work"
  "$here/scripts/simulate-duplicates" --ref-size 100000 --coverage 8 --threads 2 "$I/sim-dup" > "$I/work/sim.log"
  /usr/bin/python3 "$here/scripts/simulate-qualcal" --ref-size 60000 --pairs 2000 "$I/sim-qc" >> "$I/work/sim.log"
  cp "$I/sim-dup/ref.fa" "$I/sim-dup/ref.fa.fai" "$I/"
  cp "$I/sim-dup/reads.bam" "$I/sim-dup/reads.bam.bai" "$I/"
  cp "$I/sim-qc/ref.fa" "$I/qref.fa"; cp "$I/sim-qc/ref.fa.fai" "$I/qref.fa.fai"
  cp "$I/sim-qc/reads.bam" "$I/qreads.bam"; cp "$I/sim-qc/reads.bam.bai" "$I/qreads.bam.bai"
  cp "$I/sim-qc/known1.vcf.gz" "$I/sim-qc/known1.vcf.gz.tbi" "$I/"
  for v in 2.1 3.0; do
    samtools view -O "cram,version=$v" -T "$I/ref.fa" -o "$I/reads${v/./}.cram" "$I/reads.bam"
    samtools index "$I/reads${v/./}.cram"
  done
  touch "$I/.done"
fi
rm -rf "$I/work"/*.bam* "$I/work/driver.log" "$I"/score.gz* "$I"/dedup-p?.txt "$I"/qc-p?.part "$I/qc.table"
d -t 2 -i "$I/reads.bam" --algo LocusCollector --pair_start_dist_thr 200 "$I/score.gz"
for p in 1 2; do
  shard=(--shard dup1); [ $p = 2 ] && shard=(--shard dup2 --shard NO_COOR)
  d -t 2 -i "$I/reads.bam" "${shard[@]}" --algo Dedup --pair_start_dist_thr 200 --score_info "$I/score.gz" \
    --metrics "$I/dedup-p$p.txt" "$I/work/dedup-p$p.bam"
  shard=(--shard chrA); [ $p = 2 ] && shard=(--shard chrB --shard NO_COOR)
  d -t 2 -r "$I/qref.fa" -i "$I/qreads.bam" "${shard[@]}" --algo QualCal --cycle_val_max 60 \
    -k "$I/known1.vcf.gz" "$I/qc-p$p.part"
done
d -t 2 -r "$I/qref.fa" -i "$I/qreads.bam" --algo QualCal -k "$I/known1.vcf.gz" "$I/qc.table"
echo "damaged_input_sweep: inputs ready at $((SECONDS - started)) s; $count damaged inputs, $jobs jobs" >&2

exec /usr/bin/python3 "$here/bench/damaged_input_sweep.py" sweep --driver "$driver" --inputs "$I" --out "$out" \
  --lib "$here/bench/identity_lib.sh" --count "$count" --seed "$seed" --jobs "$jobs" --timeout "$timeout"
