#!/usr/bin/env python3
"""Writes a dbSNP-like sites file for a simulated call set, unsorted:
two truth records in three as they are, and decoys that no call matches
by alleles but some match by position or span:

  - a SNP three bases after every fourth truth record;
  - a SNP at every fifth truth SNP's position with another ALT base;
  - a two-base deletion starting two bases before every sixth truth indel
    (it covers the indel's position).

Usage: make_vcm_dbsnp.py REF.fa OUT.vcf TRUTH.vcf.gz...
"""
import gzip
import sys

ref_path, out_path, truths = sys.argv[1], sys.argv[2], sys.argv[3:]

seqs, order = {}, []
name = None
with open(ref_path) as f:
    for line in f:
        line = line.rstrip("\n")
        if line.startswith(">"):
            name = line[1:].split()[0]
            order.append(name)
            seqs[name] = []
        else:
            seqs[name].append(line.upper())
seqs = {k: "".join(v) for k, v in seqs.items()}


def base(contig, pos):  # 1-based
    return seqs[contig][pos - 1]


def other(b):
    return {"A": "C", "C": "G", "G": "T", "T": "A"}.get(b, "A")


records = set()
n = 0
for path in truths:
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c, pos, _, r, alts = line.split("\t")[:5]
            pos = int(pos)
            n += 1
            if n % 3:
                records.add((c, pos, r, alts))
            snp = len(r) == 1 and all(len(a) == 1 for a in alts.split(","))
            if n % 4 == 0 and pos + 3 <= len(seqs[c]):
                b = base(c, pos + 3)
                records.add((c, pos + 3, b, other(b)))
            if n % 5 == 0 and snp:
                records.add((c, pos, r, other(alts.split(",")[0])))
            if n % 6 == 0 and not snp and pos > 2:
                records.add((c, pos - 2, seqs[c][pos - 3:pos], base(c, pos - 2)))

with open(out_path, "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for c in order:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, len(seqs[c])))
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for i, (c, pos, r, a) in enumerate(sorted(records, key=lambda x: (order.index(x[0]), x[1], x[2], x[3]))):
        f.write("%s\t%d\trs%d\t%s\t%s\t.\t.\t.\n" % (c, pos, i + 1, r, a))
