#!/usr/bin/env python3
"""Builds a FASTA reference for a CRAM file from its @SQ M5 tags:

    scripts/tools/fasta_from_m5.py HEADER.sam OUT.fa MD5DIR...

Each @SQ line's M5 names a file of bare bases in one of the MD5DIRs; the
contig is written under its SN, 60 bases a line. A missing file is an error.
"""
import os
import sys


def main():
    header, out, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(header) as h, open(out, "w") as f:
        for line in h:
            if not line.startswith("@SQ"):
                continue
            tags = dict(t.split(":", 1) for t in line.rstrip("\n").split("\t")[1:])
            path = next((os.path.join(d, tags["M5"]) for d in dirs
                         if os.path.exists(os.path.join(d, tags["M5"]))), None)
            if path is None:
                sys.exit(f"no sequence for {tags['SN']} (M5 {tags['M5']})")
            with open(path) as s:
                seq = "".join(s.read().split())
            f.write(f">{tags['SN']}\n")
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")


if __name__ == "__main__":
    main()
