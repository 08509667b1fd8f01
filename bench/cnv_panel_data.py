#!/usr/bin/python3
"""Normal-sample read counts for the panel-of-normals benchmark, the same
counts in the two forms the compared programs read:

    bench/cnv_panel_data.py [--seed S] TARGETS NORMALS OUT_DIR

  OUT_DIR/normals.cov.tsv     the coverage table of the CNV algo (targets x
                              normals, read counts)
  OUT_DIR/cnn/<name>.targetcoverage.cnn
                              one per normal: chromosome, start, end, gene,
                              depth (count x 100 / target length, reads of
                              100 bases) and log2 of the depth (-20 for 0)

With --case, also the inputs of a call on these normals:

  OUT_DIR/case.cov.tsv        one more sample (CASE), drawn as a normal,
                              with 3 gains (x1.5) and 3 losses (x0.5) of
                              200-2000 targets each
  OUT_DIR/targets.bed         the targets
  OUT_DIR/ref.fa(.fai)        contigs of N, 1000 bases past the last target

TARGETS targets of 120-300 bases, 1-3000 bases apart, spread evenly over 20
contigs (chr1 ... chr20). Count = Poisson(300 x capture bias of the target x
sample scale x noise): the bias is shared (log-normal, sd 0.4, times length
/ 200), the scale uniform in [0.6, 1.4], the noise log-normal (sd 0.05);
normals 1 and 2 are outliers (noise sd 0.5 and a wave along each contig),
as in scripts/simulate-cnv.
"""
import argparse
import os

import numpy as np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--case", action="store_true")
    ap.add_argument("targets", type=int)
    ap.add_argument("normals", type=int)
    ap.add_argument("out")
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    os.makedirs(os.path.join(a.out, "cnn"), exist_ok=True)

    t, n = a.targets, a.normals
    contigs = 20
    per = -(-t // contigs)
    contig = np.minimum(np.arange(t) // per, contigs - 1)
    length = rng.integers(120, 301, t)
    gap = rng.integers(1, 3001, t)
    start = np.zeros(t, dtype=np.int64)
    for c in range(contigs):
        idx = np.nonzero(contig == c)[0]
        if idx.size:
            ends = np.cumsum(gap[idx] + length[idx])
            start[idx] = 1000 + ends - length[idx]
    end = start + length
    pos = np.zeros(t)
    for c in range(contigs):
        idx = np.nonzero(contig == c)[0]
        pos[idx] = 2 * np.pi * np.arange(idx.size) / max(1, idx.size - 1)

    bias = rng.lognormal(0.0, 0.4, t) * length / 200.0
    counts = np.zeros((t, n), dtype=np.int64)
    for j in range(n):
        scale = rng.uniform(0.6, 1.4)
        outlier = j < 2
        noise = rng.lognormal(0.0, 0.5 if outlier else 0.05, t)
        wave = 1 + 0.5 * np.sin(3 * pos + j) if outlier else 1.0
        counts[:, j] = rng.poisson(300.0 * bias * scale * noise * wave)

    names = [f"N{j + 1:03d}" for j in range(n)]
    chrom = np.array([f"chr{c + 1}" for c in range(contigs)])[contig]
    tname = [f"T{i}" for i in range(t)]
    with open(os.path.join(a.out, "normals.cov.tsv"), "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\n")
        f.write("contig\tstart\tstop\tname\t" + "\t".join(names) + "\n")
        for i in range(t):
            f.write(f"{chrom[i]}\t{start[i]}\t{end[i]}\t{tname[i]}\t" + "\t".join(map(str, counts[i])) + "\n")
    for j, name in enumerate(names):
        depth = counts[:, j] * 100.0 / length
        with np.errstate(divide="ignore"):
            log2 = np.where(depth > 0, np.log2(np.maximum(depth, 1e-300)), -20.0)
        with open(os.path.join(a.out, "cnn", f"{name}.targetcoverage.cnn"), "w") as f:
            f.write("chromosome\tstart\tend\tgene\tdepth\tlog2\n")
            f.writelines(f"{chrom[i]}\t{start[i]}\t{end[i]}\t{tname[i]}\t{depth[i]:.5g}\t{log2[i]:.5g}\n"
                         for i in range(t))

    if a.case:
        write_case(a.out, rng, t, bias, chrom, start, end, tname)


def write_case(out, rng, t, bias, chrom, start, end, tname):
    factor = np.ones(t)
    for k in range(6):
        width = int(rng.integers(200, 2001))
        first = int(rng.integers(0, max(1, t - width)))
        factor[first:first + width] = 1.5 if k < 3 else 0.5
    noise = rng.lognormal(0.0, 0.05, t)
    counts = rng.poisson(300.0 * bias * rng.uniform(0.6, 1.4) * noise * factor)
    with open(os.path.join(out, "case.cov.tsv"), "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\n")
        f.write("contig\tstart\tstop\tname\tCASE\n")
        f.writelines(f"{chrom[i]}\t{start[i]}\t{end[i]}\t{tname[i]}\t{counts[i]}\n" for i in range(t))
    with open(os.path.join(out, "targets.bed"), "w") as f:
        f.writelines(f"{chrom[i]}\t{start[i]}\t{end[i]}\t{tname[i]}\n" for i in range(t))
    line = b"N" * 60 + b"\n"
    with open(os.path.join(out, "ref.fa"), "wb") as f, open(os.path.join(out, "ref.fa.fai"), "w") as fai:
        for name in dict.fromkeys(chrom):
            length = int(end[chrom == name].max()) + 1000
            head = f">{name}\n".encode()
            fai.write(f"{name}\t{length}\t{f.tell() + len(head)}\t60\t61\n")
            f.write(head)
            f.write(line * (length // 60))
            if length % 60:
                f.write(b"N" * (length % 60) + b"\n")


if __name__ == "__main__":
    main()
