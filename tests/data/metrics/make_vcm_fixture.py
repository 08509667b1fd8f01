#!/usr/bin/env python3
"""Writes the hand-made inputs of the call-set metrics tests into OUTDIR:

  vcm.fa        c1 (2000 bases) and c2 (1000), with each record's REF in place
  calls.vcf     three samples S1 S2 S3; every counting rule has a record
  dbsnp.vcf     sites only: matches, near misses and decoys
  sites.vcf     the same kind of records as calls.vcf without sample columns

Plain text in position order; the test compresses and indexes them.
What each record is for is written beside it. The expected tables are the
goldens in vcm/ beside this script, worked out by hand from these notes.
Usage: make_vcm_fixture.py OUTDIR
"""
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

LENGTHS = {"c1": 2000, "c2": 1000}


def bases(n, seed):
    # A fixed LCG, so the reference is the same on every Python.
    s, b = seed, []
    for _ in range(n):
        s = (s * 1103515245 + 12345) % 2**31
        b.append("ACGT"[(s >> 16) & 3])
    return b


# (contig, POS, REF, ALT, FILTER, FORMAT, samples...)
CALLS = [
    # Before the first base of --interval c1:97-2000 but overlapping it:
    # counted (novel deletion, S1 het, singleton) only without the interval.
    ("c1", 94, "ACGTA", "A", "PASS", "GT:AD", "0/1:4,4", "0/0:8,0", "0/0:8,0"),
    # The worked example: dbSNP has A>C here. In dbSNP, transition, S1 het
    # with AD 5,3, the only carrier: singleton.
    ("c1", 100, "A", "G", ".", "GT:AD", "0/1:5,3", "0/0:9,0", "./.:."),
    # Filtered SNP: FILTERED_SNPS for the set, S1 and S2 only.
    ("c1", 200, "A", "G", "LowQual", "GT:AD", "0/1:4,4", "1/1:0,8", "0/0:8,0"),
    # Multi-allelic SNP at a dbSNP SNP (alleles differ): S1 het (1/2),
    # singleton.
    ("c1", 300, "A", "G,T", "PASS", "GT:AD", "1/2:1,3,4", "0/0:9,0,0", "0/0:9,0,0"),
    # Complex indel (two ALTs): all three het, no singleton.
    ("c1", 400, "AT", "A,ATT", "PASS", "GT", "0/1", "0/2", "1/2"),
    # MNP: only S1's hom-var count.
    ("c1", 500, "AC", "GT", "PASS", "GT", "1/1", "0/0", "0/0"),
    # Symbolic ALT: only S2's het count and a singleton.
    ("c1", 600, "A", "<DEL>", "PASS", "GT", "0/0", "0/1", "0/0"),
    # Lower case: a novel transversion; depths 6,2 and 3,3.
    ("c1", 700, "a", "g", "PASS", "GT:AD", "0/1:6,2", "0|1:3,3", "0/0:9,0"),
    # All hom-ref: ignored.
    ("c1", 800, "C", "T", "PASS", "GT:AD", "0/0:9,0", "0/0:9,0", "0|0:9,0"),
    # All no-call: the set's TOTAL_SNPS (novel transition), no sample.
    ("c1", 900, "G", "A", "PASS", "GT:AD", "./.:.", ".|.:.", "./.:."),
    # Haploid and half calls are no-calls: as above.
    ("c1", 1000, "T", "C", "PASS", "GT:AD", "1:0,5", "./1:2,2", "0/.:3,0"),
    # AD dropped in S1: its depths are empty, S2 keeps 7,1. Novel
    # transversion; S3 hom-var.
    ("c1", 1100, "C", "A", "PASS", "GT:AD", "0/1", "0/1:7,1", "1/1:0,9"),
    # dbSNP deletion at 1198 spans this position: in dbSNP insertion.
    ("c1", 1200, "G", "GA", "PASS", "GT", "0/1", "0/0", "0/0"),
    # dbSNP SNP one base before: no match, novel deletion; S2 hom-var.
    ("c1", 1300, "TA", "T", "PASS", "GT", "0/0", "1/1", "0/0"),
    # dbSNP insertion at the same position: in dbSNP insertion; S3 het.
    ("c1", 1400, "A", "AC", "PASS", "GT", "0/0", "0/0", "0/1"),
    # dbSNP deletion at the same position: in dbSNP deletion; S1, S3 het.
    ("c1", 1500, "CA", "C", "PASS", "GT", "0/1", "0/0", "0/1"),
    # Filtered indel: FILTERED_INDELS for the set and S1.
    ("c1", 1600, "G", "GT", "q10", "GT", "0/1", "0/0", "0/0"),
    # SNP and indel in one record: only S1's het count and a singleton.
    ("c1", 1700, "A", "G,AT", "PASS", "GT", "0/1", "0/0", "0/0"),
    # A fourth sample column beyond the header's three: ignored (warned
    # once). Here it is the only carrier, so the record is all hom-ref.
    ("c2", 50, "G", "C", "PASS", "GT", "0/0", "0/0", "0/0", "1/1"),
    # Again: S1 stays the one carrier, a singleton; novel transversion.
    ("c2", 60, "G", "T", "PASS", "GT:AD", "0/1:2,2", "0/0:5,0", "0/0:5,0", "0/1:1,1"),
    # A SNP whose dbSNP record at the position is an indel: novel
    # transition; S2 hom-var with AD (hom-var depths are not summed).
    ("c2", 100, "C", "T", "PASS", "GT:AD", "0/0:6,0", "1/1:0,6", "0/0:6,0"),
]

DBSNP = [
    ("c1", 100, "A", "C"),       # SNP at the worked example (other allele)
    ("c1", 150, "A", "G"),       # decoy, no call here
    ("c1", 300, "A", "T"),       # SNP at the multi-allelic SNP
    ("c1", 700, "A", "AG"),      # indel at the lower-case SNP: no SNP match
    ("c1", 1198, "ATG", "A"),    # deletion spanning 1199-1200
    ("c1", 1299, "C", "T"),      # SNP one base before the deletion at 1300
    ("c1", 1400, "A", "AG"),     # insertion at the insertion
    ("c1", 1500, "CA", "C"),     # deletion at the deletion
    ("c2", 100, "C", "CT"),      # indel at the c2 SNP
]

SITES = [
    ("c1", 100, "A", "G", "PASS"),
    ("c1", 1200, "G", "GA", "PASS"),
    ("c1", 1600, "G", "GT", "q10"),
]

ref = {c: bases(n, 7 + i) for i, (c, n) in enumerate(LENGTHS.items())}
for rec in CALLS + [d + ("",) for d in DBSNP] + [s for s in SITES]:
    c, pos, r = rec[0], rec[1], rec[2]
    for i, b in enumerate(r.upper()):
        ref[c][pos - 1 + i] = b

with open(os.path.join(out, "vcm.fa"), "w") as f:
    for c, seq in ref.items():
        f.write(">%s\n" % c)
        for i in range(0, len(seq), 60):
            f.write("".join(seq[i:i + 60]) + "\n")


def header(samples):
    h = "##fileformat=VCFv4.2\n"
    for c, n in LENGTHS.items():
        h += "##contig=<ID=%s,length=%d>\n" % (c, n)
    h += '##FILTER=<ID=LowQual,Description="Low quality">\n'
    h += '##FILTER=<ID=q10,Description="Quality below 10">\n'
    h += '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
    h += '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n'
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
    if samples:
        h += "\tFORMAT\t" + "\t".join(samples)
    return h + "\n"


with open(os.path.join(out, "calls.vcf"), "w") as f:
    f.write(header(["S1", "S2", "S3"]))
    for c, pos, r, a, flt, fmt, *samples in CALLS:
        f.write("\t".join([c, str(pos), ".", r, a, "50", flt, ".", fmt] + samples) + "\n")

with open(os.path.join(out, "dbsnp.vcf"), "w") as f:
    f.write(header([]))
    for i, (c, pos, r, a) in enumerate(DBSNP):
        f.write("\t".join([c, str(pos), "rs%d" % (i + 1), r, a, ".", ".", "."]) + "\n")

with open(os.path.join(out, "sites.vcf"), "w") as f:
    f.write(header([]))
    for c, pos, r, a, flt in SITES:
        f.write("\t".join([c, str(pos), ".", r, a, "50", flt, "."]) + "\n")
