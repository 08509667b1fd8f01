#!/usr/bin/env bash
# Runs the driver, the SV caller's harness and the shuffler over damaged
# copies of the files they read, and checks that each run either writes
# what the undamaged run writes (exit 0) or fails naming the damaged file:
#   bench/damaged_input_sweep.sh [--driver PATH] [--families F,...] [--count N]
#                                [--seed S] [--jobs J] [--timeout SEC] [--out DIR]
# e.g. bench/damaged_input_sweep.sh --driver build/src/driver --out sweep
#      bench/damaged_input_sweep.sh --driver build-asan/src/driver --count 200
#      bench/damaged_input_sweep.sh --families sv,cnv,shuffler --count 320
# Defaults: build/src/driver (the harness is tests/sv_call and the shuffler
# src/shuffler of the same build), every family, 600 damaged inputs, seed
# 20261213, 2 jobs (each run uses -t 2), 120 s per run, out dir
# damaged-input-sweep. The simulations are made once, in out/inputs/, and
# reused; files the programs write are made again by the programs under
# test on every run.
# Families and their undamaged inputs:
#  preprocess: scripts/simulate-duplicates (100 kb, ~6000 reads: ref.fa,
#   reads.bam + .bai), its CRAM copies by samtools in versions 2.1 and 3.0
#   with .crai, the LocusCollector score file (score.gz + .tbi) and two
#   Dedup --shard metrics parts; scripts/simulate-qualcal (60 kb, ~5000
#   reads: qref.fa, qreads.bam, known1.vcf.gz), its QualCal table and two
#   --shard part files.
#  sv: scripts/simulate-sv --slice --repeats 3 (sref.fa, tumor.bam,
#   normal.bam), TNsv's evidence files of it (ev.data.vcf.gz,
#   ev.mat.vcf.gz, ev.bam with indexes), Mutaris's small-variant VCF of it
#   (pre.vcf.gz) and what bwa mem wrote as the read mapper of the caller's
#   realignment (mapper.sam, replayed by a stand-in mapper).
#  cnv: scripts/simulate-cnv --normals 12 (cref.fa, targets.bed, the
#   normals' and a case's coverage tables) and the panel of the normals;
#   besides the random damage, targeted cases (counts past what a read
#   counter makes, target files off the reference, flips in the panel's
#   datatype messages and name references) on top of --count.
#  shuffler: paired FASTQ, a SAM file and a file of framed messages
#   (damaged_input_sweep.py shuffler-inputs), and the stream a sender of
#   those messages sends to the receiver of group 1 (stream.bin).
#  runtime: no damaged file but the driver's own road over the sv and cnv
#   simulations: thread counts past the bound and under a process limit,
#   each stop signal (INT, TERM, HUP, PIPE, QUIT, USR1, USR2, ALRM; after a
#   seeded delay, and a reader of standard error that goes after 3 lines)
#   during VUvizedaduve, TNsnv, Mutaris and CNV runs, each aimed at the
#   first commit of runs with several outputs (TNsnv, TNsv, Genotyper with
#   TNsv: every output must be new), each stop signal while a side output
#   (AlignmentStat's report, QualCal's table) stalls on a FIFO nobody
#   reads after Genotyper's output is complete (the run must end within
#   60 s with every earlier output as it was), the same side outputs on
#   /dev/full (exit 255 naming the file and the system's reason, every
#   earlier output as it was), values of the commit test hook that name no
#   stop signal (refused), the driver's or the harness's process
#   group killed outright, or the run stopped by Ctrl-C, while its mapper
#   runs (the mapper must die with it, also one in a session of its own or
#   left as a daemon: setsid, setsid -f), a shuffler receiver stopped at
#   seven points of the stream, from its greeting to after the end mark
#   (the sender must end with 255 within its -t), and
#   outputs the run must not take (one the user may not write, --pre_output
#   on the output, a file Mutaris reads back (--pre_output and its three
#   evidence files) given as /dev/null, a FIFO with a reader or a link to a
#   device, a copy of an input, every input and index of Mutaris
#   --sv_solver and of its three merges, in.bai of in.bam and ref.fai of
#   ref.fa; the sv family's evidence files and pre.vcf.gz are made for it
#   too), and merges from streams and of mismatched parts (Genotyper and
#   TNsnv parts of the sv simulation given as /dev/stdin or a FIFO, of
#   another sample, other options, another kind or a narrower --interval,
#   or with an edited stamp: each
#   refused naming the part; parts of one run typed other ways, an
#   input at an absolute path or as a staged copy, defaults stated, the
#   sample options in another order: each must merge to what the parts
#   typed alike merge to), and the evidence merges of TNsv's and Mutaris's
#   parts (untouched parts, whose mate lines lie on the other shard, must
#   merge into one TNsv run's file; a mate line whose own read was moved
#   onto the other shard, another sample, TNsv parts with Mutaris's:
#   refused naming the part);
#   its own table of classes (damaged_input_sweep.py, RUNTIME_CLASSES) and
#   out/runtime.tsv. Cases that need another user run as root only.
# Damage: a zero-length file, random bytes, random text lines, another
# input's bytes under the name, then (the SAM file) six damages aimed at
# what a SAM reader checks (a last record cut in its tags, a tag cut to
# NM:i, a NUL, a 20-digit POS, a header line among the records, a header
# cut inside its last @SQ line), then byte flips (1-3 bytes at seeded
# random offsets) and truncations at seeded random lengths. Each copy runs
# through one command that reads it (ReadWriter with the read metrics,
# CoverageMetrics, LocusCollector, Dedup, Realigner, QualCal, -q, interval
# and --shard runs, Dedup and QualCal --merge (also with the parts named in
# reverse order, which must write what the in-order merge writes, and with
# one part standing in for the other, which must be refused), QualCal
# --plot; sv_call,
# with the mapper stand-in too, and Mutaris --sv_solver; CNV panel creation
# and calls; a shuffler sender and its receivers, or one receiver fed the
# damaged stream by a stand-in sender); the kinds take their commands in
# turn. Some outputs are given as a symbolic link or a FIFO, which must
# still be one after the run. Targeted cases follow, all of them whatever
# --count (bench/damaged_input_sweep.py TARGETED): evidence lines with one
# key or column damaged and re-indexed, evidence lines written twice,
# evidence BAMs with their AR/TN/OR tags stripped or out of range or
# without reads, mapper SAMs naming a contig the reference lacks, a
# position past a contig's end, another genome's @SQ lines, a CIGAR or
# QUAL that does not fit SEQ; the harness given an out-of-range option,
# and given each of its inputs as its output. No input of any case may
# change (class input-changed). bench/damaged_input_sweep.py holds the
# cases, the commands and the classes:
#   exit0-identical  clean-error  silent-wrong  error-without-filename
#   crash (a signal or a sanitizer report)  timeout  destroyed-path
#   input-changed
# Outputs are compared as bench/identity_lib.sh `body` gives them (BAM as
# samtools view less @PG; text less date and command-line lines).
# Writes out/counts.txt (the table, also printed), out/cases.tsv (every
# case) and out/failures.tsv (the failing cases: damage with the bytes it
# changed, command, what happened); a failing case's folder stays in
# out/runs/ with the damaged file (a driver or harness case with a
# replay.sh; PROGRAM=path overrides the program), and
# `bench/damaged_input_sweep.py damage SRC DST RECIPE` rewrites a damaged
# file from its RECIPE. Exit 0 when no case fails.
# Needs samtools, bgzip, python3 (/usr/bin/python3), bwa, wgsim and (sv)
# art_illumina.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
driver=$here/build/src/driver count=600 seed=20261213 jobs=2 timeout=120 out=damaged-input-sweep
families=preprocess,sv,cnv,shuffler,runtime
while [ $# -gt 0 ]; do
  case "$1" in
    --driver) driver=$2; shift 2 ;;
    --families) families=$2; shift 2 ;;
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
build=$(dirname "$(dirname "$driver")")
harness=$build/tests/sv_call shuffler=$build/src/shuffler
has() { [[ ",$families," == *",$1,"* ]]; }
if has sv; then
  command -v art_illumina >/dev/null || { echo "damaged_input_sweep: needs art_illumina" >&2; exit 1; }
  [ -x "$harness" ] || { echo "damaged_input_sweep: no harness at $harness" >&2; exit 1; }
fi
if has shuffler; then
  [ -x "$shuffler" ] || { echo "damaged_input_sweep: no shuffler at $shuffler" >&2; exit 1; }
fi
mkdir -p "$out"
out=$(readlink -f "$out")
I=$out/inputs
started=$SECONDS

# --- undamaged inputs: the simulations made once, the files the programs
# write made again by the programs under test on every run
d() { (cd "$I/work" && exec -a driver "$driver" "$@" 2>> "$I/work/driver.log"); }
mkdir -p "$I/work"
rm -rf "$I/work"/*
if has preprocess; then
  if [ ! -e "$I/.done" ]; then
    echo "damaged_input_sweep: simulating the preprocessing inputs in $I" >&2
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
  rm -f "$I"/score.gz* "$I"/dedup-p?.txt "$I"/qc-p?.part "$I/qc.table"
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
fi
if has sv || has runtime; then
  if [ ! -e "$I/.done-sv" ]; then
    echo "damaged_input_sweep: simulating the SV slice in $I/sim-sv" >&2
    rm -rf "$I/sim-sv"
    /usr/bin/python3 "$here/scripts/simulate-sv" --slice --repeats 3 --threads 2 "$I/sim-sv" >> "$I/work/sim.log"
    cp "$I/sim-sv/ref.fa" "$I/sref.fa"; cp "$I/sim-sv/ref.fa.fai" "$I/sref.fa.fai"
    cp "$I/sim-sv"/tumor.bam* "$I/sim-sv"/normal.bam* "$I/"
    touch "$I/.done-sv"
  fi
fi
if has sv || has runtime; then
  rm -f "$I"/ev.* "$I"/pre.vcf.gz* "$I/mapper.sam"
  somatic=(-r "$I/sref.fa" -i "$I/tumor.bam" -i "$I/normal.bam" --algo)
  names=(--tumor_sample TUMOR --normal_sample NORMAL)
  d -t 2 "${somatic[@]}" TNsv "${names[@]}" "$I/ev"
  d -t 2 "${somatic[@]}" Mutaris "${names[@]}" --disable_detector sv "$I/pre.vcf.gz"
fi
if has sv; then
  # The mapper's output of the realignment, as bwa mem writes it.
  (cd "$I/work" && "$harness" -r "$I/sim-sv/ref.fa" --data "$I/ev.data.vcf.gz" --mate "$I/ev.mat.vcf.gz" \
    --bam "$I/ev.bam" --tumor TUMOR --normal NORMAL --sv_type ALL -t 2 \
    --map_cmd "sh -c 'bwa mem -v 0 \"\$1\" /dev/stdin | tee \"\$0\"' $I/mapper.sam" mapped.vcf.gz 2>> driver.log)
  [ -s "$I/mapper.sam" ] || { echo "damaged_input_sweep: the mapper wrote nothing" >&2; exit 1; }
fi
if has cnv || has runtime; then
  if [ ! -e "$I/.done-cnv" ]; then
    echo "damaged_input_sweep: simulating the CNV tables in $I/sim-cnv" >&2
    rm -rf "$I/sim-cnv"
    /usr/bin/python3 "$here/scripts/simulate-cnv" --normals 12 "$I/sim-cnv" >> "$I/work/sim.log"
    cp "$I/sim-cnv/ref.fa" "$I/cref.fa"; cp "$I/sim-cnv/ref.fa.fai" "$I/cref.fa.fai"
    cp "$I/sim-cnv/targets.bed" "$I/sim-cnv/normals.cov.tsv" "$I/"
    cp "$I/sim-cnv/case_p100.cov.tsv" "$I/case.cov.tsv"
    touch "$I/.done-cnv"
  fi
fi
if has cnv; then
  rm -f "$I"/pon.h5*
  d -r "$I/cref.fa" --algo CNV --target "$I/targets.bed" --coverage "$I/normals.cov.tsv" --create_pon "$I/pon.h5"
  rm -f "$I/pon.h5.targetWeights"
fi
if has shuffler; then
  /usr/bin/python3 "$here/bench/damaged_input_sweep.py" shuffler-inputs "$I"
  /usr/bin/python3 "$here/bench/damaged_input_sweep.py" capture-stream "$shuffler" "$I/frames.bin" "$I/stream.bin"
fi
echo "damaged_input_sweep: inputs ready at $((SECONDS - started)) s; $count damaged inputs, $jobs jobs" >&2

exec /usr/bin/python3 "$here/bench/damaged_input_sweep.py" sweep --driver "$driver" --inputs "$I" --out "$out" \
  --lib "$here/bench/identity_lib.sh" --harness "$harness" --shuffler "$shuffler" --families "$families" \
  --count "$count" --seed "$seed" --jobs "$jobs" --timeout "$timeout"
