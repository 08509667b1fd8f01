#!/usr/bin/env python3
"""Haplotype-aware accuracy of call sets against a truth set.

  bench/hap_accuracy.py REF.fa TRUTH.vcf.gz SIM-DIR NAME=CALLS.vcf.gz... [--list ROW DIR]
  bench/hap_accuracy.py --self-test

Variants of both sides (PASS or "." records whose GT carries an ALT) are put
into clusters: two variants share a cluster when the stretch of reference
they could sit on (an indel's, from its left-most to its right-most
placement in a repeat) lies within 10 bases of the other's. In each
cluster's window both sides' variants are applied per haplotype, giving a
pair of haplotype sequences. The truth's GTs are phased; an unphased het
call (and every phase set of phased calls) is tried in both orientations.
A cluster is a true positive when the calls can give the same pair of
sequences as the truth, so the same change written another way (an MNP as
a deletion plus an insertion, an indel placed elsewhere in a repeat) still
matches; a wrong allele or genotype makes a false positive and a false
negative. Clusters whose calls overlap on one haplotype give no sequence.

Rows: SNP (any substitution, MNPs too), INDEL, INDEL 21-50 (an indel of
21-50 bases), each over the whole genome, in tandem repeats and in
segmental duplications of the simulation (SIM-DIR/tandem-repeats.bed and
SIM-DIR/segdups.bed; a cluster is in when its span touches one). A cluster
counts in a row for recall by its truth variants and for precision by its
call variants. With --list ROW DIR, writes each caller's false-positive and
false-negative clusters of that row to DIR/NAME.hap.fp and DIR/NAME.hap.fn
(span, then the truth's and the calls' records of the cluster).
"""
import bisect
import gzip
import itertools
import os
import sys
import tempfile

GAP = 10
MAX_GROUPS = 12
KINDS = ["SNP", "INDEL", "INDEL 21-50"]
REGIONS = [("", None), (" in TR", "tandem-repeats"), (" in SD", "segdups")]
ROWS = [k + r for r, _ in REGIONS for k in KINDS]


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as fa:
        for line in fa:
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip().upper())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def read_bed(path):
    spans = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                c, s, e = line.split()[:3]
                spans.setdefault(c, []).append((int(s), int(e)))
    return {c: ([s for s, _ in sorted(v)], [e for _, e in sorted(v)]) for c, v in spans.items()}


def touches(bed, chrom, lo, hi):
    if chrom not in bed:
        return False
    starts, ends = bed[chrom]
    i = bisect.bisect_left(starts, hi)
    # BED spans are merged (sorted, not overlapping), so the ends are sorted too.
    return i > 0 and ends[i - 1] > lo


class Rec:
    """One VCF record: 0-based pos, REF, ALTs (None for symbolic or '*'),
    the two GT allele indices, and its phase group (None when unphased)."""
    __slots__ = ("pos", "ref", "alts", "gt", "group")

    def __init__(self, pos, ref, alts, gt, group):
        self.pos, self.ref, self.alts, self.gt, self.group = pos, ref, alts, gt, group

    def allele(self, i):
        return None if i == 0 else self.alts[i - 1]


def open_text(path):
    with open(path, "rb") as f:
        magic = f.read(2)
    return gzip.open(path, "rt") if magic == b"\x1f\x8b" else open(path)


def load(path):
    """Records per contig, sorted by position."""
    recs = {}
    with open_text(path) as vcf:
        for line in vcf:
            if line.startswith("#"):
                continue
            f = line.rstrip("\n").split("\t")
            if len(f) < 10 or f[6] not in ("PASS", "."):
                continue
            keys, vals = f[8].split(":"), f[9].split(":")
            gt = vals[0]
            phased = "|" in gt
            al = [0 if a in (".", "") else int(a) for a in gt.replace("|", "/").split("/")]
            if len(al) == 1:
                al = al * 2
            al = al[:2]
            alts = [None if a == "*" or a.startswith("<") or "[" in a or "]" in a else a.upper()
                    for a in f[4].split(",")]
            al = [a if a and alts[a - 1] is not None else 0 for a in al]
            if all(a == 0 for a in al):
                continue
            group = None
            if al[0] == al[1]:
                group = "hom"
            elif phased:
                ps = dict(zip(keys, vals)).get("PS", ".")
                group = "ps:" + ps
            recs.setdefault(f[0], []).append(Rec(int(f[1]) - 1, f[3].upper(), alts, al, group))
    for v in recs.values():
        v.sort(key=lambda r: r.pos)
    return recs


def trimmed(pos, ref, alt):
    """The change with shared bases cut off: (pos, ref part, alt part)."""
    while ref and alt and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    k = 0
    while k < len(ref) and k < len(alt) and ref[k] == alt[k]:
        k += 1
    return pos + k, ref[k:], alt[k:]


def span(seq, pos, ref, alt):
    """Half-open reference stretch the change could be placed on."""
    p, r, a = trimmed(pos, ref, alt)
    if r and a or not r and not a:
        return p, p + max(1, len(r))
    if r:  # deletion of r at p
        n, lo, hi = len(r), p, p
        while lo > 0 and seq[lo - 1] == seq[lo - 1 + n]:
            lo -= 1
        while hi + n < len(seq) and seq[hi] == seq[hi + n]:
            hi += 1
        return lo, hi + n
    ins, lo = a, p  # insertion of a before p
    while lo > 0 and seq[lo - 1] == ins[-1]:
        ins = ins[-1] + ins[:-1]
        lo -= 1
    ins, hi = a, p
    while hi < len(seq) and seq[hi] == ins[0]:
        ins = ins[1:] + ins[0]
        hi += 1
    return max(0, lo - 1), min(len(seq), hi + 1)


def kinds(recs):
    out = set()
    for r in recs:
        for i in set(r.gt):
            alt = r.allele(i)
            if alt is None:
                continue
            _, a, b = trimmed(r.pos, r.ref, alt)
            if len(a) == len(b):
                out.add("SNP")
            else:
                out.add("INDEL")
                if 21 <= abs(len(a) - len(b)) <= 50:
                    out.add("INDEL 21-50")
    return out


def haplotype(seq, ws, we, recs, which):
    """The window's sequence with each record's allele on this haplotype;
    None when two of them overlap. Alleles are cut to the bases they change,
    so an insertion may sit right where a deletion of another record begins."""
    edits = []
    for r, i in zip(recs, which):
        alt = r.allele(i)
        if alt is not None:
            edits.append(trimmed(r.pos, r.ref, alt))
    edits.sort(key=lambda e: (e[0], len(e[1]) > 0))
    out, cur = [], ws
    for p, ref, alt in edits:
        if p < cur:
            return None
        out.append(seq[cur:p])
        out.append(alt)
        cur = p + len(ref)
    out.append(seq[cur:we])
    return "".join(out)


def pairs(seq, ws, we, recs):
    """Every unordered pair of haplotype sequences the records can give."""
    if not recs:
        w = seq[ws:we]
        return {(w, w)}
    def key(r):  # None: no orientation to choose
        return None if r.group == "hom" else (r.group if r.group is not None else id(r))
    groups = []
    for r in recs:
        if key(r) is not None and key(r) not in groups:
            groups.append(key(r))
    groups = groups[:MAX_GROUPS]
    out = set()
    for flips in itertools.product((False, True), repeat=max(0, len(groups) - 1)):
        flip = dict(zip(groups[1:], flips))
        h = [[], []]
        for r in recs:
            a, b = r.gt
            if flip.get(key(r)):
                a, b = b, a
            h[0].append(a)
            h[1].append(b)
        s = [haplotype(seq, ws, we, recs, h[k]) for k in (0, 1)]
        if None not in s:
            out.add(tuple(sorted(s)))
    return out


def clusters(seq, truth, calls):
    """Yields (lo, hi, truth records, call records) per cluster."""
    items = [(*span(seq, r.pos, r.ref, r.allele(i)), 0, r)
             for r in truth for i in set(r.gt) if r.allele(i) is not None]
    items += [(*span(seq, r.pos, r.ref, r.allele(i)), 1, r)
              for r in calls for i in set(r.gt) if r.allele(i) is not None]
    items.sort(key=lambda x: (x[0], x[1]))
    cur = None
    for lo, hi, side, r in items:
        lo, hi = min(lo, r.pos), max(hi, r.pos + len(r.ref))
        if cur and lo <= cur[1] + GAP:
            cur[1] = max(cur[1], hi)
        else:
            if cur:
                yield cur
            cur = [lo, hi, [], []]
        if r not in cur[2 + side]:
            cur[2 + side].append(r)
    if cur:
        yield cur


def show(recs):
    return " ".join(f"{r.pos + 1}:{r.ref}>{','.join(a or '.' for a in r.alts)}:{r.gt[0]}/{r.gt[1]}"
                    for r in recs) or "-"


def score(seqs, truth, calls, beds, name=None, listing=None):
    """Per row: [truth clusters, truth TP, call clusters, call TP]."""
    res = {row: [0, 0, 0, 0] for row in ROWS}
    lists = {"fp": [], "fn": []}
    for chrom, seq in seqs.items():
        for lo, hi, t, c in clusters(seq, truth.get(chrom, []), calls.get(chrom, [])):
            ws, we = max(0, lo - 1), min(len(seq), hi + 1)
            t.sort(key=lambda r: r.pos)
            c.sort(key=lambda r: r.pos)
            tp = bool(pairs(seq, ws, we, t) & pairs(seq, ws, we, c))
            where = [suffix for suffix, bed in REGIONS
                     if bed is None or touches(beds[bed], chrom, lo, hi)]
            for side, recs in ((0, t), (2, c)):
                if not recs:
                    continue
                for k in kinds(recs):
                    for suffix in where:
                        res[k + suffix][side] += 1
                        res[k + suffix][side + 1] += tp
                if listing and not tp and listing in [k + s for k in kinds(recs) for s in where]:
                    lists["fn" if side == 0 else "fp"].append(
                        f"{chrom}\t{lo + 1}\t{hi}\ttruth " + show(t) + "\tcalls " + show(c))
    return res, lists


def table(names, results):
    head = f"{'hap-aware cell':<18}{'truth':>7}"
    for n in names:
        head += f" | {n[:24]:^30}"
    lines = [head, " " * 25 + "".join(f" | {'P':>6} {'R':>6} {'F1':>6} {'FP':>4} {'FN':>4}" for _ in names)]
    for row in ROWS:
        line = f"{row:<18}{results[names[0]][row][0]:>7}"
        for n in names:
            nt, tpt, nc, tpc = results[n][row]
            r = tpt / nt if nt else 0.0
            p = tpc / nc if nc else 0.0
            f = 2 * p * r / (p + r) if p + r else 0.0
            line += f" | {p:6.4f} {r:6.4f} {f:6.4f} {nc - tpc:>4} {nt - tpt:>4}"
        lines.append(line)
    return "\n".join(lines)


def run(ref, truth_path, simdir, named, listing=None):
    seqs = read_fasta(ref)
    beds = {bed: read_bed(os.path.join(simdir, bed + ".bed")) for _, bed in REGIONS if bed}
    truth = load(truth_path)
    names, results = [], {}
    for item in named:
        name, path = item.split("=", 1)
        names.append(name)
        results[name], lists = score(seqs, truth, load(path), beds, name,
                                     listing[0] if listing else None)
        if listing:
            for suffix, rows in lists.items():
                with open(os.path.join(listing[1], f"{name}.hap.{suffix}"), "w") as out:
                    out.write("".join(r + "\n" for r in rows))
    return table(names, results)


SELF_REF = "GATTACAGGCTTACGTAGCTAGGCATCGAAAAAAAATCGGATCCTAGCTTAGCGCGATCCGTACGTTAGC" \
    "ACGTCCTAGGTCAGTACCGATGCATGCTAGCTAAGGCTTCGATCGATGCAGTCGGATCAGCTTAGGACTAG"


def self_test():
    """Hand-made truth and calls; each case's cluster must score as stated
    (truth TP, FN; call TP, FP)."""
    vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
    s = SELF_REF

    def rec(pos, ref, alt, gt, filt="PASS"):
        assert s[pos - 1:pos - 1 + len(ref)] == ref, (pos, ref)
        return f"t\t{pos}\t.\t{ref}\t{alt}\t50\t{filt}\t.\tGT\t{gt}\n"

    cases = [
        # name, truth records, call records, (truth TP, FN, call TP, FP)
        ("MNP as an insertion plus a deletion", [rec(4, "TA", "GC", "0|1")],
         [rec(3, "T", "TGC", "0/1"), rec(3, "TTA", "T", "0/1")], (1, 0, 1, 0)),
        ("same MNP, the two calls on different haplotypes", [rec(4, "TA", "GC", "0|1")],
         [rec(3, "T", "TGC", "0|1"), rec(3, "TTA", "T", "1|0")], (0, 1, 0, 1)),
        ("wrong allele", [rec(10, "C", "G", "1|1")], [rec(10, "C", "T", "1/1")], (0, 1, 0, 1)),
        ("het called hom", [rec(10, "C", "G", "0|1")], [rec(10, "C", "G", "1/1")], (0, 1, 0, 1)),
        ("two hets in trans, calls unphased", [rec(14, "C", "A", "0|1"), rec(19, "C", "T", "1|0")],
         [rec(14, "C", "A", "0/1"), rec(19, "C", "T", "0/1")], (1, 0, 1, 0)),
        ("two hets in trans, calls phased in cis", [rec(14, "C", "A", "0|1"), rec(19, "C", "T", "1|0")],
         [rec(14, "C", "A", "0|1"), rec(19, "C", "T", "0|1")], (0, 1, 0, 1)),
        ("homopolymer deletion placed elsewhere", [rec(35, "AA", "A", "0|1")],
         [rec(28, "GA", "G", "0/1")], (1, 0, 1, 0)),
        ("missed variant", [rec(60, "C", "A", "1|0")], [], (0, 1, 0, 0)),
        ("extra call", [], [rec(60, "C", "A", "0/1")], (0, 0, 0, 1)),
        ("filtered call is no call", [rec(60, "C", "A", "1|0")],
         [rec(60, "C", "A", "0/1", "LowQual")], (0, 1, 0, 0)),
        ("multi-allelic call, one allele wrong", [rec(80, "G", "A", "1|0")],
         [rec(80, "G", "A,T", "1/2")], (0, 1, 0, 1)),
        ("multi-allelic call of two truth records", [rec(100, "G", "GTT", "1|0"), rec(103, "A", "G", "0|1")],
         [rec(100, "GCTA", "GTTCTA,GCTG", "1/2")], (1, 0, 1, 0)),
    ]
    failed = 0
    with tempfile.TemporaryDirectory() as d:
        with open(f"{d}/ref.fa", "w") as f:
            f.write(f">t\n{s}\n")
        for name, t, c, want in cases:
            for side, recs in (("truth", t), ("calls", c)):
                with open(f"{d}/{side}.vcf", "w") as f:
                    f.write(vcf + "".join(sorted(recs, key=lambda x: int(x.split()[1]))))
            res, _ = score({"t": s}, load(f"{d}/truth.vcf"), load(f"{d}/calls.vcf"),
                           {"tandem-repeats": {}, "segdups": {}})
            nt = sum(res[k][0] for k in KINDS)
            tpt = sum(res[k][1] for k in KINDS)
            nc = sum(res[k][2] for k in KINDS)
            tpc = sum(res[k][3] for k in KINDS)
            # A cluster is in one or two kind rows; count clusters, not rows.
            got = (min(tpt, 1), min(nt - tpt, 1), min(tpc, 1), min(nc - tpc, 1))
            ok = got == want
            failed += not ok
            print(f"{'ok' if ok else 'FAIL':<5}{name}: truth TP/FN, call TP/FP = {got}"
                  + ("" if ok else f", want {want}"))
    print("self-test " + ("passed" if not failed else f"failed ({failed})"))
    return 1 if failed else 0


def main():
    args = sys.argv[1:]
    if args == ["--self-test"]:
        sys.exit(self_test())
    listing = None
    if "--list" in args:
        i = args.index("--list")
        listing = (args[i + 1], args[i + 2])
        del args[i:i + 3]
    print(run(args[0], args[1], args[2], args[3:], listing))


if __name__ == "__main__":
    main()
