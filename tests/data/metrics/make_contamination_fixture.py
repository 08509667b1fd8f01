#!/usr/bin/env python3
"""Hand-made inputs for ContaminationAssessment: one read rule per site.

Usage: make_contamination_fixture.py OUT_DIR

Writes ref.fa, reads.sam (unsorted), population.vcf, genotypes.vcf,
hets.vcf (the same genotypes, none 1/1) and expected_base_report.txt (the
base report lines of --type READGROUP, worked out here from what each read
was made to show). Sites (1-based), all on c1 unless said:
  101  plain: minor, major, other, N, low-quality and low-mapq bases, and
       qualities at and one below the bounds
  201  a deletion over the site in one read
  301  the genotype ALT is the population's major allele: no line
  401  phased 1|1: no site
  501  REF of two bases in the population VCF: no site
  601  frequency 1.5: skipped with a warning
  701  a forward read of a 30-base fragment stops before the site
  c2:101  reads of all three read groups (rg1, rg2 of sample s1; rg3 of s2)
"""
import os
import random
import sys

out = sys.argv[1]
rng = random.Random(44)
ref = {"c1": [rng.choice("ACGT") for _ in range(1000)], "c2": [rng.choice("ACGT") for _ in range(500)]}


def other(*bases):
    return next(b for b in "ACGT" if b not in bases)


# Per site: REF, ALT (the minor allele unless said).
alt = {}
for contig, pos in (("c1", 101), ("c1", 201), ("c1", 301), ("c1", 401), ("c1", 501), ("c1", 601),
                    ("c1", 701), ("c2", 101)):
    r = ref[contig][pos - 1]
    alt[(contig, pos)] = other(r)

with open(os.path.join(out, "ref.fa"), "w") as f:
    for name, seq in ref.items():
        f.write(">%s\n" % name)
        s = "".join(seq)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")

header = ("##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n##contig=<ID=c2,length=500>\n"
          '##INFO=<ID=CEU,Number=.,Type=String,Description="frequencies">\n')
pop_lines = []
gt_lines = []


def site(contig, pos, info, gt, ref_text=None):
    r = ref_text or ref[contig][pos - 1]
    a = alt[(contig, pos)]
    pop_lines.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t%s" % (contig, pos, r, a, info))
    gt_lines.append((contig, pos, ref[contig][pos - 1], a, gt))


def freq(contig, pos, minor_is_alt=True, q=0.2):
    r = ref[contig][pos - 1]
    a = alt[(contig, pos)]
    minor, major = (a, r) if minor_is_alt else (r, a)
    # The major allele first: its number is above 0.5, so the alleles swap.
    return "DP=9;CEU={%s=%s,%s=%s}" % (major, 1 - q, minor, q)


site("c1", 101, freq("c1", 101), "1/1")
site("c1", 201, freq("c1", 201, q=0.35), "1/1")
site("c1", 301, freq("c1", 301, minor_is_alt=False), "1/1")
site("c1", 401, freq("c1", 401), "1|1")
site("c1", 501, freq("c1", 501), "1/1", ref_text=ref["c1"][500] + "A")
r601, a601 = ref["c1"][600], alt[("c1", 601)]
site("c1", 601, "CEU={%s=1.5,%s=-0.5}" % (a601, r601), "1/1")
site("c1", 701, freq("c1", 701, q=0.1), "1/1")
site("c2", 101, freq("c2", 101, q=0.45), "1/1")

with open(os.path.join(out, "population.vcf"), "w") as f:
    f.write(header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for line in pop_lines:
        f.write(line + "\n")
for name, het in (("genotypes.vcf", False), ("hets.vcf", True)):
    with open(os.path.join(out, name), "w") as f:
        f.write(header + '##FORMAT=<ID=GT,Number=1,Type=String,Description="GT">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\tOTHER\n")
        for contig, pos, r, a, gt in gt_lines:
            # The second sample is never read: it disagrees everywhere.
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT:DP\t%s:30\t0/0:30\n" %
                    (contig, pos, r, a, "0/1" if het else gt))

reads = []
counter = [0]


def read(contig, start, site_pos, base, qual=30, mapq=60, rg="rg1", cigar=None, flag=0,
         mate=None, isize=0, length=60):
    """A read of `length` bases from `start` (1-based) showing `base` at
    `site_pos` (None: the reference everywhere)."""
    counter[0] += 1
    seq = ref[contig][start - 1:start - 1 + length]
    quals = [30] * length
    if site_pos is not None:
        seq[site_pos - start] = base
        quals[site_pos - start] = qual
    if cigar is None:
        cigar = "%dM" % length
    rnext, pnext = ("=", mate) if mate else ("*", 0)
    reads.append("r%03d\t%d\t%s\t%d\t%d\t%s\t%s\t%d\t%d\t%s\t%s\tRG:Z:%s" % (
        counter[0], flag, contig, start, mapq, cigar, rnext, pnext, isize, "".join(seq),
        "".join(chr(33 + q) for q in quals), rg))


expected = []


def expect(contig, pos, maf, by_group):
    """One line per read group, in header order; a group without bases at
    the site still gets its line, with zero counts."""
    for lane in ("rg1", "rg2", "rg3"):
        expect_line(lane, contig, pos, maf, by_group.get(lane, {}))


def expect_line(lane, contig, pos, maf, counts):
    r = ref[contig][pos - 1]
    minor, major = alt[(contig, pos)], r
    acgt = [counts.get(b, 0) for b in "ACGT"]
    expected.append("%s\t%s\t%d\t\t%s\t%s\t%s\t%s%s\t%.4f\t%d\t%d\t%d\t%d\t%d\t%d" % (
        lane, contig, pos, r, major, minor, minor, minor, maf, counts.get(major, 0),
        counts.get(minor, 0), *acgt))


# 101: four minor, one major, one other base; a minor base of quality 10, a
# read of mapping quality 10, an N: the last three are left out.
c, p = "c1", 101
mi, ma = alt[(c, p)], ref[c][p - 1]
ot = other(mi, ma)
for i, b in enumerate([mi, mi, mi, mi, ma, ot]):
    read(c, 71 + i, p, b)
read(c, 80, p, mi, qual=10)
read(c, 81, p, mi, mapq=10)
read(c, 82, p, "N")
# The bounds themselves (20) count, one below does not.
read(c, 83, p, mi, qual=20)
read(c, 84, p, mi, qual=19)
read(c, 85, p, mi, mapq=20)
read(c, 86, p, mi, mapq=19)
expect(c, p, 0.2, {"rg1": {mi: 6, ma: 1, ot: 1}})

# 201: two minor reads and a read whose deletion covers the site.
c, p = "c1", 201
mi = alt[(c, p)]
read(c, 171, p, mi)
read(c, 172, p, mi)
read(c, 181, None, None, cigar="20M2D40M")  # deletes 201-202
expect(c, p, 0.35, {"rg1": {mi: 2}})

# 301, 401, 501, 601: reads showing ALT, for sites that give no line.
for p in (301, 401, 501, 601):
    read("c1", p - 20, p, alt[("c1", p)])

# 701: a forward read of a 30-base fragment (mate on the reverse strand at
# the same start) stops at 690; its mate and a long fragment's read count.
c, p = "c1", 701
mi = alt[(c, p)]
read(c, 661, p, mi, flag=0x1 | 0x20 | 0x40, mate=661, isize=30, length=60)
read(c, 661, p, mi, flag=0x1 | 0x10 | 0x80, mate=661, isize=-30, length=60)
read(c, 671, p, mi, flag=0x1 | 0x20 | 0x40, mate=721, isize=150, length=60)
expect(c, p, 0.1, {"rg1": {mi: 2}})

# c2:101: rg1 two minor, rg2 one minor one major, rg3 three major.
c, p = "c2", 101
mi, ma = alt[(c, p)], ref[c][p - 1]
for rg, bases in (("rg1", [mi, mi]), ("rg2", [mi, ma]), ("rg3", [ma, ma, ma])):
    for i, b in enumerate(bases):
        read(c, 81 + i, p, b, rg=rg)
expect(c, p, 0.45, {"rg1": {mi: 2}, "rg2": {mi: 1, ma: 1}, "rg3": {ma: 3}})

with open(os.path.join(out, "reads.sam"), "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:500\n")
    f.write("@RG\tID:rg1\tSM:s1\n@RG\tID:rg2\tSM:s1\n@RG\tID:rg3\tSM:s2\n")
    for r in reads:
        f.write(r + "\n")
with open(os.path.join(out, "expected_base_report.txt"), "w") as f:
    for line in expected:
        f.write(line + "\n")
