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

  bench/call_accuracy.py --somatic REF.fa TRUTH.somatic.vcf.gz CALLS.vcf[.gz]
                         [--germline TRUTH.germline.vcf.gz] [--label NAME]

Scores a somatic call set against a scripts/simulate-somatic truth: both
sides normalised as above, multi-base substitutions cut into SNVs; a call
is a record whose FILTER is PASS or "." (whatever its genotypes). Each
contig is the VAF band of its truth records (INFO BAND); a call on a contig
without truth records is in band "none". Prints per band and for all bands
together, for SNV and INDEL: truth, calls, TP, FP, FN, precision, recall,
F1. When the truth plants phasing pairs (INFO PAIR: two events a few bases
apart, which a caller may rightly filter as clustered), their records and
the calls that match them are a class PAIR of their own, left out of SNV
and INDEL. With --germline, then the germline leakage: the germline truth
records called (they are false positives too), per band and in all.

  bench/call_accuracy.py --self-test

Scores hand-made call sets on a small reference and checks the figures.
"""
import os
import subprocess
import sys
import tempfile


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


def load_somatic(ref, path, pass_only):
    """Normalised biallelic records: key (CHROM, POS, REF, ALT) -> INFO.
    Multi-base substitutions become one SNV per changed base."""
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
        if pass_only and f[6] not in ("PASS", "."):
            continue
        if len(refa) == len(alt) and len(refa) > 1:
            for i, (r, a) in enumerate(zip(refa, alt)):
                if r != a:
                    recs[(chrom, pos + i, r, a)] = f[7]
        else:
            recs[(chrom, pos, refa, alt)] = f[7]
    return recs


def somatic_class(key, pairs=frozenset()):
    if key in pairs:
        return "PAIR"
    return "SNV" if len(key[2]) == 1 and len(key[3]) == 1 else "INDEL"


def score_somatic(ref, truth_path, calls_path, germline_path=None):
    """Per (band, class) -> (truth, calls, tp); band "all" sums the bands.
    With a germline truth also per band -> (germline records, called)."""
    truth = load_somatic(ref, truth_path, False)
    calls = load_somatic(ref, calls_path, True)
    band_of = {}
    for (chrom, *_), inf in truth.items():
        for kv in inf.split(";"):
            if kv.startswith("BAND="):
                band_of[chrom] = kv[5:]
    pairs = frozenset(k for k, inf in truth.items() if any(kv.startswith("PAIR=") for kv in inf.split(";")))
    bands = sorted(set(band_of.values()), key=float)
    if any(k[0] not in band_of for k in calls):
        bands.append("none")
    table = {}
    for band in bands + ["all"]:
        for cls in ("SNV", "INDEL") + (("PAIR",) if pairs else ()):
            def mine(k):
                return somatic_class(k, pairs) == cls and (band == "all" or band_of.get(k[0], "none") == band)
            t = {k for k in truth if mine(k)}
            c = {k for k in calls if mine(k)}
            table[(band, cls)] = (len(t), len(c), len(t & c))
    leak = None
    if germline_path:
        germ = load_somatic(ref, germline_path, False)
        leak = {}
        for band in bands + ["all"]:
            g = {k for k in germ if band == "all" or band_of.get(k[0], "none") == band}
            leak[band] = (len(g), len(g & set(calls)))
    return table, leak


def ratios(t, c, tp):
    rec = tp / t if t else 0.0
    prec = tp / c if c else 0.0
    f1 = 2 * rec * prec / (rec + prec) if rec + prec else 0.0
    return prec, rec, f1


def print_somatic(label, table, leak):
    print(f"{label}\tband\tclass\ttruth\tcalls\ttp\tfp\tfn\tprecision\trecall\tF1")
    for (band, cls), (t, c, tp) in table.items():
        prec, rec, f1 = ratios(t, c, tp)
        print(f"{label}\t{band}\t{cls}\t{t}\t{c}\t{tp}\t{c - tp}\t{t - tp}\t"
              f"{prec:.4f}\t{rec:.4f}\t{f1:.4f}")
    if leak is not None:
        for band, (g, called) in leak.items():
            print(f"{label}\tgermline_leakage\tband={band}\tgermline={g}\tcalled={called}\t"
                  f"rate={called / g if g else 0:.4f}")


def self_test():
    """Hand-made call sets with known figures on a two-contig reference."""
    import random
    r = random.Random(7)
    seq = {"c1": "".join(r.choice("ACGT") for _ in range(400)),
           "c2": "".join(r.choice("ACGT") for _ in range(400))}
    # A homopolymer for an indel that a caller may write at any of its bases.
    seq["c1"] = seq["c1"][:199] + "G" + "AAAAAA" + "C" + seq["c1"][207:]
    alt = {b: "ACGT"[("ACGT".index(b) + 1) % 4] for b in "ACGT"}

    def snv(c, p):
        return (c, p, seq[c][p - 1], alt[seq[c][p - 1]])
    head = ["##fileformat=VCFv4.2"] + [f"##contig=<ID={c},length=400>" for c in seq] + [
        '##INFO=<ID=BAND,Number=1,Type=Float,Description="band">',
        '##INFO=<ID=PAIR,Number=1,Type=String,Description="pair">',
        '##FILTER=<ID=LowQual,Description="low">',
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"]
    band = {"c1": "0.1", "c2": "0.5"}
    # Truth: c1 three SNVs and the homopolymer deletion (left-aligned: after
    # the G at 200); c2 a planted pair of adjacent SNVs and a 3-base
    # insertion.
    som = [snv("c1", 50), snv("c1", 100), snv("c1", 150), ("c1", 200, "GA", "G"),
           snv("c2", 60) + ("PASS", "PAIR=p1"), snv("c2", 61) + ("PASS", "PAIR=p1"),
           ("c2", 300, seq["c2"][299], seq["c2"][299] + "TTG")]
    germ = [snv("c1", 300), snv("c2", 150), snv("c2", 200)]
    with tempfile.TemporaryDirectory() as d:
        ref = os.path.join(d, "ref.fa")
        with open(ref, "w") as f:
            for c, s in seq.items():
                f.write(f">{c}\n{s}\n")
        subprocess.run(["samtools", "faidx", ref], check=True)

        def vcf(name, rows):
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write("\n".join(head) + "\n")
                for c, p, a, b, *rest in sorted(rows, key=lambda x: (x[0], x[1])):
                    filt = rest[0] if rest else "PASS"
                    extra = "".join(";" + x for x in rest[1:])
                    f.write(f"{c}\t{p}\t.\t{a}\t{b}\t.\t{filt}\tBAND={band[c]}{extra}\n")
            return path
        truth = vcf("truth.vcf", som)
        germline = vcf("germ.vcf", germ)
        cases = [
            # name, calls, {(band, class): (truth, calls, tp)}, {band: called germline}
            ("truth itself", som, {("0.1", "SNV"): (3, 3, 3), ("0.1", "INDEL"): (1, 1, 1),
                                   ("0.1", "PAIR"): (0, 0, 0), ("0.5", "SNV"): (0, 0, 0),
                                   ("0.5", "INDEL"): (1, 1, 1), ("0.5", "PAIR"): (2, 2, 2),
                                   ("all", "SNV"): (3, 3, 3), ("all", "INDEL"): (2, 2, 2),
                                   ("all", "PAIR"): (2, 2, 2)},
             {"all": 0}),
            # One SNV missed, the deletion written at the homopolymer's end,
            # the pair as one MNP (its SNVs count as PAIR calls), one false
            # SNV, one germline SNP called and one called but filtered.
            ("edited", [snv("c1", 50), snv("c1", 150), ("c1", 205, "AA", "A"),
                        ("c2", 60, seq["c2"][59:61], alt[seq["c2"][59]] + alt[seq["c2"][60]]),
                        snv("c2", 100), germ[1], germ[2] + ("LowQual",), som[6]],
             {("0.1", "SNV"): (3, 2, 2), ("0.1", "INDEL"): (1, 1, 1),
              ("0.5", "SNV"): (0, 2, 0), ("0.5", "INDEL"): (1, 1, 1), ("0.5", "PAIR"): (2, 2, 2),
              ("all", "SNV"): (3, 4, 2), ("all", "INDEL"): (2, 2, 2), ("all", "PAIR"): (2, 2, 2)},
             {"0.1": 0, "0.5": 1, "all": 1}),
            # A missed pair lowers the PAIR row only.
            ("pair missed", som[:4] + som[6:],
             {("0.1", "SNV"): (3, 3, 3), ("0.5", "SNV"): (0, 0, 0), ("0.5", "PAIR"): (2, 0, 0),
              ("all", "SNV"): (3, 3, 3), ("all", "PAIR"): (2, 0, 0)},
             {"all": 0}),
            # Calls on a contig without truth are in band "none".
            ("off-band", [("c3", 10, "A", "C")], {("none", "SNV"): (0, 1, 0), ("all", "SNV"): (3, 1, 0)},
             {"all": 0}),
        ]
        failed = 0
        for name, rows, want, want_leak in cases:
            if name == "off-band":
                head.insert(3, "##contig=<ID=c3,length=400>")
                with open(ref, "a") as f:
                    f.write(">c3\n" + "A" * 400 + "\n")
                subprocess.run(["samtools", "faidx", ref], check=True)
                band["c3"] = "0.1"
            table, leak = score_somatic(ref, truth, vcf("calls.vcf", rows), germline)
            got = {k: table.get(k) for k in want}
            got_leak = {k: leak[k][1] for k in want_leak}
            ok = got == want and got_leak == want_leak
            failed += not ok
            print(f"{'ok' if ok else 'FAIL':<5}{name}" + ("" if ok else f": {got} {got_leak}"))
        print("self-test " + ("passed" if not failed else f"failed ({failed})"))
        return 1 if failed else 0


def main_somatic(args):
    label, germline = "calls", None
    if "--label" in args:
        i = args.index("--label")
        label = args[i + 1]
        del args[i:i + 2]
    if "--germline" in args:
        i = args.index("--germline")
        germline = args[i + 1]
        del args[i:i + 2]
    if len(args) != 3:
        sys.exit("usage: call_accuracy.py --somatic REF.fa TRUTH.somatic.vcf.gz CALLS.vcf[.gz] "
                 "[--germline TRUTH.germline.vcf.gz] [--label NAME]")
    table, leak = score_somatic(*args, germline)
    print_somatic(label, table, leak)


def main():
    args = sys.argv[1:]
    if args == ["--self-test"]:
        sys.exit(self_test())
    if args and args[0] == "--somatic":
        return main_somatic(args[1:])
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
