#!/usr/bin/env bash
# The Realigner's output against its input on a simulation (tandem repeats,
# indels up to 20 bases, 30x, bwa mem), with samtools as the oracle:
#   - the multiset of (QNAME, FLAG, SEQ, QUAL) and samtools flagstat are
#     unchanged (no read lost or duplicated);
#   - samtools quickcheck and index accept the output; unmapped reads come
#     last and unchanged;
#   - after samtools sort -n | samtools fixmate, RNEXT/PNEXT and, for FR
#     pairs, TLEN equal ours name by name (TLEN of other pairs is measured
#     between 5' ends here);
#   - no moved read's mate keeps a stale PNEXT.
# Prints the number of moved reads and exits non-zero on the first broken
# invariant.
#   bench/realigner_invariants.sh [build-dir] [sim-dir] [threads]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
sim=${2:-${TMPDIR:-/tmp}/korv_realign_sim_1m}
threads=${3:-8}
driver="$build/src/driver"
[ -x "$driver" ] || { echo "build the driver in $build first" >&2; exit 1; }
if [ ! -s "$sim/reads.bam" ]; then
  echo "simulating $sim (30x over 1 Mb, repeats, indels up to 20 bases)"
  scripts/simulate-reads --ref-size 1000000 --coverage 30 --max-indel 20 --repeats 1 \
    --threads "$(nproc)" "$sim" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in="$sim/reads.bam" out="$work/out.bam"
"$driver" -t "$threads" -r "$sim/ref.fa" -i "$in" --algo Realigner "$out" 2> "$work/log"
fail() { echo "FAIL: $*"; exit 1; }
samtools quickcheck "$out" || fail "quickcheck"
samtools index "$out" || fail "index"
cmp -s <(samtools view "$in" | cut -f1,2,10,11 | sort) <(samtools view "$out" | cut -f1,2,10,11 | sort) ||
  fail "the (QNAME, FLAG, SEQ, QUAL) multiset changed"
cmp -s <(samtools flagstat "$in") <(samtools flagstat "$out") || fail "flagstat changed"
cmp -s <(samtools view "$in" '*') <(samtools view "$out" '*') || fail "unplaced reads changed"
samtools view "$out" | awk '$3 == "*" { u = 1; next } u { exit 1 }' || fail "a placed read after the unplaced ones"
# Oracle mate fields, name by name (flag and first fields identify a record).
samtools view "$out" | awk 'BEGIN { OFS = "\t" } { print $1, $2, $7, $8, $9, $3, $4, $6 }' | sort > "$work/ours"
samtools sort -n -o - "$out" 2>/dev/null | samtools fixmate - - |
  samtools view | awk 'BEGIN { OFS = "\t" } { print $1, $2, $7, $8, $9, $3, $4, $6 }' | sort > "$work/oracle"
# FR pairs (one read reverse, the other forward, facing each other) must
# agree in all five fields; others in RNEXT and PNEXT.
paste "$work/ours" "$work/oracle" | awk -F'\t' '
  $1 != $9 || $2 != $10 { print "record order differs"; bad = 1; exit }
  $3 != $11 || $4 != $12 { print "mate position differs: " $0; bad = 1; exit }
  $5 != $13 { if (int($2 / 16) % 2 != int($2 / 32) % 2) { print "TLEN of a pair on opposite strands differs: " $0; bad = 1; exit }
              nonfr++ }
  END { printf "TLEN differs from the oracle (non-FR pairs, 5'"'"'-based): %d\n", nonfr; exit bad }' ||
  fail "mate fields"
moved=$(samtools view "$out" | grep -c 'OP:i:' || true)
realigned=$(samtools view "$out" | grep -c 'OC:Z:' || true)
echo "reads realigned: $realigned, moved: $moved"
# Every moved read's mate names its new position.
samtools view "$out" | python3 -c '
import sys
moved, mate_pos = {}, {}
for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    flag, end = int(f[1]), f[0] + ("/1" if int(f[1]) & 64 else "/2")
    if flag & 0x900:
        continue
    mate_pos[end] = f[7]
    if "OP:i:" in line and flag & 1 and not flag & 8:
        moved[end] = f[3]
bad = 0
for end, pos in moved.items():
    mate = end[:-1] + ("2" if end.endswith("1") else "1")
    if mate in mate_pos and mate_pos[mate] != pos:
        print("stale PNEXT for the mate of", end); bad = 1
sys.exit(bad)' || fail "stale PNEXT"
echo "all invariants hold"
