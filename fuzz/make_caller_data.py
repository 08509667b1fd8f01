#!/usr/bin/env python3
"""Writes the fixed reference and reads the caller fuzz targets walk
(fuzz/data/caller_ref.fa and TMP/caller_reads.sam, sorted and indexed by
make-corpus) and the given-alleles, dbSNP and GVCF seeds placed on them.
   make_caller_data.py TMP CORPUS_DIR"""
import os
import random
import sys

tmp, corpus = sys.argv[1], sys.argv[2]
rng = random.Random(11)
contigs = {"c1": 1500, "c2": 400}
ref = {name: "".join(rng.choice("ACGT") for _ in range(n)) for name, n in contigs.items()}

with open("fuzz/data/caller_ref.fa", "w") as f:
    for name, seq in ref.items():
        f.write(">%s\n" % name)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")


def other(base, k=1):
    return "ACGT"[("ACGT".index(base) + k) % 4]


# Sample S1: a het and a hom SNP, a het deletion and insertion on c1, a het
# SNP on c2. Events are 0-based: (pos, kind, data, haplotypes).
events = {
    "c1": [(299, "X", other(ref["c1"][299]), {1}), (699, "X", other(ref["c1"][699], 2), {0, 1}),
           (1000, "D", 2, {1}), (1199, "I", "TTG", {1})],
    "c2": [(199, "X", other(ref["c2"][199]), {0})],
}


def haplotype(name, hap):
    """Tokens: ('M', refpos, base), ('I', base), ('D', length)."""
    seq, tokens, i = ref[name], [], 0
    ev = {p: (k, d) for p, k, d, h in events[name] if hap in h}
    while i < len(seq):
        kind, data = ev.get(i, (None, None))
        if kind == "D":
            tokens.append(("M", i, seq[i]))
            tokens.append(("D", data))
            i += 1 + data
            continue
        tokens.append(("M", i, data if kind == "X" else seq[i]))
        if kind == "I":
            tokens.extend(("I", b) for b in data)
        i += 1
    return tokens


def reads(name, hap, start_shift):
    tokens = haplotype(name, hap)
    based = [k for k, t in enumerate(tokens) if t[0] != "D"]
    out = []
    for n, first in enumerate(range(start_shift, len(based) - 100, 9)):
        idx = based[first:first + 100]
        span = tokens[idx[0]:idx[-1] + 1]
        ops, bases, pos = [], "", None
        for t in span:
            op = t[0]
            if op == "M":
                if pos is None:
                    pos = t[1]
                bases += t[2]
            elif op == "I":
                if pos is None:
                    op = "S"
                bases += t[1]
            length = t[1] if op == "D" else 1
            if ops and ops[-1][0] == op:
                ops[-1][1] += length
            else:
                ops.append([op, length])
        if ops[-1][0] == "I":
            ops[-1][0] = "S"
        cigar = "".join("%d%s" % (l, o) for o, l in ops)
        flag = 16 if n % 2 else 0
        out.append("r%s_%d_%d\t%d\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:g1\n"
                   % (name, hap, first, flag, name, pos + 1, cigar, bases, "I" * len(bases)))
    return out


with open(os.path.join(tmp, "caller_reads.sam"), "w") as f:
    f.write("@HD\tVN:1.6\n")
    for name, n in contigs.items():
        f.write("@SQ\tSN:%s\tLN:%d\n" % (name, n))
    f.write("@RG\tID:g1\tSM:S1\n")
    for name in contigs:
        for hap in (0, 1):
            f.writelines(reads(name, hap, 4 * hap))

contig_lines = "".join("##contig=<ID=%s,length=%d>\n" % (n, l) for n, l in contigs.items())
site_header = ("##fileformat=VCFv4.2\n" + contig_lines +
               "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
c1, c2 = ref["c1"], ref["c2"]


def site(contig, pos1, rid, refa, alt, filt="PASS", info="."):
    return "\t".join([contig, str(pos1), rid, refa, alt, ".", filt, info]) + "\n"


sites = [
    site("c1", 150, "rs1", c1[149], other(c1[149]) + "," + other(c1[149], 2)),
    site("c1", 300, "rs2", c1[299], other(c1[299])),
    site("c1", 300, "rs3", c1[299], other(c1[299], 3)),
    site("c1", 450, "rs4", c1[449:451], other(c1[449]) + other(c1[450])),
    site("c1", 600, ".", c1[599], "N," + other(c1[599])),
    site("c1", 650, "rs5", c1[649], "<DEL>,*"),
    site("c1", 700, "rs6", c1[699], other(c1[699], 2), "q10"),
    site("c1", 701, "rs7", c1[700].lower(), "."),
    site("c1", 1001, "rs8", c1[1000:1003], c1[1000]),
    site("c1", 1200, "rs9", c1[1199], c1[1199] + "TTG"),
    site("c1", 1202, "rs10", c1[1201:1204], c1[1201] + "," + c1[1201:1203]),
    site("c1", 1499, "rs11", c1[1498:1500], c1[1498]),
    site("c2", 200, "rs12", c2[199], other(c2[199]), ".", "DP=3"),
    site("c2", 400, "rs13", c2[399], c2[399] + "AC"),
]
with open(os.path.join(corpus, "given_alleles", "snps_indels_symbolic"), "w") as f:
    f.write("\x00" + site_header + "".join(sites))
with open(os.path.join(corpus, "given_alleles", "indels_emit_all"), "w") as f:
    f.write("\x03" + site_header + "".join(sites))
with open(os.path.join(corpus, "given_alleles", "c2_only"), "w") as f:
    f.write("\x00" + site_header + "".join(s for s in sites if s.startswith("c2")))
with open(os.path.join(corpus, "dbsnp", "ids_at_calls"), "w") as f:
    f.write("\x00" + site_header + "".join(sites))
with open(os.path.join(corpus, "dbsnp", "indels_and_unknown_contig"), "w") as f:
    f.write("\x01" + site_header + "".join(sites) + site("c9", 5, "rs99", "A", "G"))

gvcf_header = ("##fileformat=VCFv4.2\n"
               "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
               "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
               "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
               "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
               "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP\">\n"
               "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
               "##FORMAT=<ID=SAC,Number=.,Type=Integer,Description=\"Strand allele counts\">\n"
               "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
               "##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)\n"
               "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
               "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End of the block\">\n"
               "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"Mapping quality\">\n"
               + contig_lines)


def gvcf(sample, variants):
    """Reference blocks between the variant lines (1-based position, REF,
    ALT list, GT, PL), over both contigs."""
    out = gvcf_header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % sample
    for contig, seq in ref.items():
        at = 1
        for c, pos, refa, alts, gt, pl in variants + [(contig, len(seq) + 1, None, None, None, None)]:
            if c != contig:
                continue
            if pos > at:
                out += "\t".join([contig, str(at), ".", seq[at - 1], "<NON_REF>", ".", ".",
                                  "END=%d" % (pos - 1), "GT:DP:GQ:MIN_DP:PL", "0/0:20:60:18:0,60,900"]) + "\n"
            if refa is None:
                break
            n = len(alts) + 2
            ad = ",".join(["10"] * (n - 1) + ["0"])
            sac = ",".join(["5"] * (2 * (n - 1)) + ["0", "0"])
            out += "\t".join([contig, str(pos), ".", refa, ",".join(alts + ["<NON_REF>"]), "500", ".",
                              "DP=20;MQ=60", "GT:AD:DP:GQ:PL:SAC", "%s:%s:20:99:%s:%s" % (gt, ad, pl, sac)]) + "\n"
            at = pos + len(refa)
    return out


s1 = gvcf("S1", [("c1", 300, c1[299], [other(c1[299])], "0/1", "300,0,300,330,360,690"),
                 ("c1", 1001, c1[1000:1003], [c1[1000]], "0/1", "300,0,300,330,360,690"),
                 ("c2", 200, c2[199], [other(c2[199])], "1/1", "600,60,0,630,90,720")])
s2 = gvcf("S2", [("c1", 300, c1[299], [other(c1[299], 2), other(c1[299])], "1/2",
                  "600,300,600,300,0,600,660,330,660,990"),
                 ("c1", 1002, c1[1001], [other(c1[1001])], "0/1", "300,0,300,330,360,690")])
with open(os.path.join(corpus, "gvcf", "one_input"), "w") as f:
    f.write(s1)
with open(os.path.join(corpus, "gvcf", "two_inputs_overlapping_deletion"), "w") as f:
    f.write(s1 + "\n%%%%\n" + s2)
