#!/usr/bin/env python3
"""Checks a scripts/simulate-somatic output against its own truth.

  bench/somatic_sim_check.py SIM-DIR

Per VAF band: somatic SNVs, indels, phasing pairs and repeat events; the
smallest gap between two somatic events (REF end to next POS; the mates of
a pair count as one event) and from a somatic event to a germline record;
and, from `bcftools mpileup -a AD` on tumor.bam and normal.bam (records
normalised with `bcftools norm -f`), the mean depth and the mean allele
fraction AD(ALT) / (AD(REF) + AD(ALT)) at the somatic SNVs and indels (a
site where no tumour read shows the ALT counts as 0; no_alt counts them), the
normal's ALT reads at the somatic sites, the germline heterozygous SNPs'
fraction, and the artefact (pon.vcf.gz) sites' fraction in both samples.
The somatic fractions should be near the band's VAF, the germline ones near
0.5, the artefact ones near 0.05 and the normal's somatic ALT reads near 0.
The pileup misses or splits some of the longer indels, so the indel fraction
comes out below the band.
"""
import gzip
import subprocess
import sys
from collections import defaultdict


def records(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def info(field):
    out = {}
    for kv in field.split(";"):
        k, _, v = kv.partition("=")
        out[k] = v
    return out


def allele_depths(sim, sites):
    """(chrom, pos, ref, alt) -> [(ref reads, alt reads) per sample] at the
    records of the VCF `sites`, tumour first."""
    pile = subprocess.Popen(
        ["bcftools", "mpileup", "-f", f"{sim}/ref.fa", "-R", sites, "-a", "AD", "-A", "-B",
         "-d", "100000", "-L", "100000", "-m", "1", "-F", "0", "-Ou", f"{sim}/tumor.bam", f"{sim}/normal.bam"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    norm = subprocess.run(["bcftools", "norm", "-f", f"{sim}/ref.fa", "-m", "-any", "-Ov", "-"],
                          stdin=pile.stdout, capture_output=True, text=True, check=True).stdout
    pile.wait()
    out, refs = {}, {}
    for line in norm.splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        keys = f[8].split(":")
        ad = [s.split(":")[keys.index("AD")].split(",") for s in f[9:]]
        out[(f[0], int(f[1]), f[3], f[4])] = [(int(a[0]), int(a[1])) for a in ad]
        if f[4] == "<*>":
            refs[(f[0], int(f[1]))] = [(int(a[0]) + int(a[1]), 0) for a in ad]
    return out, refs


def lookup(depths, f):
    """The (REF, ALT) reads per sample at the truth record f; a site where no
    read shows the ALT counts every read as REF. None when the site is not in
    the pileup at all."""
    ad, refs = depths
    return ad.get((f[0], int(f[1]), f[3], f[4])) or refs.get((f[0], int(f[1])))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sim = sys.argv[1]
    som = list(records(f"{sim}/truth.somatic.vcf.gz"))
    germ = list(records(f"{sim}/truth.germline.vcf.gz"))
    pon = list(records(f"{sim}/pon.vcf.gz"))
    band_of = {}
    for f in som:
        band_of[f[0]] = float(info(f[7])["BAND"])
    # Spacing, per contig.
    gaps, germ_gaps = {}, {}
    germ_spans = defaultdict(list)
    for f in germ:
        germ_spans[f[0]].append((int(f[1]), int(f[1]) + len(f[3]) - 1))
    events = defaultdict(dict)
    for f in som:
        key = info(f[7]).get("PAIR") or f"{f[0]}:{f[1]}"
        s, e = int(f[1]), int(f[1]) + len(f[3]) - 1
        a, b = events[f[0]].get(key, (s, e))
        events[f[0]][key] = (min(a, s), max(b, e))
        near = min((max(gs - e, s - ge) for gs, ge in germ_spans[f[0]]), default=10**9)
        germ_gaps[f[0]] = min(germ_gaps.get(f[0], 10**9), near - 1)
    for c, evs in events.items():
        spans = sorted(evs.values())
        gaps[c] = min((spans[i + 1][0] - spans[i][1] - 1 for i in range(len(spans) - 1)),
                      default=10**9)
    ad = allele_depths(sim, f"{sim}/truth.somatic.vcf.gz")
    gad = allele_depths(sim, f"{sim}/truth.germline.vcf.gz")
    pad = allele_depths(sim, f"{sim}/pon.vcf.gz")

    def frac(pairs):
        pairs = [p for p in pairs if p[0] + p[1]]
        return sum(b / (a + b) for a, b in pairs) / len(pairs) if pairs else float("nan")

    print("contig\tband\tsnv\tindel\tpairs\tstr\tmin_gap\tmin_gap_germ\t"
          "T_depth\tT_af_snv\tT_af_indel\tno_alt\tN_depth\tN_alt_reads\t"
          "germ_het_T\tgerm_het_N\tpon_T\tpon_N")
    for c in sorted(band_of, key=lambda c: band_of[c]):
        rows = [f for f in som if f[0] == c]
        kind = {"snv": [], "indel": []}
        for f in rows:
            kind["snv" if len(f[3]) == len(f[4]) else "indel"].append(f)
        got = {k: [lookup(ad, f) for f in v] for k, v in kind.items()}
        missing = sum(1 for v in got.values() for x in v if not x or not x[0][1])
        seen = [x for v in got.values() for x in v if x]
        tdepth = sum(x[0][0] + x[0][1] for x in seen) / max(1, len(seen))
        ndepth = sum(x[1][0] + x[1][1] for x in seen) / max(1, len(seen))
        nalt = sum(x[1][1] for x in seen)
        hets = [lookup(gad, f) for f in germ
                if f[0] == c and f[9] in ("0|1", "1|0") and len(f[3]) == len(f[4])]
        hets = [h for h in hets if h]
        arts = [lookup(pad, f) for f in pon if f[0] == c]
        arts = [x for x in arts if x]
        pairs = len({info(f[7])["PAIR"] for f in rows if "PAIR" in info(f[7])})
        strs = sum(1 for f in rows if "STR" in info(f[7]))
        print(f"{c}\t{band_of[c]}\t{len(kind['snv'])}\t{len(kind['indel'])}\t{pairs}\t{strs}\t"
              f"{gaps[c]}\t{germ_gaps[c]}\t{tdepth:.1f}\t"
              f"{frac([x[0] for x in got['snv'] if x]):.4f}\t"
              f"{frac([x[0] for x in got['indel'] if x]):.4f}\t{missing}\t{ndepth:.1f}\t{nalt}\t"
              f"{frac([h[0] for h in hets]):.4f}\t{frac([h[1] for h in hets]):.4f}\t"
              f"{frac([x[0] for x in arts]):.4f}\t{frac([x[1] for x in arts]):.4f}")


if __name__ == "__main__":
    main()
