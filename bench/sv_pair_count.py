#!/usr/bin/python3
"""Counts the reads that give TNsv pair evidence, independently of the
driver, and checks the evidence files against the count:

    bench/sv_pair_count.py tumor.bam normal.bam EV_BASE [--min-mapq 6]

A read counts when it is paired, mapped, not a duplicate, not QC-failed,
of mapping quality at least --min-mapq and not 255, and its mate is
unmapped, on the same strand, on another contig, or at a signed distance
(mate - pos forward, pos - mate reverse) of at least 1000 or at most -500.
Prints the count, the evidence BAM's record count and the mate file's line
count (reads whose mate has a contig), and whether any read was written
twice; exits 1 when they disagree.
"""
import argparse
import gzip
import sys

import pysam


def qualifying(path, min_mapq):
    total = with_contig = 0
    with pysam.AlignmentFile(path) as f:
        for r in f.fetch(until_eof=True):
            if not r.is_paired or r.is_unmapped or r.is_duplicate or r.is_qcfail:
                continue
            if r.mapping_quality < min_mapq or r.mapping_quality == 255:
                continue
            hit = r.mate_is_unmapped or r.is_reverse == r.mate_is_reverse or \
                r.next_reference_id != r.reference_id
            if not hit:
                d = r.reference_start - r.next_reference_start if r.is_reverse else \
                    r.next_reference_start - r.reference_start
                hit = d >= 1000 or d <= -500
            if hit:
                total += 1
                with_contig += r.next_reference_id >= 0
    return total, with_contig


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("tumor")
    p.add_argument("normal")
    p.add_argument("base")
    p.add_argument("--min-mapq", type=int, default=6)
    a = p.parse_args()
    total = with_contig = 0
    for path in (a.tumor, a.normal):
        t, w = qualifying(path, a.min_mapq)
        total += t
        with_contig += w
    seen, twice, records = set(), 0, 0
    with pysam.AlignmentFile(a.base + ".bam") as f:
        for r in f.fetch(until_eof=True):
            records += 1
            key = (r.query_name, r.flag, r.reference_id, r.reference_start)
            twice += key in seen
            seen.add(key)
    with gzip.open(a.base + ".mat.vcf.gz", "rt") as f:
        mate_lines = sum(1 for line in f if not line.startswith("#"))
    ok = total == records and with_contig == mate_lines and twice == 0
    print("qualifying reads %d (mate on a contig %d); evidence BAM %d; mate lines %d; written twice %d: %s"
          % (total, with_contig, records, mate_lines, twice, "agree" if ok else "DISAGREE"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
