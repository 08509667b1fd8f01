#!/usr/bin/env bash
# The counting pass of CNV beside its peers on the BAM version of
# scripts/simulate-cnv (5 normals and a case, 3000 exome-like targets):
#   ours:      driver -t T -r ref.fa -i <6 BAMs> --algo CNV --target targets.bed
#              --create_coverage cov.tsv (one traversal for all samples)
#   samtools bedcov -c over the same padded targets and BAMs (one process;
#              read counts per target; unmapped and duplicate reads left out
#              as ours: -g 0x300)
#   mosdepth --by <padded targets> -n -t T, once per BAM (the sum of the six
#              runs; mean depth per target)
# Target: ours <= 1.0x mosdepth's wall. Also checks that every count of ours
# equals bedcov's. Prints wall time, CPU time (user + system) and peak memory
# (largest process); best of R runs (default 1).
#   bench/compare_cnv.sh [--threads T] [--pairs K] [--repeat R] [build-dir] [sim-dir]
# Without a sim-dir, scripts/simulate-cnv --bams makes one under $TMPDIR
# (once; K read pairs per sample, default 400000).
#
# Second mode, the panel-of-normals build from read counts:
#   bench/compare_cnv.sh panel [--sizes "NxT ..."] [--repeat R] [build-dir] [data-dir]
# For each size (default 10, 40 and 100 normals x 3000 and 200000 targets)
# bench/cnv_panel_data.py writes the same counts as a coverage table and as
# one .targetcoverage.cnn per normal (once, under data-dir, default
# $TMPDIR/korv_cnv_panel); then
#   ours:   build/bench/cnv_panel normals.cov.tsv pon.h5 (the panel build of
#           CNV --create_pon from a coverage table: filters, QC pass, SVD,
#           pseudo-inverses, variances, the HDF5 file)
#   cnvkit reference <normals>.targetcoverage.cnn -o ref.cnn (Debian cnvkit
#           0.9.9, installed by scripts/setup-env with KORV_BENCH_PEERS=1;
#           no FASTA, so without GC and repeat content)
# Prints wall time and peak memory per size, and ours / cnvkit (target <=
# 1.0x its wall).
#
# Third mode, the copy-number calls on the coverage tables of
# scripts/simulate-cnv (40 normals, cases at purity 100% and 60%):
#   bench/compare_cnv.sh calls [--threads T] [build-dir] [sim-dir]
#   ours:   driver --algo CNV --coverage normals.cov.tsv --create_pon, then
#           per case --coverage case_pP.cov.tsv --pon (one run: tangent
#           normalisation, segmentation, calls, the segment table)
#   cnvkit: the same counts written as .targetcoverage.cnn files by
#           bench/cnv_accuracy.py; reference, then per case fix, segment
#           -m hmm and -m haar, call (its cbs method is the same published
#           method as ours and is never run; no FASTA, so --no-gc --no-edge
#           --no-rmask)
# bench/cnv_accuracy.py scores every segment table against truth.tsv:
# target-level accuracy, F1 of gain/loss calls, breakpoint error in
# targets. Prints ours / the better cnvkit method for F1 (target >= 1) and
# mean breakpoint error (target <= 1), and the wall of the call (ours: one
# --pon run; cnvkit: fix + segment -m hmm + call; target <= 0.5x). Also
# checks that two runs, -t 1 and -t T, and two CNV groups in one command
# give byte-identical tables; with the BAMs of simulate-cnv --bams in the
# sim-dir, the BAM road (--create_pon from the 5 normal BAMs, --pon on the
# case BAM) and its files.
#
# Fourth mode, segmentation alone:
#   bench/compare_cnv.sh segment [--targets N] [build-dir]
# build/bench/cnv_segment_time on N generated targets (default 200000) at
# nperm 10000 and 1000: wall, peak memory and their ratio.
#
# Fifth mode, a panel and a call at exome scale:
#   bench/compare_cnv.sh exome [--targets "T ..."] [--normals N] [--threads P]
#                              [--repeat R] [--no-peer] [build-dir] [data-dir]
# For each T (default 50000, 100000 and 200000 targets; N normals, default
# 40) bench/cnv_panel_data.py --case writes the counts, a case with 3 gains
# and 3 losses, the targets and a reference of N (once, under data-dir,
# default $TMPDIR/korv_cnv_exome); then, each step run R times (default 3)
# and its median taken, with P threads for both programs (default 2):
#   ours:   driver -t P --algo CNV --target_padding 0 --coverage
#           normals.cov.tsv --create_pon (the panel build), then --coverage
#           case.cov.tsv --pon (one call), and build/bench/cnv_panel --load
#           (the call's panel reading alone: the load and the one pass over
#           the reduced panel, CPU time as the tool measures it, without the
#           program's start)
#   cnvkit: reference from the same counts (--no-gc --no-edge --no-rmask),
#           then fix, segment -m hmm -p P and call (skipped with --no-peer)
# Prints per size the CPU time (user + system) and wall of the panel build
# and of the call, the CPU time of the call's panel reading and its share of
# the call's (target
# < 10 %), the peak RSS of the build and of the call, and CNVkit's walls.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = exome ]; then
  shift
  sizes="50000 100000 200000" normals=40 threads=2 repeat=3 peer=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --targets) sizes=$2; shift 2 ;;
      --normals) normals=$2; shift 2 ;;
      --threads) threads=$2; shift 2 ;;
      --repeat) repeat=$2; shift 2 ;;
      --no-peer) peer=0; shift ;;
      *) break ;;
    esac
  done
  build=${1:-build}
  data=${2:-${TMPDIR:-/tmp}/korv_cnv_exome}
  driver="$build/src/driver" tool="$build/bench/cnv_panel"
  [ -x "$driver" ] && [ -x "$tool" ] || { echo "build $driver and $tool first (-DKORV_BUILD_BENCH=ON)" >&2; exit 1; }
  cnvkit=""
  if [ "$peer" = 1 ]; then
    cnvkit=$(command -v cnvkit || command -v cnvkit.py || true)
    [ -n "$cnvkit" ] || { echo "needs cnvkit (scripts/setup-env, KORV_BENCH_PEERS=1), or --no-peer" >&2; exit 1; }
  fi
  export PYTHONWARNINGS=ignore
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # "wall cpu rss_mib" of one command: the median run by CPU time of R.
  timed() {
    : > "$work/runs"
    for _ in $(seq "$repeat"); do
      /usr/bin/time -f "%e %U %S %M" -o "$work/t" sh -c "$1" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
      awk '{ printf "%s %.2f %.1f\n", $1, $2 + $3, $4 / 1024 }' "$work/t" >> "$work/runs"
    done
    sort -k2,2n "$work/runs" | awk -v r="$repeat" 'NR == int((r + 1) / 2) { print $1, $2, $3 }'
  }
  echo "$threads threads, median of $repeat; CPU = user + system seconds"
  printf '%-8s %-20s %-20s %-9s %-6s %-10s %-10s %-12s %s\n' targets "panel wall/cpu (s)" "call wall/cpu (s)" \
    "read cpu" share "panel RSS" "call RSS" "cnvkit ref" "cnvkit fix+segment+call wall (s)"
  for t in $sizes; do
    dir="$data/${normals}x$t"
    [ -s "$dir/case.cov.tsv" ] || /usr/bin/python3 bench/cnv_panel_data.py --case "$t" "$normals" "$dir"
    cnv="'$driver' -t $threads -r '$dir/ref.fa' --algo CNV --target '$dir/targets.bed' --target_padding 0"
    read -r pw pc pm < <(timed "$cnv --coverage '$dir/normals.cov.tsv' --create_pon '$work/pon.h5'")
    read -r cw cc cm < <(timed "$cnv --coverage '$dir/case.cov.tsv' --pon '$work/pon.h5' '$work/calls.tsv'")
    # The panel reading of a call as the tool measures it (without the
    # program's start): the load and the pass over the reduced panel, CPU
    # seconds, median of R.
    lc=$(for _ in $(seq "$repeat"); do "$tool" --load "$work/pon.h5" | awk '{ print $2 + $3 }'; done | sort -n |
      awk -v r="$repeat" 'NR == int((r + 1) / 2)')
    rw=- kw=-
    if [ -n "$cnvkit" ]; then
      [ -s "$dir/cnn/CASE.targetcoverage.cnn" ] || /usr/bin/python3 bench/cnv_accuracy.py cnn "$dir/case.cov.tsv" "$dir/cnn"
      [ -s "$dir/cnn/N001.antitargetcoverage.cnn" ] || /usr/bin/python3 bench/cnv_accuracy.py cnn "$dir/normals.cov.tsv" "$dir/cnn"
      read -r rw _ _ < <(timed "'$cnvkit' reference '$dir'/cnn/N*.cnn --no-gc --no-edge --no-rmask -o '$work/ref.cnn'")
      c="$dir/cnn/CASE"
      read -r kw _ _ < <(timed "'$cnvkit' fix '$c.targetcoverage.cnn' '$c.antitargetcoverage.cnn' '$work/ref.cnn' --no-gc --no-edge --no-rmask -o '$work/case.cnr' && '$cnvkit' segment '$work/case.cnr' -m hmm -p $threads -o '$work/case.cns' && '$cnvkit' call '$work/case.cns' -o '$work/case.call.cns'")
    fi
    awk -v t="$t" -v pw="$pw" -v pc="$pc" -v cw="$cw" -v cc="$cc" -v lc="$lc" -v pm="$pm" -v cm="$cm" -v rw="$rw" -v kw="$kw" 'BEGIN {
      printf "%-8s %8.2f / %-9.2f %8.2f / %-9.2f %-9.2f %5.1f%% %6.0f MiB %6.0f MiB %-12s %s\n", t, pw, pc, cw, cc, lc, 100 * lc / cc, pm, cm, rw, kw }'
  done
  exit 0
fi

if [ "${1:-}" = panel ]; then
  shift
  sizes="10x3000 40x3000 100x3000 10x200000 40x200000 100x200000" repeat=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --sizes) sizes=$2; shift 2 ;;
      --repeat) repeat=$2; shift 2 ;;
      *) break ;;
    esac
  done
  build=${1:-build}
  data=${2:-${TMPDIR:-/tmp}/korv_cnv_panel}
  tool="$build/bench/cnv_panel"
  [ -x "$tool" ] || { echo "build $tool first (-DKORV_BUILD_BENCH=ON)" >&2; exit 1; }
  for t in /usr/bin/time cnvkit; do
    command -v "$t" >/dev/null || { echo "needs $t (scripts/setup-env, KORV_BENCH_PEERS=1)" >&2; exit 1; }
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # Best wall of R runs, with the peak memory of that run.
  timed() {
    local best="" mem=""
    for _ in $(seq "$repeat"); do
      /usr/bin/time -f "%e %M" -o "$work/time" sh -c "$1" >/dev/null 2>"$work/stderr" ||
        { cat "$work/stderr" >&2; exit 1; }
      read -r t m < "$work/time"
      if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t mem=$m; fi
    done
    echo "$best $mem"
  }
  echo "panel of normals            ours wall (s) RSS (MiB)   cnvkit wall (s) RSS (MiB)   ours/cnvkit"
  for size in $sizes; do
    n=${size%x*} t=${size#*x}
    dir="$data/${n}x$t"
    if [ ! -s "$dir/normals.cov.tsv" ]; then
      /usr/bin/python3 bench/cnv_panel_data.py "$t" "$n" "$dir"
    fi
    read -r ot om < <(timed "'$tool' '$dir/normals.cov.tsv' '$work/pon.h5'")
    read -r kt km < <(timed "cnvkit reference '$dir'/cnn/*.targetcoverage.cnn -o '$work/ref.cnn'")
    awk -v s="$n normals x $t targets" -v ot="$ot" -v om="$om" -v kt="$kt" -v km="$km" 'BEGIN {
      printf "  %-26s %9.2f %9.1f   %15.2f %9.1f   %8.2fx\n", s, ot, om / 1024, kt, km / 1024, ot / kt }'
  done
  exit 0
fi

if [ "${1:-}" = segment ]; then
  shift
  targets=200000
  [ "${1:-}" = --targets ] && { targets=$2; shift 2; }
  build=${1:-build}
  tool="$build/bench/cnv_segment_time"
  [ -x "$tool" ] || { echo "build $tool first (-DKORV_BUILD_BENCH=ON)" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "segmentation of $targets targets, one sample     wall (s)  RSS (MiB)  segments"
  for nperm in 10000 1000; do
    /usr/bin/time -f "%e %M" -o "$work/time" "$tool" "$targets" "$nperm" > "$work/out" 2>/dev/null
    read -r t m < "$work/time"
    eval "wall_$nperm=$t"
    awk -v n="$nperm" -v t="$t" -v m="$m" -v s="$(cut -d' ' -f1 "$work/out")" \
      'BEGIN { printf "  nperm %-38s %9.2f %10.1f %9s\n", n, t, m / 1024, s }'
  done
  awk -v a="$wall_10000" -v b="$wall_1000" 'BEGIN { printf "  nperm 10000 / 1000   %.2fx\n", a / b }'
  exit 0
fi

if [ "${1:-}" = calls ]; then
  shift
  threads=2
  [ "${1:-}" = --threads ] && { threads=$2; shift 2; }
  build=${1:-build}
  sim=${2:-${TMPDIR:-/tmp}/korv_cnv_calls_sim}
  driver="$build/src/driver"
  [ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
  cnvkit=$(command -v cnvkit || command -v cnvkit.py || true)
  [ -n "$cnvkit" ] || { echo "needs cnvkit (scripts/setup-env, KORV_BENCH_PEERS=1)" >&2; exit 1; }
  [ -s "$sim/truth.tsv" ] || scripts/simulate-cnv "$sim" >/dev/null
  export PYTHONWARNINGS=ignore
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  wall() { /usr/bin/time -f "%e" -o "$work/t" sh -c "$1" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; cat "$work/t"; }
  cnv() { echo "'$driver' -t $threads -r '$sim/ref.fa' $1 --algo CNV --target '$sim/targets.bed' $2"; }
  pon_wall=$(wall "$(cnv "" "--coverage '$sim/normals.cov.tsv' --create_pon '$work/pon.h5'")")
  /usr/bin/python3 bench/cnv_accuracy.py cnn "$sim/normals.cov.tsv" "$work/cnn"
  ref_wall=$(wall "'$cnvkit' reference '$work'/cnn/*.cnn --no-gc --no-edge --no-rmask -o '$work/ref.cnn'")
  echo "panel: ours --create_pon $pon_wall s, cnvkit reference $ref_wall s"
  for p in 100 60; do
    ours_wall=$(wall "$(cnv "" "--coverage '$sim/case_p$p.cov.tsv' --pon '$work/pon.h5' '$work/ours_p$p.tsv'")")
    /usr/bin/python3 bench/cnv_accuracy.py cnn "$sim/case_p$p.cov.tsv" "$work/case$p"
    c="$work/case$p/CASE"
    fix_wall=$(wall "'$cnvkit' fix '$c.targetcoverage.cnn' '$c.antitargetcoverage.cnn' '$work/ref.cnn' --no-gc --no-edge --no-rmask -o '$c.cnr'")
    for m in hmm haar; do
      seg_wall=$(wall "'$cnvkit' segment '$c.cnr' -m $m -o '$c.$m.cns' && '$cnvkit' call '$c.$m.cns' -o '$c.$m.call.cns'")
      eval "peer_${m}_wall=\$(awk -v a=$fix_wall -v b=$seg_wall 'BEGIN { print a + b }')"
    done
    echo "purity $p%"
    {
      /usr/bin/python3 bench/cnv_accuracy.py score "$sim" table "$work/ours_p$p.tsv" "  ours"
      for m in hmm haar; do /usr/bin/python3 bench/cnv_accuracy.py score "$sim" cns "$c.$m.call.cns" "  cnvkit $m"; done
    } | tee "$work/scores"
    awk -F'\t' -v ow="$ours_wall" -v hw="$peer_hmm_wall" '
      { split($3, f, " "); split($5, b, " "); name[NR] = $1; F[NR] = f[2]; B[NR] = b[4] }
      END {
        best = F[2] >= F[3] ? 2 : 3
        printf "  ours / better cnvkit (%s): F1 %.2fx (target >= 1), mean breakpoint error %s vs %s (target: ours <=)\n", name[best], F[1] / F[best], B[1], B[best]
        printf "  call wall: ours %.2f s, cnvkit fix+segment hmm+call %.2f s: %.2fx (target <= 0.5)\n", ow, hw, ow / hw
      }' "$work/scores"
  done
  # Determinism: repeated runs, thread counts, two CNV groups in one command.
  a=$(cnv "" "--coverage '$sim/case_p60.cov.tsv' --pon '$work/pon.h5'")
  sh -c "$a '$work/d1.tsv'" 2>/dev/null
  sh -c "${a/-t $threads/-t 1} '$work/d2.tsv'" 2>/dev/null
  sh -c "$a '$work/g1.tsv' --algo CNV --target '$sim/targets.bed' --coverage '$sim/case_p100.cov.tsv' --pon '$work/pon.h5' --nperm 1000 '$work/g2.tsv'" 2>/dev/null
  sh -c "$(cnv "" "--coverage '$sim/case_p100.cov.tsv' --pon '$work/pon.h5' --nperm 1000 '$work/g2alone.tsv'")" 2>/dev/null
  same() { cmp -s "$1" "$2" && echo identical || echo DIFFERENT; }
  echo "determinism: two runs / -t 1 vs -t $threads: $(same "$work/ours_p60.tsv" "$work/d1.tsv") / $(same "$work/d1.tsv" "$work/d2.tsv"); two groups in one command: $(same "$work/g1.tsv" "$work/d1.tsv"), $(same "$work/g2.tsv" "$work/g2alone.tsv")"
  if [ -s "$sim/bams.txt" ]; then
    mapfile -t bams < "$sim/bams.txt"
    normals="" case_bam=""
    for b in "${bams[@]}"; do case "$b" in *CASE.bam) case_bam=$b ;; *) normals="$normals -i '$b'" ;; esac; done
    bam_pon=$(wall "$(cnv "$normals" "--create_pon '$work/bam_pon.h5'")")
    bam_call=$(wall "$(cnv "-i '$case_bam'" "--pon '$work/bam_pon.h5' '$work/bam_call.tsv'")")
    printf "BAM road: --create_pon %s s, --pon %s s; files:" "$bam_pon" "$bam_call"
    for f in bam_pon.h5 bam_pon.h5.targetWeights bam_call.tsv.targetWeights bam_call.tsv.tn.tsv bam_call.tsv; do
      [ -s "$work/$f" ] && printf " %s" "$f" || printf " MISSING:%s" "$f"
    done
    echo
    sed 's/^/  /' "$work/bam_call.tsv"
  fi
  exit 0
fi
threads=4 pairs=400000 repeat=1
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_cnv_sim_$pairs}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
for tool in /usr/bin/time mosdepth samtools bwa wgsim; do
  command -v "$tool" >/dev/null || { echo "needs $tool (see scripts/setup-env)" >&2; exit 1; }
done
if [ ! -s "$sim/bams.txt" ]; then
  echo "simulating $sim ($pairs pairs per sample)"
  scripts/simulate-cnv --bams --pairs "$pairs" --threads 8 "$sim" >/dev/null
fi
mapfile -t bams < "$sim/bams.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" sh -c "$1" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  awk '{ print $1, $2, $3 + $4 }' "$work/time"
}
best() {
  local cmd=$1 best_t="" best_m="" best_c=""
  for _ in $(seq "$repeat"); do
    read -r t m c < <(measure "$cmd")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then
      best_t=$t best_m=$m best_c=$c
    fi
  done
  echo "$best_t $best_m $best_c"
}
row() { awk -v n="$1" -v t="$2" -v m="$3" -v c="$4" 'BEGIN { printf "  %-34s %9.2f %9.2f %9.1f\n", n, t, c, m / 1024 }'; }

inputs=""
for b in "${bams[@]}"; do inputs="$inputs -i '$b'"; done
read -r ot om oc < <(best "'$driver' -t $threads -r '$sim/ref.fa' $inputs --algo CNV --target '$sim/targets.bed' --create_coverage '$work/cov.tsv'")
# The padded, split targets ours counted on, as a BED file.
awk -F'\t' '!/^#/ && $1 != "contig" { print $1 "\t" $2 "\t" $3 "\t" $4 }' "$work/cov.tsv" > "$work/padded.bed"
read -r bt bm bc < <(best "samtools bedcov -c -g 0x300 '$work/padded.bed' ${bams[*]} > '$work/bedcov.tsv'")
mt=0 mm=0 mc=0
for b in "${bams[@]}"; do
  read -r t m c < <(best "cd '$work' && mosdepth -n -t $threads --by padded.bed md '$b'")
  mt=$(awk -v a="$mt" -v b="$t" 'BEGIN { print a + b }')
  mc=$(awk -v a="$mc" -v b="$c" 'BEGIN { print a + b }')
  mm=$(awk -v a="$mm" -v b="$m" 'BEGIN { print (b > a) ? b : a }')
done

echo "input: ${#bams[@]} BAMs, $(cat "${bams[@]}" | wc -c) bytes, $(($(wc -l < "$work/padded.bed"))) targets"
echo "-t $threads                                 wall (s)   CPU (s) RSS (MiB)"
row "ours (CNV --create_coverage)" "$ot" "$om" "$oc"
row "samtools bedcov -c (all BAMs)" "$bt" "$bm" "$bc"
row "mosdepth --by (sum of ${#bams[@]} runs)" "$mt" "$mm" "$mc"
awk -v a="$ot" -v b="$mt" 'BEGIN { printf "  ours / mosdepth   %.2fx (target <= 1.0)\n", a / b }'
awk -v a="$ot" -v b="$bt" 'BEGIN { printf "  ours / bedcov -c  %.2fx\n", a / b }'
# bedcov prints, after the four BED columns, one base sum per BAM and then
# one read count per BAM, in the order of the BAMs; ours sorts the samples
# by name, which the simulation's BAM order follows.
n=${#bams[@]}
paste <(awk -F'\t' '!/^#/ && $1 != "contig"' "$work/cov.tsv") "$work/bedcov.tsv" |
  awk -F'\t' -v n="$n" -v s="$(head -c0 /dev/null)" '
    { for (j = 1; j <= n; j++) { cells++; if ($(4 + j) == $(4 + n + 4 + n + j)) same++ } }
    END { printf "  counts equal to bedcov -c: %d of %d cells\n", same, cells }'
