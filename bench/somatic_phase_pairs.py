#!/usr/bin/python3
"""Phasing of the planted same-haplotype pairs of scripts/simulate-somatic.
For every truth pair (INFO PAIR) whose two records are both called (same
CHROM, POS, REF, ALT), checks that the tumour sample's PID values are equal
and both PGT values are "0|1"; also counts records with more than one PID
or PGT value (the header declares Number=1).
  somatic_phase_pairs.py truth.somatic.vcf.gz calls.vcf.gz [sample]"""
import sys
import pysam

truth, calls = sys.argv[1], sys.argv[2]
sample = sys.argv[3] if len(sys.argv) > 3 else "TUMOR"
pairs = {}
with pysam.VariantFile(truth) as t:
    for r in t:
        if "PAIR" in r.info:
            pairs.setdefault(r.info["PAIR"], []).append((r.chrom, r.pos, r.ref, r.alts[0]))
called, multi = {}, 0
with pysam.VariantFile(calls) as c:
    for line in c.header.formats:
        pass
    for r in c:
        s = r.samples[sample]
        pid = s.get("PID") if "PID" in r.format else None
        pgt = s.get("PGT") if "PGT" in r.format else None
        raw = str(r).rstrip("\n").split("\t")
        keys = raw[8].split(":")
        col = raw[9 + list(c.header.samples).index(sample)].split(":")
        for k in ("PID", "PGT"):
            if k in keys and "," in col[keys.index(k)]:
                multi += 1
        called[(r.chrom, r.pos, r.ref, r.alts[0])] = (pid, pgt, r.filter.keys())
both = phased = 0
for name, members in sorted(pairs.items()):
    if len(members) != 2 or not all(m in called for m in members):
        continue
    both += 1
    (p1, g1, _), (p2, g2, _) = called[members[0]], called[members[1]]
    if p1 and p1 == p2 and g1 == "0|1" and g2 == "0|1":
        phased += 1
print(f"pairs\t{len(pairs)}\tboth_called\t{both}\tsame_PID_0|1\t{phased}\trecords_with_two_values\t{multi}")
