#!/usr/bin/env python3
"""Writes the hand-made coverage fixture into OUTDIR: cov.fa (c1 1200 bases
with N at 300..304, c2 100 bases) and cov.sam (unsorted). Positions below
are 0-based; what each read is for:

  agree      rgA pair 100..180 / 150..230 (fragment 130): overlap 150..180
             counted twice with count_type 0, once otherwise
  disagree   rgB pair 400..480 / 450..530: mate 2 differs at 460 (count_type
             2 counts nothing there); mate 1 has quality 5 at 470, so with
             min_base_qual 10 count_type 2 counts mate 2 there and count_type
             1 counts nothing
  same       rgC pair, both at 600..650, mate 2 differs at 610: same start,
             only mate 1 counts in the overlap
  del        rgA 700: 20M5D30M, deletion at 720..725
  sfwd       rgB forward 1000..1100, reverse mate at 990, isize 50: counted
             at 1000..1050 only
  srev       rgB reverse 1000..1100, isize -80, forward mate at 1020:
             counted from 1020 on
  overN      rgA 290..320 over the N loci 300..305
  noqual     rgC 800: 10M2D20M without qualities: deletions only
  lowmq      rgA 850 MAPQ 5: 10M3D10M
  iupac      rgB 900: ACGTRY=NAC (R, Y, = and N count under N)
  c2end      rgA c2 60..100, at the contig's end
Read groups: rgA S2/L1, rgB S1/L2, rgC S1 without LB (the input layer
refuses a read group without SM).
Also genes.txt, a RefSeq table: G1 with an exon on c1 (the whole c1
interval is attributed to it), G2 on a contig the reference lacks (never
overlapped: a row of zeros); c2 goes to UNKNOWN.
Usage: make_coverage_fixture.py OUTDIR
"""
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def bases(n, seed):
    s, b = seed, []
    for _ in range(n):
        s = (s * 1103515245 + 12345) % 2**31
        b.append("ACGT"[(s >> 16) & 3])
    return "".join(b)


c1 = list(bases(1200, 7))
for p in range(300, 305):
    c1[p] = "N"
REF = {"c1": "".join(c1), "c2": bases(100, 9)}

with open(os.path.join(out, "cov.fa"), "w") as f:
    for name, seq in REF.items():
        f.write(">" + name + "\n")
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")


def other(b):
    return {"A": "C", "C": "G", "G": "T", "T": "A", "N": "A"}[b]


def cigar_len(cigar):
    import re
    n = 0
    for length, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar):
        if op in "MDN=X":
            n += int(length)
    return n


lines = []


def read(name, flag, contig, pos, cigar, rg, mapq=60, mate=None, isize=0, seq=None, qual=None,
         changes=(), lowq=()):
    """changes: 0-based reference positions whose base is altered; lowq:
    reference positions given quality 5."""
    import re
    ref = REF[contig]
    s, q, rp = [], [], pos
    for length, op in re.findall(r"(\d+)([MIDS])", cigar):
        length = int(length)
        if op == "M":
            for p in range(rp, rp + length):
                s.append(other(ref[p]) if p in changes else ref[p])
                q.append("&" if p in lowq else "?")
            rp += length
        elif op == "D":
            rp += length
        else:
            s.extend("A" * length)
            q.extend("?" * length)
    if seq is not None:
        s = list(seq)
    qual = "".join(q) if qual is None else qual
    mcontig, mpos = ("=", mate + 1) if mate is not None else ("*", 0)
    lines.append("\t".join([name, str(flag), contig, str(pos + 1), str(mapq), cigar, mcontig,
                            str(mpos), str(isize), "".join(s), qual, "RG:Z:" + rg]))


# Paired flags: 0x1 paired, 0x2 proper, 0x10/0x20 strands, 0x40/0x80 first/last.
read("agree", 99, "c1", 100, "80M", "rgA", mate=150, isize=130)
read("agree", 147, "c1", 150, "80M", "rgA", mate=100, isize=-130)
read("disagree", 99, "c1", 400, "80M", "rgB", mate=450, isize=130, lowq=(470,))
read("disagree", 147, "c1", 450, "80M", "rgB", mate=400, isize=-130, changes=(460,))
read("same", 99, "c1", 600, "50M", "rgC", mate=600, isize=50)
read("same", 147, "c1", 600, "50M", "rgC", mate=600, isize=-50, changes=(610,))
read("del", 0, "c1", 700, "20M5D30M", "rgA")
read("sfwd", 97, "c1", 1000, "100M", "rgB", mate=990, isize=50)
read("srev", 81, "c1", 1000, "100M", "rgB", mate=1020, isize=-80)
read("overN", 0, "c1", 290, "30M", "rgA")
read("noqual", 0, "c1", 800, "10M2D20M", "rgC", qual="*")
read("lowmq", 0, "c1", 850, "10M3D10M", "rgA", mapq=5)
read("iupac", 0, "c1", 900, "10M", "rgB", seq="ACGTRY=NAC")
read("c2end", 0, "c2", 60, "40M", "rgA")

with open(os.path.join(out, "cov.sam"), "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n")
    for name, seq in REF.items():
        f.write("@SQ\tSN:%s\tLN:%d\n" % (name, len(seq)))
    f.write("@RG\tID:rgA\tSM:S2\tLB:L1\n@RG\tID:rgB\tSM:S1\tLB:L2\n@RG\tID:rgC\tSM:S1\n")
    f.write("\n".join(lines) + "\n")

with open(os.path.join(out, "genes.txt"), "w") as f:
    f.write("0\tNM_1\tc1\t+\t90\t400\t95\t390\t2\t90,300,\t150,400,\t0\tG1\tcmpl\tcmpl\t0,0,\n")
    f.write("0\tNM_2\tc9\t+\t10\t50\t10\t50\t1\t10,\t50,\t0\tG2\tcmpl\tcmpl\t0,\n")
