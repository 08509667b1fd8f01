#!/usr/bin/env python3
"""Joins the SNV rows of bench/call_accuracy.py --somatic tables of several
callers into one table per VAF band and checks the pileup caller's targets.

    bench/somatic_snv_scores.py TNSNV_TABLE BASELINE_TABLE...

Each table is call_accuracy.py --somatic output (its label in column 1).
Prints per band: each caller's precision, recall and F1, then the checks
for the first caller: F1 above every baseline in each band where a
baseline has F1 > 0; recall >= 0.9 at VAF >= 0.2; precision >= 0.95 at
VAF >= 0.1. Exits 0 (the checks are reported, not enforced).
"""
import sys


def rows(path):
    out = {}
    label = None
    with open(path) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) == 11 and p[2] == "SNV":
                label = p[0]
                out[p[1]] = (float(p[8]), float(p[9]), float(p[10]), int(p[3]), int(p[4]))
    return label, out


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    tables = [rows(p) for p in sys.argv[1:]]
    bands = [b for b in tables[0][1] if b != "all"] + ["all"]
    print("band\t" + "\t".join(f"{lab}_P\t{lab}_R\t{lab}_F1" for lab, _ in tables))
    for b in bands:
        cells = []
        for _, t in tables:
            p, r, f, _, _ = t.get(b, (0.0, 0.0, 0.0, 0, 0))
            cells.append(f"{p:.4f}\t{r:.4f}\t{f:.4f}")
        print(b + "\t" + "\t".join(cells))
    main_label, main = tables[0]
    for b in bands:
        if b == "all":
            continue
        p, r, f, _, _ = main[b]
        for lab, t in tables[1:]:
            bf = t.get(b, (0, 0, 0, 0, 0))[2]
            if bf > 0:
                print(f"check band {b}: {main_label} F1 {f:.4f} > {lab} F1 {bf:.4f}: {'ok' if f > bf else 'MISSED'}")
        vaf = float(b)
        if vaf >= 0.2:
            print(f"check band {b}: recall {r:.4f} >= 0.9: {'ok' if r >= 0.9 else 'MISSED'}")
        if vaf >= 0.1:
            print(f"check band {b}: precision {p:.4f} >= 0.95: {'ok' if p >= 0.95 else 'MISSED'}")


if __name__ == "__main__":
    main()
