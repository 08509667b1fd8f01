#!/usr/bin/env python3
"""Accuracy table of one or more call sets against a truth set.

  bench/accuracy_table.py REF.fa TRUTH.vcf.gz NAME=CALLS.vcf.gz... [--list CELL DIR]
      [--hap SIM-DIR]

Both sides are split into biallelic records and left-aligned with
`bcftools norm -f REF -m -any`; multi-base substitutions are cut into SNPs.
A call counts when its FILTER is PASS or "." and its genotype carries an
ALT; records match on CHROM, POS, REF and ALT.

Cells (one row each; precision, recall and F1 per caller):
  SNP, INDEL                 all SNPs, all indels
  INDEL 1-5, 6-20, 21-50     indels by length (longer ones are only in INDEL)
  SNP/INDEL in TR, out TR    inside or outside a tandem repeat of the
                             reference: a homopolymer of 6 or more bases, or
                             a unit of 2-6 bases repeated 3 or more times over
                             8 or more bases; a record is inside when the
                             bases from its POS to one past its REF touch one
  GT concordance SNP, INDEL  matched records with the same unphased genotype
With --list CELL DIR, writes each caller's false positives and false
negatives of that cell to DIR/NAME.fp and DIR/NAME.fn.
With --hap SIM-DIR (a scripts/simulate-reads output, for its BED files of
tandem repeats and segmental duplications), also prints the haplotype-aware
table of bench/hap_accuracy.py (with --list, its clusters go to
DIR/NAME.hap.fp and DIR/NAME.hap.fn).
"""
import bisect
import os
import re
import subprocess
import sys

# The haplotype-aware scorer beside this script; its FASTA reader serves both.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hap_accuracy
from hap_accuracy import read_fasta


def repeat_spans(seq):
    """Sorted, merged 1-based inclusive spans of tandem repeats."""
    spans = [(m.start() + 1, m.end()) for m in re.finditer(r"([ACGT])\1{5,}", seq)]
    for unit in range(2, 7):
        for m in re.finditer(r"([ACGT]{%d})\1{2,}" % unit, seq):
            if m.end() - m.start() >= 8:
                spans.append((m.start() + 1, m.end()))
    spans.sort()
    merged = []
    for s, e in spans:
        if merged and s <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], e))
        else:
            merged.append((s, e))
    return merged


def in_repeat(spans, pos, reflen):
    starts = spans[0]
    lo, hi = pos, pos + reflen
    i = bisect.bisect_right(starts, hi) - 1
    return i >= 0 and spans[1][i] >= lo


def load(ref, path):
    out = subprocess.run(
        ["bcftools", "norm", "-f", ref, "-m", "-any", "-Ov", path],
        check=True, capture_output=True, text=True).stdout
    recs = {}
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        chrom, pos, refa, alt = f[0], int(f[1]), f[3].upper(), f[4].upper()
        if alt in (".", "*") or alt.startswith("<"):
            continue
        if len(f) > 6 and f[6] not in ("PASS", "."):
            continue
        gt = "."
        if len(f) > 9:
            gt = f[9].split(":")[0].replace("|", "/")
        alleles = [a for a in gt.split("/") if a not in (".", "")]
        if len(f) > 9 and (not alleles or all(a == "0" for a in alleles)):
            continue
        gt = "/".join(sorted(alleles))
        if len(refa) == len(alt) and len(refa) > 1:
            for i, (r, a) in enumerate(zip(refa, alt)):
                if r != a:
                    recs[(chrom, pos + i, r, a)] = gt
        else:
            recs[(chrom, pos, refa, alt)] = gt
    return recs


def cells(key, repeats):
    chrom, pos, r, a = key
    tr = chrom in repeats and in_repeat(repeats[chrom], pos, len(r))
    where = "in TR" if tr else "out TR"
    if len(r) == 1 and len(a) == 1:
        return ["SNP", "SNP " + where]
    d = abs(len(r) - len(a))
    out = ["INDEL", "INDEL " + where]
    for lo, hi in ((1, 5), (6, 20), (21, 50)):
        if lo <= d <= hi:
            out.append(f"INDEL {lo}-{hi}")
    return out


ROWS = ["SNP", "INDEL", "INDEL 1-5", "INDEL 6-20", "INDEL 21-50",
        "SNP in TR", "SNP out TR", "INDEL in TR", "INDEL out TR"]


def main():
    args = sys.argv[1:]
    listing = None
    if "--list" in args:
        i = args.index("--list")
        listing = (args[i + 1], args[i + 2])
        del args[i:i + 3]
    simdir = None
    if "--hap" in args:
        i = args.index("--hap")
        simdir = args[i + 1]
        del args[i:i + 2]
    ref, truth_path, named = args[0], args[1], args[2:]
    seqs = read_fasta(ref)
    repeats = {}
    for chrom, seq in seqs.items():
        spans = repeat_spans(seq)
        repeats[chrom] = ([s for s, _ in spans], [e for _, e in spans])
    truth = load(ref, truth_path)
    tcells = {k: cells(k, repeats) for k in truth}
    names, results = [], {}
    for item in named:
        name, path = item.split("=", 1)
        calls = load(ref, path)
        ccells = {k: cells(k, repeats) for k in calls}
        names.append(name)
        res = {}
        for row in ROWS:
            t = {k for k, c in tcells.items() if row in c}
            c = {k for k, cc in ccells.items() if row in cc}
            tp = len(t & c)
            rec = tp / len(t) if t else 0.0
            prec = tp / len(c) if c else 0.0
            f1 = 2 * rec * prec / (rec + prec) if rec + prec else 0.0
            res[row] = (len(t), len(c), tp, prec, rec, f1)
            if listing and listing[0] == row:
                for suffix, keys in (("fp", sorted(c - t)), ("fn", sorted(t - c))):
                    with open(f"{listing[1]}/{name}.{suffix}", "w") as out:
                        for k in keys:
                            gt = calls.get(k, truth.get(k))
                            out.write(f"{k[0]}\t{k[1]}\t{k[2]}\t{k[3]}\t{gt}\n")
        for kind in ("SNP", "INDEL"):
            matched = [k for k in truth if kind in tcells[k] and k in calls]
            same = sum(1 for k in matched if truth[k] == calls[k])
            res["GT concordance " + kind] = (same / len(matched) if matched else 0.0, len(matched))
        results[name] = res
    head = f"{'cell':<14}{'truth':>7}"
    for n in names:
        head += f" | {n[:24]:^30}"
    print(head)
    sub = " " * 21
    for _ in names:
        sub += f" | {'P':>6} {'R':>6} {'F1':>6} {'FP':>4} {'FN':>4}"
    print(sub)
    for row in ROWS:
        line = f"{row:<14}{results[names[0]][row][0]:>7}"
        for n in names:
            t, c, tp, p, r, f = results[n][row]
            line += f" | {p:6.4f} {r:6.4f} {f:6.4f} {c - tp:>4} {t - tp:>4}"
        print(line)
    for kind in ("SNP", "INDEL"):
        row = "GT concordance " + kind
        line = f"{'GT conc ' + kind:<14}{'':>7}"
        for n in names:
            v, m = results[n][row]
            line += f" | {v:6.4f} of {m:<6}{'':>13}"
        print(line)
    if simdir:
        print(hap_accuracy.run(ref, truth_path, simdir, named, listing))


if __name__ == "__main__":
    main()
