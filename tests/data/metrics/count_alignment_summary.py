#!/usr/bin/env python3
"""An independent count of the alignment summary columns that samtools
stats has no counterpart for, from `samtools view` text on stdin:
PF_MISMATCH_RATE, PF_HQ_ERROR_RATE, PF_HQ_MEDIAN_MISMATCHES, BAD_CYCLES and
PCT_ADAPTER per category, printed as a tab-separated table (each field
followed by a tab).
Usage: samtools view in.bam | count_alignment_summary.py ref.fa
"""
import statistics
import sys

ADAPTERS = [
    "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
    "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
    "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
    "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
]
KMERS = {a[i:i + 16] for a in ADAPTERS for i in range(len(a) - 16) if a[i:i + 16].count("N") <= 1}


def load_fasta(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        line = line.strip()
        if line.startswith(">"):
            if name:
                seqs[name] = "".join(parts).upper()
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line)
    if name:
        seqs[name] = "".join(parts).upper()
    return seqs


def is_adapter(seq):
    if len(seq) < 16:
        return False
    head = seq[:16]
    return any(sum(a != b for a, b in zip(head, k)) <= 1 for k in KMERS)


class Category:
    def __init__(self):
        self.total = self.adapters = self.compared = self.mismatched = self.hq_compared = 0
        self.hq_mismatches = []  # per PF mapped read
        self.bad = {}


ref = load_fasta(sys.argv[1])
cats = {name: Category() for name in ("UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR")}
for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    flag, rname, pos, mapq, cigar, seq = int(f[1]), f[2], int(f[3]) - 1, int(f[4]), f[5], f[9]
    if flag & 0x900:
        continue
    if seq == "*":
        seq = ""
    if not flag & 0x1:
        names = ["UNPAIRED"]
    else:
        names = ["FIRST_OF_PAIR" if flag & 0x40 else "SECOND_OF_PAIR", "PAIR"]
    reverse = bool(flag & 0x10)
    cycle = (lambda i: len(seq) - i) if reverse else (lambda i: i + 1)
    bad, adapter, counts = [], False, None
    if flag & 0x200 or flag & 0x4:
        adapter = not flag & 0x200 and is_adapter(seq)
        bad = [cycle(i) for i, b in enumerate(seq) if b in "Nn."]
    else:
        counts = [0, 0, 0, 0]  # compared, mismatched, hq compared, hq mismatched
        hq = mapq >= 20
        contig = ref.get(rname, "")
        num, r, q = "", pos, 0
        for c in cigar:
            if c.isdigit():
                num += c
                continue
            n, num = int(num), ""
            if c in "M=X":
                for k in range(n):
                    b = seq[q + k]
                    rb = contig[r + k] if r + k < len(contig) else ""
                    match = b.upper() == rb
                    converted = not match and not reverse and rb == "C" and b.upper() == "T"
                    if not converted:
                        counts[0] += 1
                        counts[2] += hq
                    if not match and not converted:
                        counts[1] += 1
                        counts[3] += hq
                    if (not match and not converted) or b in "Nn.":
                        bad.append(cycle(q + k))
            if c in "MIS=X":
                q += n
            if c in "MDN=X":
                r += n
    for name in names:
        cat = cats[name]
        cat.total += 1
        cat.adapters += adapter
        for c in bad:
            cat.bad[c] = cat.bad.get(c, 0) + 1
        if counts:
            cat.compared += counts[0]
            cat.mismatched += counts[1]
            cat.hq_compared += counts[2]
            cat.hq_mismatches.append(counts[3])

print("CATEGORY\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_HQ_MEDIAN_MISMATCHES\tBAD_CYCLES\tPCT_ADAPTER\t")
for name, c in cats.items():
    if not c.total:
        continue
    rate = lambda a, b: a / b if b else 0.0
    median = statistics.median(c.hq_mismatches) if c.hq_mismatches else 0
    bad_cycles = sum(1 for v in c.bad.values() if v / c.total >= 0.8)
    print(f"{name}\t{rate(c.mismatched, c.compared):f}\t{rate(sum(c.hq_mismatches), c.hq_compared):f}\t"
          f"{median:f}\t{bad_cycles}\t{rate(c.adapters, c.total):f}\t")
