#!/usr/bin/env python3
"""Writes the hand-made inputs of the read-metrics tests into OUTDIR:
ref.fa (chr1 3000 bases, chr2 1000) and one SAM per case, unsorted:

  empty.sam      header only
  pairs100.sam   two pairs of 100-base reads (cycle means, quality counts)
  paired.sam     20-base pairs only: mate rules, chimeras, conversions
  unpaired.sam   100 unpaired reads: adapters, bad cycles
  median_even.sam, median_odd.sam   high-quality mismatch medians
  uneven.sam     a pair of 10 + 20 bases and a read without qualities

What each read is for, and the values it must give, is written beside it.
Usage: make_fixtures.py OUTDIR
"""
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def bases(n, seed):
    # A fixed LCG, so the reference is the same on every Python.
    s, b = seed, []
    for _ in range(n):
        s = (s * 1103515245 + 12345) % 2**31
        b.append("ACGT"[(s >> 16) & 3])
    return "".join(b)


REF = {"chr1": bases(3000, 11), "chr2": bases(1000, 23)}
HEADER = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:1000\n@RG\tID:rg\tSM:s\n"

with open(os.path.join(out, "ref.fa"), "w") as f:
    for name, seq in REF.items():
        f.write(">" + name + "\n")
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")


def rec(name, flag, contig, pos, mapq, cigar, rnext, pnext, tlen, seq, qual, tags=()):
    """pos and pnext 1-based; contig '*' for unplaced."""
    return "\t".join([name, str(flag), contig, str(pos), str(mapq), cigar, rnext, str(pnext),
                      str(tlen), seq, qual] + ["RG:Z:rg"] + list(tags))


def ref_at(contig, pos, n):
    return REF[contig][pos - 1:pos - 1 + n]


def write(name, lines):
    with open(os.path.join(out, name), "w") as f:
        f.write(HEADER)
        for line in lines:
            f.write(line + "\n")


def put(seq, i, c):
    return seq[:i] + c + seq[i + 1:]


def first(contig, letter, start):
    return REF[contig].index(letter, start - 1) + 1


write("empty.sam", [])

# pairs100: A1 forward, qualities 40 but 10 at its first base; A2 reverse,
# 20 but 0 at its last stored base (its first cycle); B1 30 with an 'N' of
# quality 2 at offset 50; B2 20. Cycle 1 = (10 + 30) / 2, cycles 2-100 =
# 35; cycle 101 = (0 + 20) / 2, 102-200 = 20. Counts: Q0 1, Q10 1, Q20 199,
# Q30 99, Q40 99. The QC-failed, secondary and supplementary copies
# (quality 7) must add nothing.
L = 100
a1 = ref_at("chr1", 101, L)
a2 = ref_at("chr1", 301, L)
b1 = put(ref_at("chr1", 151, L), 50, "N")
b2 = ref_at("chr1", 351, L)
write("pairs100.sam", [
    rec("A", 99, "chr1", 101, 60, "100M", "=", 301, 300, a1, "+" + "I" * 99),
    rec("A", 147, "chr1", 301, 60, "100M", "=", 101, -300, a2, "5" * 99 + "!"),
    rec("B", 99, "chr1", 151, 60, "100M", "=", 351, 300, b1, "?" * 50 + "#" + "?" * 49),
    rec("B", 147, "chr1", 351, 60, "100M", "=", 151, -300, b2, "5" * L),
    rec("Q", 99 | 0x200, "chr1", 121, 60, "100M", "=", 321, 300, ref_at("chr1", 121, L), "(" * L),
    rec("A", 99 | 0x100, "chr1", 201, 0, "100M", "=", 301, 200, ref_at("chr1", 201, L), "(" * L),
    rec("A", 99 | 0x800, "chr1", 401, 60, "100M", "=", 301, 0, ref_at("chr1", 401, L), "(" * L),
])

# paired: 20-base reads, quality 30, all pairs. Per read (r1/r2):
#   P1 99/147 proper FR pair, exact.
#   P2 99/147: r1 forward with T over a reference C (converted: aligned but
#      not compared); r2 reverse with A over a reference G (a mismatch).
#   P3 99/147 TLEN +-100001: chimeric both.   P4 TLEN +-100000: not.
#   P5 97/145 mapq 0, no MQ tag: candidates, not chimeric.
#   P6 97/145 mapq 0 with MQ:i:60: not candidates.
#   P7 35/19: paired, neither first nor second: both count as SECOND.
#   P8 99/147: r1 8M2I5M1D5M (two indels), r2 exact.
#   Q  611/659: QC-failed pair of 25 bases, an N at r1 offset 3 (cycle 4)
#      and r2 offset 0 (reverse: cycle 25): TOTAL_READS, MEAN_READ_LENGTH
#      and bad cycles only.
#   S, X: secondary and supplementary copies of P1 r1 full of mismatches.
R = 20
Q30 = "?" * R


def pair(name, p1, p2, tlen, f1=99, f2=147, mapq=60, s1=None, s2=None, c1=None, tags1=(), tags2=()):
    s1 = s1 or ref_at("chr1", p1, R)
    s2 = s2 or ref_at("chr1", p2, R)
    return [rec(name, f1, "chr1", p1, mapq, c1 or f"{R}M", "=", p2, tlen, s1, "?" * len(s1), tags1),
            rec(name, f2, "chr1", p2, mapq, f"{R}M", "=", p1, -tlen, s2, Q30, tags2)]


c_at = first("chr1", "C", 506)
g_at = first("chr1", "G", 706)
p2r1 = put(ref_at("chr1", c_at - 5, R), 5, "T")
p2r2 = put(ref_at("chr1", g_at - 5, R), 5, "A")
p8r1 = ref_at("chr1", 1101, 8) + "AC" + ref_at("chr1", 1109, 5) + ref_at("chr1", 1115, 5)
lines = []
lines += pair("P1", 101, 301, 220)
lines += pair("P2", c_at - 5, g_at - 5, g_at - c_at + R, s1=p2r1, s2=p2r2)
lines += pair("P3", 901, 1001, 100001)
lines += pair("P4", 951, 1051, 100000)
lines += pair("P5", 1201, 1301, 120, f1=97, f2=145, mapq=0)
lines += pair("P6", 1251, 1351, 120, f1=97, f2=145, mapq=0, tags1=("MQ:i:60",), tags2=("MQ:i:60",))
lines += pair("P7", 1401, 1501, 120, f1=35, f2=19)
lines += pair("P8", 1101, 1301, 220, s1=p8r1, c1="8M2I5M1D5M")
q1 = put(ref_at("chr1", 1601, 25), 3, "N")
q2 = put(ref_at("chr1", 1701, 25), 0, "N")
lines += [rec("Q", 611, "chr1", 1601, 60, "25M", "=", 1701, 125, q1, "?" * 25),
          rec("Q", 659, "chr1", 1701, 60, "25M", "=", 1601, -125, q2, "?" * 25)]
lines += [rec("P1", 99 | 0x100, "chr1", 101, 60, "20M", "=", 301, 220, "T" * R, Q30),
          rec("P1", 99 | 0x800, "chr1", 101, 60, "20M", "=", 301, 220, "G" * R, Q30)]
write("paired.sam", lines)

# unpaired: 100 reads of 20 bases, forward, mapq 60, quality 30, at
# 101, 121, ... Reads 0-79 have an N at offset 2 (cycle 3: 80 % bad, counted),
# reads 0-78 an N at offset 4 (cycle 5: 79 %, not counted); the N's are
# also mismatches. Then unplaced, unmapped reads (the 100 above include
# them): U15 = the first 15 bases of the last default adapter (never an
# adapter read), U16 = its first 16 (an adapter read), U16x1 with one
# difference (an adapter read), U16x2 with two (not).
ADAPTER = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG"
lines = []
for i in range(96):
    p = 101 + 20 * i
    s = ref_at("chr1", p, R)
    if i < 80:
        s = put(s, 2, "N")
    if i < 79:
        s = put(s, 4, "N")
    lines.append(rec(f"u{i}", 0, "chr1", p, 60, f"{R}M", "*", 0, 0, s, Q30))
flip = {"A": "C", "C": "A", "G": "T", "T": "G"}
u16x1 = put(ADAPTER[:16], 7, flip[ADAPTER[7]])
u16x2 = put(u16x1, 12, flip[ADAPTER[12]])
for name, s in (("U15", ADAPTER[:15]), ("U16", ADAPTER[:16]), ("U16x1", u16x1), ("U16x2", u16x2)):
    lines.append(rec(name, 4, "*", 0, 0, "*", "*", 0, 0, s, "?" * len(s)))
write("unpaired.sam", lines)

# Medians of the high-quality mismatch histogram: {0: 2, 1: 2} gives 0.5,
# {0: 1, 3: 2} gives 3. Unpaired forward reads, mapq 60, mismatches made
# by swapping bases that are not C (a T over C would be a conversion).
def mismatched(p, n):
    s = ref_at("chr1", p, R)
    done = 0
    for i in range(R):
        if done == n:
            break
        if s[i] != "C":
            s = put(s, i, flip[s[i]])
            done += 1
    return s


def median_reads(counts):
    return [rec(f"m{i}", 0, "chr1", 2001 + 30 * i, 60, f"{R}M", "*", 0, 0, mismatched(2001 + 30 * i, n), Q30)
            for i, n in enumerate(counts)]


write("median_even.sam", median_reads([0, 0, 1, 1]))
write("median_odd.sam", median_reads([0, 3, 3]))

# uneven: r1 has 10 bases (quality 40), r2 20 (quality 20): first-block
# cycles 11-20 are reached by no read (NaN), second block 21-40. The
# unpaired read of 30 bases without qualities is counted but adds no cycle.
write("uneven.sam", [
    rec("E", 99, "chr1", 2501, 60, "10M", "=", 2601, 120, ref_at("chr1", 2501, 10), "I" * 10),
    rec("E", 147, "chr1", 2601, 60, "20M", "=", 2501, -120, ref_at("chr1", 2601, 20), "5" * 20),
    rec("noq", 0, "chr1", 2701, 60, "30M", "*", 0, 0, ref_at("chr1", 2701, 30), "*"),
])
