#!/usr/bin/env python3
"""Accuracy of structural-variant call sets against the truth of
scripts/simulate-sv, per type (DEL, DUP, INV) and size bin:

    bench/sv_accuracy.py TRUTH.vcf NAME=CALLS[:NORMAL_CALLS] [NAME=...]
        [--pass-only NAME,...] [--depth NORMAL_PREFIX TUMOR_PREFIX --sv-depth PROGRAM]
        [--gate TYPE:F1,...]

A call matches a truth event when the types agree (tandem-duplication
spellings count as DUP) and both breakpoints lie within 100 bases, or, for
an IMPRECISE call, when the two spans overlap reciprocally by 50% or more.
Recall counts somatic truth events with a matching call; precision counts
calls of the three types that match a somatic event; a call that matches a
germline event is a false positive and is also listed. With NORMAL_CALLS,
the tumour calls that match a normal call (the same rule) are dropped first
(tumour-only calls). --pass-only keeps only FILTER PASS records of the named
sets. Size bins: 100 b-1 kb, 1-10 kb, 10-100 kb (by the truth event's size,
or the call's own for unmatched calls), and all events of 1 kb or more.

Joins written as BND records (a record whose MATEID names another record of
the set is one join with it; one whose mate is missing counts for nothing, a
record without MATEID is a join of its own) are scored too: a join of two
contigs matches a translocation (TRA) when both ends lie within 100 bases of
its two breakpoints; a join within one contig is read by its ALT orientation
as a DEL, DUP or INV record between its ends. INS records match an insertion
within 100 bases. TRA and INS get their own rows (recall, precision, F1).

The first set is ours; for each type the F1 of 1 kb or more is compared with
the better of the other sets. --depth prints, through PROGRAM (tests/sv_depth),
the tumour/normal depth ratio over each planted somatic DEL and DUP and over
the first set's DEL and DUP calls. --gate fails (exit 1) when the first
set's F1 (1 kb or more) of a type falls below its bound.
Needs bcftools for compressed or BCF inputs.
"""
import argparse
import gzip
import re
import subprocess
import sys

TYPES = ("DEL", "DUP", "INV")
BINS = (("100b-1kb", 100, 1000), ("1-10kb", 1000, 10000), ("10-100kb", 10000, 100001))


def records(path):
    if path.endswith(".bcf"):
        text = subprocess.run(["bcftools", "view", path], capture_output=True, text=True, check=True).stdout
        lines = text.splitlines()
    elif path.endswith(".gz"):
        with gzip.open(path, "rt") as f:
            lines = f.read().splitlines()
    else:
        with open(path) as f:
            lines = f.read().splitlines()
    for line in lines:
        if line.startswith("#") or not line.strip():
            continue
        f = line.split("\t")
        info = {}
        for item in f[7].split(";"):
            k, _, v = item.partition("=")
            info[k] = v
        t = info.get("SVTYPE", "")
        alt = f[4]
        if t in ("TDUP", "DUP:TANDEM") or alt.startswith("<DUP"):
            t = "DUP" if t in ("TDUP", "DUP:TANDEM", "DUP") else t
        pos = int(f[1])
        base = {"contig": f[0], "pos": pos, "filter": f[6], "somatic": "GERMLINE" not in info,
                "imprecise": "IMPRECISE" in info, "id": f[2], "mate": info.get("MATEID", "")}
        if t == "BND":
            m = re.search(r"[\[\]]([^\[\]:]+):(\d+)[\[\]]", alt)
            if m:
                contig2, pos2 = m.group(1), int(m.group(2))
            elif "CHR2" in info and "POS2" in info:
                contig2, pos2 = info["CHR2"], int(info["POS2"])
            else:
                continue
            yield dict(base, type="BND", contig2=contig2, pos2=pos2, alt=alt, end=pos, size=0)
            continue
        if t == "INS" and "END" not in info:
            yield dict(base, type="INS", end=pos, size=0)
            continue
        if "END" not in info:
            continue
        end = int(info["END"])
        yield {"contig": f[0], "pos": pos, "end": end, "type": t, "filter": f[6],
               "imprecise": "IMPRECISE" in info, "somatic": "GERMLINE" not in info,
               "size": abs(end - pos), "contig2": info.get("CHR2", f[0]), "pos2": int(info.get("POS2", end) or end)}


def matches(call, event):
    if call["type"] != event["type"] or call["contig"] != event["contig"]:
        return False
    if abs(call["pos"] - event["pos"]) <= 100 and abs(call["end"] - event["end"]) <= 100:
        return True
    if call["imprecise"]:
        lo = max(call["pos"], event["pos"])
        hi = min(call["end"], event["end"])
        if hi > lo:
            ov = hi - lo
            return ov >= 0.5 * max(1, call["end"] - call["pos"]) and ov >= 0.5 * max(1, event["end"] - event["pos"])
    return False


def joins(calls):
    """BND records as joins (one per linked pair or unlinked peer record),
    with the joins inside one contig read as DEL, DUP or INV records."""
    bnd = [c for c in calls if c["type"] == "BND"]
    ids = {c["id"]: c for c in bnd if c["id"] not in (".", "")}
    out, typed, seen = [], [], set()
    for c in bnd:
        if c["mate"]:
            if c["mate"] not in ids or c["id"] in seen:
                continue
            seen.add(c["mate"])
        if c["contig"] != c["contig2"]:
            out.append(c)
            continue
        lo, hi = sorted((c["pos"], c["pos2"]))
        first = c if c["pos"] <= c["pos2"] else ids.get(c["mate"], c)
        alt = first.get("alt", "")
        if alt.endswith("[") and not alt.startswith("["):
            t, lo2, hi2 = "DEL", lo, hi - 1
        elif alt.startswith("]"):
            t, lo2, hi2 = "DUP", lo, hi
        else:
            t, lo2, hi2 = "INV", lo, hi
        typed.append(dict(c, type=t, pos=lo2, end=hi2, size=hi2 - lo2))
    return out, typed


def join_matches(j, e):
    ends = ((j["contig"], j["pos"]), (j["contig2"], j["pos2"]))
    want = ((e["contig"], e["pos"]), (e["contig2"], e["pos2"]))
    near = lambda a, b: a[0] == b[0] and abs(a[1] - b[1]) <= 100
    return (near(ends[0], want[0]) and near(ends[1], want[1])) or (near(ends[0], want[1]) and near(ends[1], want[0]))


def join_rows(truth, tra, ins):
    """TRA and INS rows: (tp_truth, n_truth, tp_calls, n_calls)."""
    rows = {}
    events = [e for e in truth if e["somatic"] and e["type"] == "TRA"]
    rows["TRA"] = [sum(any(join_matches(j, e) for j in tra) for e in events), len(events),
                   sum(any(join_matches(j, e) for e in events) for j in tra), len(tra)]
    events = [e for e in truth if e["somatic"] and e["type"] == "INS"]
    hit = lambda c, e: c["contig"] == e["contig"] and abs(c["pos"] - e["pos"]) <= 100
    rows["INS"] = [sum(any(hit(c, e) for c in ins) for e in events), len(events),
                   sum(any(hit(c, e) for e in events) for c in ins), len(ins)]
    germ = [c for c in ins if any(hit(c, e) for e in truth if not e["somatic"] and e["type"] == "INS")]
    return rows, germ


def bin_of(size):
    for name, lo, hi in BINS:
        if lo <= size < hi:
            return name
    return None


def score(truth, calls):
    """rows[type][bin] = (tp_truth, n_truth, tp_calls, n_calls); germline calls."""
    somatic = [e for e in truth if e["somatic"] and e["type"] in TYPES]
    germline = [e for e in truth if not e["somatic"] and e["type"] in TYPES]
    calls = [c for c in calls if c["type"] in TYPES]
    rows = {t: {b[0]: [0, 0, 0, 0] for b in BINS + (("1kb+", 0, 0),)} for t in TYPES}
    for e in somatic:
        hit = any(matches(c, e) for c in calls)
        for b in filter(None, (bin_of(e["size"]), "1kb+" if e["size"] >= 1000 else None)):
            rows[e["type"]][b][0] += hit
            rows[e["type"]][b][1] += 1
    germ_hits = []
    for c in calls:
        ev = next((e for e in somatic if matches(c, e)), None)
        size = ev["size"] if ev else c["size"]
        if not ev and any(matches(c, g) for g in germline):
            germ_hits.append(c)
        for b in filter(None, (bin_of(size), "1kb+" if size >= 1000 else None)):
            rows[c["type"]][b][2] += ev is not None
            rows[c["type"]][b][3] += 1
    return rows, germ_hits


def f1(r):
    rec = r[0] / r[1] if r[1] else float("nan")
    prec = r[2] / r[3] if r[3] else float("nan")
    f = 2 * rec * prec / (rec + prec) if r[1] and r[3] and rec + prec > 0 else 0.0
    return rec, prec, f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("sets", nargs="+")
    ap.add_argument("--pass-only", default="")
    ap.add_argument("--depth", nargs=2)
    ap.add_argument("--sv-depth")
    ap.add_argument("--gate", default="")
    args = ap.parse_args()
    truth = list(records(args.truth))
    pass_only = set(filter(None, args.pass_only.split(",")))
    results = []
    for spec in args.sets:
        name, _, paths = spec.partition("=")
        tumor, _, normal = paths.partition(":")
        calls = list(records(tumor))
        if name in pass_only:
            calls = [c for c in calls if c["filter"] in ("PASS", ".")]
        tra, typed = joins(calls)
        calls = [c for c in calls if c["type"] != "BND"] + typed
        if normal:
            ncalls = [c for c in records(normal) if name not in pass_only or c["filter"] in ("PASS", ".")]
            ntra, ntyped = joins(ncalls)
            ncalls = [c for c in ncalls if c["type"] != "BND"] + ntyped
            calls = [c for c in calls if not any(matches(c, n) or matches(n, c) for n in ncalls)]
            tra = [j for j in tra if not any(join_matches(j, dict(n, contig2=n["contig2"], pos2=n["pos2"])) for n in ntra)]
        rows, germ = score(truth, calls)
        jrows, jgerm = join_rows(truth, tra, [c for c in calls if c["type"] == "INS"])
        germ += jgerm
        results.append((name, rows, germ, jrows))
        print("== %s: %d DEL/DUP/INV calls, %d germline events called" %
              (name, sum(1 for c in calls if c["type"] in TYPES), len(germ)))
        print("%-4s %-9s %7s %7s %9s %6s %6s %6s" % ("type", "size", "truth", "found", "calls/ok", "recall", "prec", "F1"))
        for t in TYPES:
            for b in [x[0] for x in BINS] + ["1kb+"]:
                r = rows[t][b]
                rec, prec, f = f1(r)
                print("%-4s %-9s %7d %7d %4d/%-4d %6.2f %6.2f %6.2f" % (t, b, r[1], r[0], r[3], r[2], rec, prec, f))
        for t in ("TRA", "INS"):
            r = jrows[t]
            rec, prec, f = f1(r)
            print("%-4s %-9s %7d %7d %4d/%-4d %6.2f %6.2f %6.2f" % (t, "all", r[1], r[0], r[3], r[2], rec, prec, f))
        for c in germ:
            print("   germline called: %s:%d-%d %s" % (c["contig"], c["pos"], c["end"], c["type"]))
    if len(results) > 1:
        print("== F1 (1 kb or more), ours / better peer (target >= 0.9)")
        for t in TYPES:
            ours = f1(results[0][1][t]["1kb+"])[2]
            peers = [(f1(r[1][t]["1kb+"])[2], r[0]) for r in results[1:]]
            best, who = max(peers)
            ratio = ours / best if best > 0 else float("inf")
            print("%-4s ours %.2f, %s %.2f: %.2fx" % (t, ours, who, best, ratio))
        ours = f1(results[0][3]["TRA"])[2]
        best, who = max((f1(r[3]["TRA"])[2], r[0]) for r in results[1:])
        print("TRA  ours %.2f, %s %.2f (target: ours >= the better peer's)" % (ours, who, best))
    if args.depth and args.sv_depth:
        spans = []
        for e in truth:
            if e["somatic"] and e["type"] in ("DEL", "DUP"):
                spans.append("%s\t%d\t%d\ttruth\t%s\t%d" % (e["contig"], e["pos"] + 1, e["end"] + 1, e["type"], e["size"]))
        for c in records(args.sets[0].partition("=")[2].partition(":")[0]):
            if c["type"] in ("DEL", "DUP"):
                spans.append("%s\t%d\t%d\tcall\t%s\t%d" % (c["contig"], c["pos"] + 1, c["end"], c["type"], c["size"]))
        out = subprocess.run([args.sv_depth] + args.depth, input="\n".join(spans) + "\n", capture_output=True,
                             text=True, check=True).stdout
        print("== depth ratio (tumour/normal) over the span")
        print("%-6s %-5s %4s %6s %10s %10s %8s %8s %7s" % ("source", "type", "n", "<1", "median", "min", "max", "ok", ""))
        groups = {}
        for line in out.splitlines():
            f = line.split("\t")
            groups.setdefault((f[3], f[4]), []).append(float(f[8]))
        for (src, t), ratios in sorted(groups.items()):
            ratios.sort()
            below = sum(1 for r in ratios if 0 <= r < 1)
            ok = below if t == "DEL" else sum(1 for r in ratios if r > 1)
            print("%-6s %-5s %4d %6d %10.3f %10.3f %8.3f %5d/%-3d" %
                  (src, t, len(ratios), below, ratios[len(ratios) // 2], ratios[0], ratios[-1], ok, len(ratios)))
    failed = False
    for g in filter(None, args.gate.split(",")):
        t, bound = g.split(":")
        got = f1(results[0][1][t]["1kb+"])[2]
        if got < float(bound):
            print("GATE: %s F1 %.2f below %s" % (t, got, bound))
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
