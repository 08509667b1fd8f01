#!/usr/bin/env python3
"""SAM on stdin -> SAM on stdout with the records the read metrics treat
apart: every 7th record QC-failed (0x200), an N at base 10 of every 11th,
a secondary (0x100) copy after every 13th mapped record, and every 3rd
unmapped record beginning with adapter bases (from the adapter's 6th base
on, so that a k-mer other than the first matches).
With --quals-only, only the qualities change: every record gets
qualities 2-41 from a fixed sequence (both variants get them), so that
means and counts per quality say something.
Usage: mark_reads.py [--quals-only] < in.sam > out.sam
"""
import sys

quals_only = "--quals-only" in sys.argv[1:]

ADAPTER = "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG"
n = unmapped = 0
for line in sys.stdin:
    if line.startswith("@"):
        sys.stdout.write(line)
        continue
    f = line.rstrip("\n").split("\t")
    n += 1
    if f[10] != "*":
        f[10] = "".join(chr(33 + 2 + (n * 7 + i * i) % 40) for i in range(len(f[10])))
    if quals_only:
        sys.stdout.write("\t".join(f) + "\n")
        continue
    flag = int(f[1])
    if n % 7 == 0:
        flag |= 0x200
    if n % 11 == 0 and len(f[9]) > 10:
        f[9] = f[9][:9] + "N" + f[9][10:]
    if flag & 0x4:
        unmapped += 1
        if unmapped % 3 == 0 and len(f[9]) >= 30:
            f[9] = ADAPTER[5:35] + f[9][30:]
    f[1] = str(flag)
    sys.stdout.write("\t".join(f) + "\n")
    if n % 13 == 0 and not flag & 0x4:
        f[1] = str(flag | 0x100)
        sys.stdout.write("\t".join(f) + "\n")
