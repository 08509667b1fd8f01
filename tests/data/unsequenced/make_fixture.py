#!/usr/bin/env python3
"""Writes the fixture of reads stored without bases (SEQ "*") into the
folder given: ref.fa (contig c1, 3000 random bases), reads.sam (unsorted),
population.vcf and genotypes.vcf (one site at c1:1951), known.vcf and
targets.interval_list.

Pairs of 100-base reads with bases cover c1 every 10 bases (fragments of
300, and of 150 from 1700 to 2100 so that mates overlap); every other one
shows T>alt at c1:1951. Reads without bases lie from c1:1901 to 2100, so
that they cross the seam at 2000 of 1000-base shards: single reads with M,
soft clips, insertions and deletions, a pair whose mates both have none,
and pairs where only one mate has bases, overlapping it."""

import os
import random
import sys

out = sys.argv[1]
random.seed(57)
L = 3000
ref = "".join(random.choice("ACGT") for _ in range(L))
SITE = 1950  # 0-based
alt = "ACGT"[("ACGT".index(ref[SITE]) + 1) % 4]

with open(os.path.join(out, "ref.fa"), "w") as f:
    f.write(">c1\n")
    for i in range(0, L, 60):
        f.write(ref[i:i + 60] + "\n")

lines = []
n = [0]


def qual(k):
    return "".join(chr(33 + (20, 30, 35, 38)[(k + i) % 4]) for i in range(100))


def rec(name, flag, pos0, cigar, seq, qual_text, mpos0=-1, isize=0):
    mate = "=" if mpos0 >= 0 else "*"
    lines.append("\t".join([name, str(flag), "c1", str(pos0 + 1), "60", cigar, mate,
                            str(mpos0 + 1), str(isize), seq, qual_text, "RG:Z:rg1"]))


def bases(pos0, k):
    s = list(ref[pos0:pos0 + 100])
    if pos0 <= SITE < pos0 + 100 and k % 2:
        s[SITE - pos0] = alt
    return "".join(s)


k = 0
for start in range(0, L - 300, 10):
    k += 1
    frag = 150 if 1700 <= start <= 2100 else 300
    a, b = start, start + frag - 100
    name = "p%d" % k
    rec(name, 99, a, "100M", bases(a, k), qual(k), b, frag)
    rec(name, 147, b, "100M", bases(b, k + 1), qual(k + 1), a, -frag)

for i in range(30):
    p = 1900 + 3 * i
    cigar = ("100M", "10S60M2I28M", "45M2D55M")[i % 3]
    rec("n%d" % i, 16 if i % 2 else 0, p, cigar, "*", "*")
# Both mates without bases, overlapping.
rec("nn", 99, 1930, "100M", "*", "*", 1990, 160)
rec("nn", 147, 1990, "100M", "*", "*", 1930, -160)
# One mate without bases over its mate with bases, either way round.
for i, (flagA, flagB) in enumerate(((99, 147), (163, 83))):
    a, b = 1910 + 20 * i, 1960 + 20 * i
    name = "h%d" % i
    rec(name, flagA, a, "100M", "*" if i == 0 else bases(a, 1), "*" if i == 0 else qual(1), b, 150)
    rec(name, flagB, b, "100M", bases(b, 1) if i == 0 else "*", qual(2) if i == 0 else "*", a, -150)

with open(os.path.join(out, "reads.sam"), "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:%d\n" % L)
    f.write("@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tLB:lib1\n")
    for line in lines:
        f.write(line + "\n")

header = ("##fileformat=VCFv4.2\n##contig=<ID=c1,length=%d>\n"
          '##INFO=<ID=CEU,Number=.,Type=String,Description="frequencies">\n' % L)
with open(os.path.join(out, "population.vcf"), "w") as f:
    f.write(header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    f.write("c1\t%d\t.\t%s\t%s\t.\tPASS\tCEU={%s=0.7,%s=0.3}\n" % (SITE + 1, ref[SITE], alt, ref[SITE], alt))
with open(os.path.join(out, "genotypes.vcf"), "w") as f:
    f.write(header + '##FORMAT=<ID=GT,Number=1,Type=String,Description="GT">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n")
    f.write("c1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t1/1\n" % (SITE + 1, ref[SITE], alt))
with open(os.path.join(out, "known.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n##contig=<ID=c1,length=%d>\n" % L)
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    f.write("c1\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (SITE + 1, ref[SITE], alt))
with open(os.path.join(out, "targets.interval_list"), "w") as f:
    f.write("@HD\tVN:1.6\n@SQ\tSN:c1\tLN:%d\n" % L)
    f.write("c1\t1801\t2200\t+\tt1\n")
