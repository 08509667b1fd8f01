#!/usr/bin/env python3
"""Rebuilds the coverage reports of one partition from a per-locus depth
file, independently of the driver, for the default bins (one bin per depth
below 500, one for 500 and more):

  coverage_reports.py DEPTHFILE INTERVALS OUTPREFIX [THRESHOLD ...]

INTERVALS: BED lines (contig, 0-based begin, end) of the traversal
intervals in genome order. Writes OUTPREFIX + "summary", "statistics",
"cumulative_coverage_counts", "cumulative_coverage_proportions",
"interval_summary" and "interval_statistics".
"""
import sys

depth_path, intervals_path, prefix = sys.argv[1:4]
thresholds = [int(t) for t in sys.argv[4:]] or [15]
HIGH = 500
EDGES = list(range(0, HIGH + 1))
B = len(EDGES)
BIAS = 1e-12


def bin_of(d):
    return 0 if d < 0 else (d if d < HIGH else B - 1)


def histogram(values):
    h = [0] * B
    for v in values:
        h[bin_of(v)] += 1
    return h


def first_reaching(h, x):
    s = 0
    for k, c in enumerate(h):
        s += c
        if s >= x:
            return k
    return len(h)


def quantile(h, n, f):
    x = n * f
    i = first_reaching(h, x) + 1 if x > 0 else 1
    if i >= len(h):
        return ">%d" % HIGH
    return "%d" % EDGES[i]


def above(h, n, t):
    if n == 0:
        return BIAS
    j = bin_of(t)
    return 100.0 * sum(h[j:]) / n + BIAS


def cumulative(h):
    out, s = [0] * len(h), 0
    for j in range(len(h) - 1, -1, -1):
        s += h[j]
        out[j] = s
    return out


with open(depth_path) as f:
    header = f.readline().rstrip("\n").split("\t")
    rows = [line.rstrip("\n").split("\t") for line in f]
partition = [c for c in header if c.endswith("_Average_Depth")][0][:-len("_Average_Depth")]
group_cols = [i for i, c in enumerate(header) if c.endswith("_Depth") and i > 1
              and not c.endswith("_Average_Depth")]
groups = [header[i][:-len("_Depth")] for i in group_cols]
loci = []  # (contig, 1-based position, total, [group depths])
for r in rows:
    contig, pos = r[0].rsplit(":", 1)
    loci.append((contig, int(pos), int(r[1]), [int(r[i]) for i in group_cols]))
n = len(loci)
per_group = [[l[3][g] for l in loci] for g in range(len(groups))]
hists = [histogram(v) for v in per_group]
total = sum(l[2] for l in loci)


def mean(s, count):
    return 0.0 if s == 0 else s / count + BIAS


def group_cells(h, values, count):
    s = sum(values)
    cells = "\t%d\t%.2f\t%s\t%s\t%s" % (s, mean(s, count), quantile(h, count, .25),
                                        quantile(h, count, .5), quantile(h, count, .75))
    return cells + "".join("\t%.1f" % above(h, count, t) for t in thresholds)


def write(suffix, lines):
    with open(prefix + suffix, "w") as f:
        f.write("".join(line + "\n" for line in lines))


out = ["sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3" +
       "".join("\t%%_bases_above_%d" % t for t in thresholds)]
for g, name in enumerate(groups):
    out.append(name + group_cells(hists[g], per_group[g], n)[0:])
out = [out[0]] + [line for line in out[1:]]
out.append("Total\t%d\t%.2f\tN/A\tN/A\tN/A" % (total, total / n + BIAS))
write("summary", out)

out = ["Source_of_reads" + "".join("\tfrom_%d_to_%d)" % (EDGES[j - 1], EDGES[j]) for j in range(1, B)) +
       "\tfrom_%d_to_inf" % EDGES[B - 1]]
out += ["sample_" + name + "".join("\t%d" % c for c in hists[g]) for g, name in enumerate(groups)]
write("statistics", out)

ranked = [sorted(l[3], reverse=True) for l in loci]
gte = "".join("\tgte_%d" % e for e in EDGES)
out = [gte]
for k in range(len(groups)):
    out.append("NSamples_%d" % (k + 1) + "".join("\t%d" % s for s in cumulative(histogram(r[k] for r in ranked))))
write("cumulative_coverage_counts", out)
out = [gte]
for g, name in enumerate(groups):
    s = cumulative(hists[g])
    out.append(name + "".join("\t%.2f" % (v / s[0]) for v in s))
write("cumulative_coverage_proportions", out)

intervals = []
with open(intervals_path) as f:
    for line in f:
        c, b, e = line.split()[:3]
        intervals.append((c, int(b), int(e)))
out = ["Target\ttotal_coverage\taverage_coverage" + "".join(
    "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3" % ((g,) * 5) +
    "".join("\t%s_%%_above_%d" % (g, t) for t in thresholds) for g in groups)]
medians = []
for c, b, e in intervals:
    inside = [l for l in loci if l[0] == c and b < l[1] <= e]
    if not inside:
        continue
    m = len(inside)
    s = sum(l[2] for l in inside)
    line = "%s:%d-%d\t%d\t%.2f" % (c, b + 1, e, s, s / m + BIAS)
    meds = []
    for g in range(len(groups)):
        values = [l[3][g] for l in inside]
        h = histogram(values)
        line += group_cells(h, values, m)
        k = first_reaching(h, m * 0.5)
        meds.append(EDGES[k] if k < B else HIGH)
    medians.append(sorted(meds, reverse=True))
    out.append(line)
write("interval_summary", out)
out = ["".join("\tdepth>=%d" % e for e in EDGES)]
for k in range(len(groups)):
    out.append("At_least_%d_samples" % (k + 1) +
               "".join("\t%d" % s for s in cumulative(histogram(m[k] for m in medians))))
write("interval_statistics", out)
