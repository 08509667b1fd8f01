#!/usr/bin/env python3
"""Accuracy of a call set against a truth set.

  bench/call_accuracy.py REF.fa TRUTH.vcf.gz CALLS.vcf[.gz] [--label NAME] [--max-indel L]
                         [--pass-only]

Both files are split into biallelic records and left-aligned with
`bcftools norm -f REF -m -any`; records match on CHROM, POS, REF and ALT.
Calls whose genotype carries no ALT allele (0/0, ./.) are not counted as
calls. Prints one line per class (SNP, INDEL of 1..L bases): truth count,
call count, true positives, recall, precision, F1; and the genotype
concordance (same unphased GT) over matched SNPs. With --pass-only only
calls whose FILTER is PASS or "." count.
"""
import subprocess
import sys


def load(ref, path, pass_only=False):
    out = subprocess.run(
        ["bcftools", "norm", "-f", ref, "-m", "-any", "-Ov", path],
        check=True, capture_output=True, text=True).stdout
    recs = {}
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        chrom, pos, refa, alt = f[0], f[1], f[3], f[4]
        if pass_only and f[6] not in ("PASS", "."):
            continue
        if alt in (".", "*") or alt.startswith("<"):
            continue
        gt = "."
        if len(f) > 9:
            gt = f[9].split(":")[0].replace("|", "/")
        alleles = [a for a in gt.split("/") if a not in (".", "")]
        if alleles and all(a == "0" for a in alleles):
            continue
        if not alleles and len(f) > 9:
            continue
        key = (chrom, int(pos), refa, alt)
        recs[key] = "/".join(sorted(alleles))
    return recs


def kind(key, max_indel):
    _, _, r, a = key
    if len(r) == 1 and len(a) == 1:
        return "SNP"
    d = abs(len(r) - len(a))
    if len(r) != len(a) and 1 <= d <= max_indel and (len(r) == 1 or len(a) == 1):
        return "INDEL"
    return "OTHER"


def main():
    args = sys.argv[1:]
    label, max_indel = "calls", 10
    pass_only = "--pass-only" in args
    if pass_only:
        args.remove("--pass-only")
    if "--label" in args:
        i = args.index("--label")
        label = args[i + 1]
        del args[i:i + 2]
    if "--max-indel" in args:
        i = args.index("--max-indel")
        max_indel = int(args[i + 1])
        del args[i:i + 2]
    ref, truth_path, calls_path = args
    truth = load(ref, truth_path)
    calls = load(ref, calls_path, pass_only)
    for cls in ("SNP", "INDEL"):
        t = {k: v for k, v in truth.items() if kind(k, max_indel) == cls}
        c = {k: v for k, v in calls.items() if kind(k, max_indel) == cls}
        tp = len(set(t) & set(c))
        rec = tp / len(t) if t else 0.0
        prec = tp / len(c) if c else 0.0
        f1 = 2 * rec * prec / (rec + prec) if rec + prec else 0.0
        line = (f"{label}\t{cls}\ttruth={len(t)}\tcalls={len(c)}\ttp={tp}\t"
                f"recall={rec:.4f}\tprecision={prec:.4f}\tF1={f1:.4f}")
        if cls == "SNP":
            matched = set(t) & set(c)
            same = sum(1 for k in matched if t[k] == c[k])
            line += f"\tgt_concordance={same / len(matched) if matched else 0:.4f}"
        print(line)


if __name__ == "__main__":
    main()
