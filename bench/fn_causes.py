#!/usr/bin/env python3
"""How many haplotype-aware misses a setting or a representation explains.

  bench/fn_causes.py REF.fa TRUTH.vcf.gz SIM-DIR BASE.vcf.gz [NAME=CALLS.vcf.gz...]
  bench/fn_causes.py --self-test

Clusters and scores the calls as bench/hap_accuracy.py does. For the base
call set it prints its false-negative and false-positive clusters (SNP and
INDEL, whole genome and in tandem repeats), then the clusters that are true
positives haplotype-aware but would fail an allele-by-allele comparison
(some truth allele has no call allele of the same normalised change and
dosage): those whose truth holds only substitutions that the calls write
as a deletion plus an insertion (an MNP), those whose truth indels the calls
write as other indels, and the rest. For each further call set (the
same reads called with another setting, or other reads), it prints how
many of the base's misses it recovers and how many new ones it makes, per
kind, and the same for false positives. A cluster is named by its truth
records (misses) or its call records (false positives), so clusters whose
span moves with the calls are still matched.
"""
import collections
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hap_accuracy as ha  # noqa: E402


def allele_key(seq, pos, ref, alt):
    """A change as the allele-by-allele comparison sees it: its reference
    stretch (indels spread over their repeat), lengths, and what it writes."""
    p, r, a = ha.trimmed(pos, ref, alt)
    lo, hi = ha.span(seq, pos, ref, alt)
    if len(r) == len(a):
        return ("sub", p, r, a)
    return ("indel", lo, hi, len(r), len(a), "".join(sorted(a)))


def alleles(seq, recs):
    out = collections.Counter()
    for r in recs:
        for i in r.gt:
            alt = r.allele(i)
            if alt is not None:
                out[allele_key(seq, r.pos, r.ref, alt)] += 1
    return out


def del_and_ins(recs):
    """Whether the records hold both a deletion and an insertion."""
    seen = set()
    for r in recs:
        for i in set(r.gt):
            alt = r.allele(i)
            if alt is not None:
                _, a, b = ha.trimmed(r.pos, r.ref, alt)
                if len(a) != len(b):
                    seen.add(len(a) > len(b))
    return len(seen) == 2


def misses(seqs, truth, calls, beds):
    """Per (kind, in-TR) the set of FN and FP cluster names, and the
    representation counts of haplotype-aware TPs."""
    fn, fp = collections.defaultdict(set), collections.defaultdict(set)
    rep = collections.Counter()
    for chrom, seq in seqs.items():
        for lo, hi, t, c in ha.clusters(seq, truth.get(chrom, []), calls.get(chrom, [])):
            ws, we = max(0, lo - 1), min(len(seq), hi + 1)
            t.sort(key=lambda r: r.pos)
            c.sort(key=lambda r: r.pos)
            tp = bool(ha.pairs(seq, ws, we, t) & ha.pairs(seq, ws, we, c))
            tr = ha.touches(beds["tandem-repeats"], chrom, lo, hi)
            if tp:
                if alleles(seq, t) != alleles(seq, c):
                    tk, ck = ha.kinds(t), ha.kinds(c)
                    rep["sub" if "INDEL" not in tk and "INDEL" in ck else
                        "indel" if "INDEL" in tk else "other"] += 1
                    rep["delins"] += "INDEL" in tk and del_and_ins(c) and not del_and_ins(t)
                continue
            for side, recs, out in ((0, t, fn), (1, c, fp)):
                if recs:
                    name = f"{chrom}:{ha.show(recs)}"
                    for k in ("SNP", "INDEL"):
                        if k in ha.kinds(recs):
                            out[(k, tr)].add(name)
    return fn, fp, rep


def cell(d, k):
    return len(d[(k, False)]) + len(d[(k, True)]), len(d[(k, True)])


def self_test():
    """Hand-made truth and calls over the reference of hap_accuracy's self-test."""
    head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
    seq = ha.SELF_REF
    no_tr = {"tandem-repeats": {}}

    def rec(pos, ref, alt, gt):
        assert seq[pos - 1:pos - 1 + len(ref)] == ref, (pos, ref)
        return f"t\t{pos}\t.\t{ref}\t{alt}\t50\tPASS\t.\tGT\t{gt}\n"

    def run(d, truth, *callsets):
        out = []
        for i, recs in enumerate((truth,) + callsets):
            with open(f"{d}/{i}.vcf", "w") as f:
                f.write(head + "".join(sorted(recs, key=lambda x: int(x.split()[1]))))
        t = ha.load(f"{d}/0.vcf")
        return [misses({"t": seq}, t, ha.load(f"{d}/{i}.vcf"), no_tr) for i in range(1, len(callsets) + 1)]

    def count(d):
        return sum(len(v) for v in d.values())

    failed = 0

    def check(name, got, want):
        nonlocal failed
        ok = got == want
        failed += not ok
        print(f"{'ok' if ok else 'FAIL':<5}{name}: {got}" + ("" if ok else f", want {want}"))

    with tempfile.TemporaryDirectory() as d:
        # (FN, FP, substitutions as indels, other representations, of them a
        # deletion plus an insertion) of one call set.
        for name, truth, calls, want in [
            ("MNP written as an insertion plus a deletion", [rec(4, "TA", "GC", "0|1")],
             [rec(3, "T", "TGC", "0/1"), rec(3, "TTA", "T", "0/1")], (0, 0, 1, 0, 0)),
            ("homopolymer deletion placed elsewhere passes allele by allele",
             [rec(35, "AA", "A", "0|1")], [rec(28, "GA", "G", "0/1")], (0, 0, 0, 0, 0)),
            ("insertion written as a deletion plus an insertion", [rec(44, "C", "CA", "0|1")],
             [rec(44, "CT", "C", "0/1"), rec(44, "C", "CAT", "0/1")], (0, 0, 0, 1, 1)),
            ("miss and wrong genotype", [rec(60, "C", "A", "1|0"), rec(80, "G", "T", "1|1")],
             [rec(80, "G", "T", "0/1")], (2, 1, 0, 0, 0)),
        ]:
            fn, fp, rep = run(d, truth, calls)[0]
            check(name, (count(fn), count(fp), rep["sub"], rep["indel"] + rep["other"], rep["delins"]), want)
        # A second call set that finds the miss and drops the false call.
        (fn0, fp0, _), (fn1, fp1, _) = run(
            d, [rec(60, "C", "A", "1|0")], [rec(100, "G", "T", "0/1")], [rec(60, "C", "A", "0/1")])
        check("recovered miss, removed false call",
              (len(fn0[("SNP", False)] - fn1[("SNP", False)]), len(fp0[("SNP", False)] - fp1[("SNP", False)]),
               len(fn1[("SNP", False)] - fn0[("SNP", False)])), (1, 1, 0))
    print("self-test " + ("passed" if not failed else f"failed ({failed})"))
    return 1 if failed else 0


def main(args):
    if args == ["--self-test"]:
        sys.exit(self_test())
    if len(args) < 4:
        sys.exit(__doc__)
    ref, truth_path, simdir, base = args[:4]
    seqs = ha.read_fasta(ref)
    beds = {"tandem-repeats": ha.read_bed(os.path.join(simdir, "tandem-repeats.bed"))}
    truth = ha.load(truth_path)
    fn0, fp0, rep = misses(seqs, truth, ha.load(base), beds)
    print(f"base {base}")
    for k in ("SNP", "INDEL"):
        print(f"  {k:<6} FN {cell(fn0, k)[0]:>4} (in TR {cell(fn0, k)[1]:>3})"
              f"  FP {cell(fp0, k)[0]:>4} (in TR {cell(fp0, k)[1]:>3})")
    print(f"  haplotype-aware TPs that fail allele by allele: {rep['sub'] + rep['indel'] + rep['other']}"
          f" (substitutions written as deletion plus insertion: {rep['sub']},"
          f" indels written otherwise: {rep['indel']}, of them {rep['delins']} as a"
          f" deletion plus an insertion where the truth has one kind; other: {rep['other']})")
    for named in args[4:]:
        name, path = named.split("=", 1)
        fn1, fp1, _ = misses(seqs, truth, ha.load(path), beds)
        print(f"{name} {path}")
        for k in ("SNP", "INDEL"):
            parts = []
            for what, d0, d1, gone_word in (("FN", fn0, fn1, "recovered"), ("FP", fp0, fp1, "removed")):
                gone = [len(d0[(k, tr)] - d1[(k, tr)]) for tr in (False, True)]
                new = [len(d1[(k, tr)] - d0[(k, tr)]) for tr in (False, True)]
                parts.append(f"{what} {gone_word} {sum(gone):>3} (in TR {gone[1]:>3}),"
                             f" new {sum(new):>3} (in TR {new[1]:>3})")
            print(f"  {k:<6} " + ";  ".join(parts))

if __name__ == "__main__":
    main(sys.argv[1:])
