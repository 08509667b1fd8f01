#!/usr/bin/env python3
"""Counts the GC-bias and insert-size reports compute, written apart from
them, from a FASTA file and `samtools view` text on standard input.

  independent_counts.py gc REF.fa < view.txt
    one line per GC class with windows: "gc windows starts starts_unique"
    (all reads, then without duplicates). A window is 100 reference bases
    [p, p+100) lying inside its contig, p >= 1, with at most four N; its
    class is its G+C count. The last window of a contig is not counted. A mapped read starts in the window at pos+1
    (forward) or end-100 (reverse), 0-based.
  independent_counts.py insert < view.txt
    "median mad min max n" and "widths w10 .. w99" of the FR pairs counted
    once (from the second read: paired, both mapped, primary, not a
    duplicate, TLEN != 0), then "size count" rows.
"""
import re
import statistics
import sys

W = 100


def fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            elif name:
                seqs[name].append(line.upper())
    return {k: "".join(v) for k, v in seqs.items()}


def ref_length(cigar):
    return sum(int(n) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar) if op in "MDN=X")


def views():
    for line in sys.stdin:
        f = line.rstrip("\n").split("\t")
        yield f[0], int(f[1]), f[2], int(f[3]), f[5], int(f[7]), int(f[8])


def gc(ref_path):
    seqs = fasta(ref_path)
    cls = {}
    windows = [0] * 101
    for name, s in seqs.items():
        c = [None] * len(s)
        for p in range(1, len(s) - W + 1):
            w = s[p:p + W]
            if w.count("N") <= 4:
                c[p] = w.count("G") + w.count("C")
                # The window ending at the contig's last base has a class
                # for the reads but is not counted itself.
                if p < len(s) - W:
                    windows[c[p]] += 1
        cls[name] = c
    starts, unique = [0] * 101, [0] * 101
    for _, flag, contig, pos, cigar, _, _ in views():
        if flag & 0x4 or cigar == "*":
            continue
        # POS is 1-based: forward (pos - 1) + 1, reverse end - 100.
        p = pos - 1 + ref_length(cigar) - W if flag & 0x10 else pos
        c = cls[contig]
        if 0 < p < len(c) and c[p] is not None:
            starts[c[p]] += 1
            if not flag & 0x400:
                unique[c[p]] += 1
    for g in range(101):
        if windows[g]:
            print(g, windows[g], starts[g], unique[g])


def insert():
    sizes = []
    for _, flag, _, pos, cigar, pnext, tlen in views():
        if not flag & 0x1 or flag & (0x4 | 0x8 | 0x40 | 0x100 | 0x400 | 0x800) or tlen == 0:
            continue
        forward_first = (not flag & 0x10 and tlen > 0) or (flag & 0x10 and tlen < 0)
        if bool(flag & 0x10) == bool(flag & 0x20) or not forward_first:
            continue  # FR pairs only
        sizes.append(abs(tlen))
    sizes.sort()
    median = statistics.median(sizes)
    mad = statistics.median(int(abs(s - median)) for s in sizes)
    print(median, mad, sizes[0], sizes[-1], len(sizes))
    centre = int(median)
    widths = []
    for pct in (10, 20, 30, 40, 50, 60, 70, 80, 90, 99):
        k = 0
        while sum(1 for s in sizes if abs(s - centre) <= k) < pct / 100 * len(sizes):
            k += 1
        widths.append(2 * k + 1)
    print("widths", *widths)
    for s in sorted(set(sizes)):
        print(s, sizes.count(s))


if __name__ == "__main__":
    gc(sys.argv[2]) if sys.argv[1] == "gc" else insert()
