#!/usr/bin/env python3
"""Seeded fixture for the GC-bias, insert-size and hybrid-selection runs:
ref.fa (chr1 of 20000 bases with a stretch of N, chr2 of 80 bases, shorter
than one GC window), pairs.sam (pairs of 50-base reads with inserts of
150..450, some duplicates, some deep amplicon pairs on one target, all
qualities 30, no deletions), overlap.sam (the same kind of pairs with
inserts of 60..99, so the mates overlap), targets.interval_list with its
BED twin and a BED copy named .interval_list (refused as a list)."""
import random
import sys

out = sys.argv[1]
rng = random.Random(41)
chr1 = [rng.choice("ACGT") for _ in range(20000)]
chr1[5000:5030] = "N" * 30
chr1 = "".join(chr1)
chr2 = "".join(rng.choice("ACGT") for _ in range(80))
with open(f"{out}/ref.fa", "w") as f:
    for name, seq in (("chr1", chr1), ("chr2", chr2)):
        f.write(f">{name}\n")
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")

targets = [(1000, 1200), (3000, 3150), (7000, 7400), (12000, 12100), (15000, 15300)]
sq = "@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:80\n"
with open(f"{out}/targets.interval_list", "w") as f:
    f.write("@HD\tVN:1.6\n" + sq)
    for i, (s, e) in enumerate(targets):
        f.write(f"chr1\t{s + 1}\t{e}\t+\tt{i}\n")
with open(f"{out}/targets.bed", "w") as f:
    for s, e in targets:
        f.write(f"chr1\t{s}\t{e}\n")
with open(f"{out}/bed.interval_list", "w") as f:
    for s, e in targets:
        f.write(f"chr1\t{s}\t{e}\n")
with open(f"{out}/other.interval_list", "w") as f:  # a contig the reference lacks
    f.write("@HD\tVN:1.6\n@SQ\tSN:chrX\tLN:20000\n@SQ\tSN:chr2\tLN:80\nchrX\t1\t10\t+\tx\n")

comp = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}
L = 50
rows = []


def pair(n, s, insert, dup=False, rows=rows):
    e = s + insert
    fwd, rev = chr1[s:s + L], chr1[e - L:e]
    flag = 0x400 if dup else 0
    q = "?" * L  # quality 30
    rows.append((s, f"p{n}\t{99 | flag}\tchr1\t{s + 1}\t60\t{L}M\t=\t{e - L + 1}\t{insert}\t{fwd}\t{q}\tRG:Z:g1"))
    rows.append((e - L, f"p{n}\t{147 | flag}\tchr1\t{e - L + 1}\t60\t{L}M\t=\t{s + 1}\t{-insert}\t{rev}\t{q}\tRG:Z:g1"))


n = 0
for _ in range(1500):
    insert = rng.randint(150, 450)
    s = rng.randint(0, 20000 - insert - 1)
    pair(n, s, insert, dup=rng.random() < 0.05)
    n += 1
for _ in range(300):  # a deep amplicon on the 12000 target
    pair(n, 11990, 130)
    n += 1
rows.sort(key=lambda r: r[0])
with open(f"{out}/pairs.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n" + sq + "@RG\tID:g1\tSM:s1\tLB:lib1\n")
    for _, line in rows:
        f.write(line + "\n")

# Overlapping mates, from a stream of their own so pairs.sam stays as it is.
orng = random.Random(4141)
overlap_rows = []
for n in range(1500):
    insert = orng.randint(60, 99)
    pair(n, orng.randint(0, 20000 - insert - 1), insert, orng.random() < 0.05, overlap_rows)
overlap_rows.sort(key=lambda r: r[0])
with open(f"{out}/overlap.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n" + sq + "@RG\tID:g1\tSM:s1\tLB:lib1\n")
    for _, line in overlap_rows:
        f.write(line + "\n")
