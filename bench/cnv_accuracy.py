#!/usr/bin/python3
"""Scores copy-number calls against the truth of scripts/simulate-cnv, and
writes the simulation's coverage tables as the peer's coverage files.

  bench/cnv_accuracy.py cnn COVERAGE_TABLE OUT_DIR
      one <sample>.targetcoverage.cnn per sample column (depth = reads x
      200 / target length, log2 of it; -20 for no reads) and an empty
      <sample>.antitargetcoverage.cnn beside it
  bench/cnv_accuracy.py score SIM_DIR KIND CALLS [LABEL]
      KIND "table": our segment table; KIND "cns": the peer's called
      segments (column cn: below 2 loss, above 2 gain). Prints one line:
      label, target-level accuracy, F1 of gain/loss calls, truth segments
      found, mean and largest breakpoint error (targets), segments >= 10
      targets with both ends within +-1 target.

Targets are the rows of SIM_DIR/normals.cov.tsv; a target's truth is gain,
loss or neutral from truth.tsv, its call that of the segment holding it
(none: neutral). A truth segment is found when a called segment of its
direction overlaps it; its breakpoint error is the distance, in targets,
of that segment's first and last target from the truth's (the called
segment with the largest overlap).
"""
import bisect
import math
import os
import sys


def read_rows(sim):
    rows = []
    with open(os.path.join(sim, "normals.cov.tsv")) as f:
        for line in f:
            if line.startswith("#") or line.startswith("contig\t"):
                continue
            c, s, e, name = line.rstrip("\n").split("\t")[:4]
            rows.append((c, int(s), int(e), name))
    return rows


def read_truth(sim):
    truth = []
    with open(os.path.join(sim, "truth.tsv")) as f:
        next(f)
        for line in f:
            seg, contig, first, last, _, _, log2 = line.rstrip("\n").split("\t")
            call = -1 if log2 == "-inf" or float(log2) < 0 else 1
            truth.append((seg, contig, int(first), int(last), call))
    return truth


def write_cnn(table, out):
    os.makedirs(out, exist_ok=True)
    with open(table) as f:
        lines = [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]
    header, data = lines[0], lines[1:]
    for j, sample in enumerate(header[4:]):
        with open(os.path.join(out, sample + ".targetcoverage.cnn"), "w") as o:
            o.write("chromosome\tstart\tend\tgene\tdepth\tlog2\n")
            for r in data:
                length = max(1, int(r[2]) - int(r[1]))
                depth = float(r[4 + j]) * 200.0 / length
                log2 = math.log2(depth) if depth > 0 else -20.0
                o.write(f"{r[0]}\t{r[1]}\t{r[2]}\t{r[3]}\t{depth:.6f}\t{log2:.6f}\n")
        with open(os.path.join(out, sample + ".antitargetcoverage.cnn"), "w") as o:
            o.write("chromosome\tstart\tend\tgene\tdepth\tlog2\n")


def read_calls(kind, path):
    """(contig, start0, end, call) per segment."""
    out = []
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            v = line.rstrip("\n").split("\t")
            if kind == "table":
                call = {"+": 1, "-": -1}.get(v[6], 0)
                out.append((v[1], int(v[2]) - 1, int(v[3]), call))
            else:
                d = dict(zip(header, v))
                cn = int(float(d["cn"]))
                out.append((d["chromosome"], int(d["start"]), int(d["end"]), -1 if cn < 2 else 1 if cn > 2 else 0))
    return out


def score(sim, kind, path, label):
    rows = read_rows(sim)
    truth = read_truth(sim)
    segs = read_calls(kind, path)
    n = len(rows)
    want = [0] * n
    for _, _, first, last, call in truth:
        for i in range(first, last + 1):
            want[i] = call
    got = [0] * n
    seg_rows = []  # (first row, last row, call)
    by_contig = {}
    for i, r in enumerate(rows):
        by_contig.setdefault(r[0], []).append(i)
    for c, s, e, call in segs:
        idx = by_contig.get(c, [])
        starts = [rows[i][1] for i in idx]
        # Rows whose middle lies in the segment.
        inside = [i for i in idx[max(0, bisect.bisect_left(starts, s) - 1):bisect.bisect_right(starts, e)]
                  if s <= (rows[i][1] + rows[i][2]) // 2 < e]
        if not inside:
            continue
        for i in inside:
            got[i] = call
        seg_rows.append((inside[0], inside[-1], call))
    correct = sum(1 for a, b in zip(want, got) if a == b)
    tp = sum(1 for a, b in zip(want, got) if a != 0 and a == b)
    fp = sum(1 for a, b in zip(want, got) if b != 0 and a != b)
    fn = sum(1 for a, b in zip(want, got) if a != 0 and a != b)
    f1 = 2 * tp / (2 * tp + fp + fn) if tp else 0.0
    errors, found, within, long_segments = [], 0, 0, 0
    for _, _, first, last, call in truth:
        if last - first + 1 >= 10:
            long_segments += 1
        best, overlap = None, 0
        for a, b, c in seg_rows:
            o = min(b, last) - max(a, first) + 1
            if c == call and o > overlap:
                best, overlap = (a, b), o
        if best is None:
            continue
        found += 1
        e1, e2 = abs(best[0] - first), abs(best[1] - last)
        errors += [e1, e2]
        if last - first + 1 >= 10 and e1 <= 1 and e2 <= 1:
            within += 1
    mean = sum(errors) / len(errors) if errors else float("nan")
    worst = max(errors) if errors else float("nan")
    print(f"{label}\taccuracy {correct / n:.4f}\tF1 {f1:.4f}\tfound {found}/{len(truth)}\t"
          f"breakpoint error mean {mean:.2f} max {worst}\twithin +-1: {within}/{long_segments}")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "cnn":
        write_cnn(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 5 and sys.argv[1] == "score":
        score(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
