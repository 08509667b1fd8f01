#!/usr/bin/env python3
"""A small seeded call set for recalibration runs, with its resources.

    make_recal_fixture.py OUT_DIR [--records N] [--seed S] [--variant NAME]
                          [--genome BASES]

Writes OUT_DIR/ref.fa (+ .fai), calls.vcf, truth.vcf and known.vcf (plain;
the caller compresses and indexes them). Calls come from two well separated
clusters: true sites (high QD, FS near 0 with many exact zeros, MQ 60 or
just below, rank sums near 0, Ti/Tv about 2.1) and false sites (low QD,
higher FS, low MQ, negative rank sums, Ti/Tv about 0.5). The truth resource
holds 60% of the true SNPs, the known resource half of the true and a
fifth of the false ones. A few indels and filtered records are mixed in.

Variants (--variant) make degenerate inputs from the same draws:
  half_missing_qd   QD missing on every other record
  constant_fs       FS 3.0 on every record outside the truth set
  mq_all_60         MQ 60 everywhere
  fs_all_0          FS 0 everywhere
  mq_61             one true site with MQ 61
"""
import argparse
import random

CONTIGS = [("c1", 300000), ("c2", 100000)]
TRANSITION = {"A": "G", "G": "A", "C": "T", "T": "C"}


def reference(rng, contigs):
    return {name: "".join(rng.choice("ACGT") for _ in range(length)) for name, length in contigs}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--records", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--variant", default="")
    ap.add_argument("--genome", type=int, default=0, help="total reference length (default 400000)")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    contigs = CONTIGS
    if a.genome:
        contigs = [("c1", a.genome * 3 // 4), ("c2", a.genome - a.genome * 3 // 4)]
    ref = reference(rng, contigs)
    with open(f"{a.out}/ref.fa", "w") as fa, open(f"{a.out}/ref.fa.fai", "w") as fai:
        offset = 0
        for name, length in contigs:
            head = f">{name}\n"
            fa.write(head)
            offset += len(head)
            fai.write(f"{name}\t{length}\t{offset}\t60\t61\n")
            seq = ref[name]
            for i in range(0, length, 60):
                fa.write(seq[i:i + 60] + "\n")
            offset += length + (length + 59) // 60

    header = "##fileformat=VCFv4.2\n"
    for name, length in contigs:
        header += f"##contig=<ID={name},length={length}>\n"
    for key in ("QD", "FS", "MQ", "MQRankSum", "ReadPosRankSum"):
        header += f'##INFO=<ID={key},Number=1,Type=Float,Description="{key}">\n'
    header += '##FILTER=<ID=LowQual,Description="Low quality">\n'
    header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"

    total = sum(length for _, length in contigs)
    calls, truth, known = [], [], []
    n = 0
    for name, length in contigs:
        count = a.records * length // total
        positions = sorted(rng.sample(range(100, length - 100), count))
        for pos in positions:
            n += 1
            good = rng.random() < 0.7
            r = ref[name][pos - 1]
            kind = rng.random()
            if kind < 0.05:
                alt = r + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
                refText = r
            elif kind < 0.08:
                refText = ref[name][pos - 1:pos + rng.randint(1, 4)]
                alt = r
            else:
                refText = r
                ti = rng.random() < (2.1 / 3.1 if good else 1 / 3)
                alt = TRANSITION[r] if ti else rng.choice([b for b in "ACGT" if b not in (r, TRANSITION[r])])
            if good:
                qd = rng.gauss(20, 3)
                fs = 0.0 if rng.random() < 0.5 else abs(rng.gauss(0, 2))
                mq = 60.0 if rng.random() < 0.8 else rng.uniform(55, 60)
                mqrs = rng.gauss(0, 0.5)
                rprs = rng.gauss(0, 0.5)
            else:
                # Far from the true sites, yet mostly within ten of their
                # deviations, so that they can train the bad model.
                qd = abs(rng.gauss(6, 2))
                fs = abs(rng.gauss(6, 2.5))
                mq = rng.gauss(42, 5)
                mqrs = rng.gauss(-2, 0.8)
                rprs = rng.gauss(-1.5, 0.8)
            inTruth = good and rng.random() < 0.6
            inKnown = rng.random() < (0.5 if good else 0.2)
            if a.variant == "half_missing_qd" and n % 2 == 0:
                qd = None
            if a.variant == "constant_fs" and not inTruth:
                fs = 3.0
            if a.variant == "mq_all_60":
                mq = 60.0
            if a.variant == "fs_all_0":
                fs = 0.0
            if a.variant == "mq_61" and good and n == 50:
                mq = 61.0
            info = []
            if qd is not None:
                info.append(f"QD={qd:.2f}")
            info += [f"FS={fs:.3f}", f"MQ={mq:.2f}", f"MQRankSum={mqrs:.3f}", f"ReadPosRankSum={rprs:.3f}"]
            filt = "LowQual" if rng.random() < 0.02 else "PASS"
            qual = f"{(qd or 10) * 10:.1f}"
            line = f"{name}\t{pos}\t.\t{refText}\t{alt}\t{qual}\t{filt}\t{';'.join(info)}\n"
            calls.append(line)
            site = f"{name}\t{pos}\t.\t{refText}\t{alt}\t.\tPASS\t.\n"
            if inTruth:
                truth.append(site)
            if inKnown:
                known.append(site)
    for fname, lines in (("calls", calls), ("truth", truth), ("known", known)):
        with open(f"{a.out}/{fname}.vcf", "w") as f:
            f.write(header)
            f.writelines(lines)


if __name__ == "__main__":
    main()
