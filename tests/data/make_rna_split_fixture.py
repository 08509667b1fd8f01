#!/usr/bin/env python3
"""Writes the junction-splitting fixture beside this script:

  rna_split.fa       chr1 (2000 bases) and chr2 (1000), seeded random bases
  rna_split_in.sam   spliced and unspliced reads (unsorted; tests sort them)
  rna_split_out.sam  the records expected from
                       --algo RNASplitReadsAtJunction --reassign_mapq 255:60
                     as samtools view prints them, in output order

Every expected piece is written out by hand below as (name, position,
CIGAR, first query base, query length): the script only slices the read's
bases and qualities for it, so the expectations do not come from any
implementation of the rules. Positions here are 0-based.
"""
import pathlib
import random

HERE = pathlib.Path(__file__).resolve().parent
rng = random.Random(36)
REF = {name: "".join(rng.choice("ACGT") for _ in range(n)) for name, n in (("chr1", 2000), ("chr2", 1000))}
OTHER = {"A": "C", "C": "G", "G": "T", "T": "A"}


def bases_for(contig, pos, cigar_ops, mismatches=(), soft=None):
    """Read bases that match the reference along the CIGAR, except at the
    reference positions listed in mismatches; soft-clipped bases copy the
    reference beside them."""
    out, p = [], pos
    for i, (n, op) in enumerate(cigar_ops):
        if op in "M=X":
            for k in range(n):
                b = REF[contig][p + k]
                out.append(OTHER[b] if p + k in mismatches else b)
            p += n
        elif op == "S":
            at = p - n if i == 0 else p
            out.extend(REF[contig][at:at + n])
        elif op == "I":
            out.append("T" * n)
        elif op in "DN":
            p += n
    return "".join(out)


def parse(cigar):
    ops, num = [], ""
    for c in cigar:
        if c.isdigit():
            num += c
        else:
            ops.append((int(num), c))
            num = ""
    return ops


class Rec:
    def __init__(self, name, flag, contig, pos, mapq, cigar, mate="*", mpos=-1, tlen=0,
                 mismatches=(), tags="NH:i:1\tXS:A:+\tRG:Z:rg1", seq=None):
        self.name, self.flag, self.contig, self.pos, self.mapq = name, flag, contig, pos, mapq
        self.cigar, self.mate, self.mpos, self.tlen, self.tags = cigar, mate, mpos, tlen, tags
        if seq is None:
            seq = bases_for(contig, pos, parse(cigar), mismatches) if cigar != "*" else "ACGTACGTAC"
        self.seq = seq
        self.qual = "".join(chr(33 + 20 + (i * 7) % 20) for i in range(len(seq)))

    def line(self, pos=None, cigar=None, q0=0, qn=None, mapq=None):
        pos = self.pos if pos is None else pos
        cigar = self.cigar if cigar is None else cigar
        qn = len(self.seq) - q0 if qn is None else qn
        mapq = self.mapq if mapq is None else mapq
        fields = [self.name, str(self.flag), self.contig, str(pos + 1), str(mapq), cigar,
                  self.mate, str(self.mpos + 1), str(self.tlen), self.seq[q0:q0 + qn],
                  self.qual[q0:q0 + qn]]
        return "\t".join(fields) + ("\t" + self.tags if self.tags else "")


recs = {}


def add(*args, **kw):
    r = Rec(*args, **kw)
    recs[r.name] = r
    return r


# Cutting (no junction nearby that any piece overhangs).
add("split1", 99, "chr1", 100, 255, "10M1000N20M", "=", 1500, 1430)
add("mate1", 147, "chr1", 1500, 255, "30M", "=", 100, -1430)
add("soft1", 0, "chr1", 50, 255, "5S10M200N10M")
recs["soft1"].seq = REF["chr1"][45:60] + REF["chr1"][260:270]
add("del1", 16, "chr1", 0, 255, "10M2D100N10M")
add("nn1", 0, "chr1", 300, 255, "10M5N5N10M")
add("dd1", 0, "chr1", 400, 255, "10M5N2D5N10M")
# Record order at one position: forward before reverse, then by name.
add("zz", 0, "chr1", 1110, 255, "10M")
add("aa", 16, "chr1", 1110, 255, "10M")
add("low", 0, "chr1", 1200, 50, "10M")
# The junction [620, 1120) and reads hanging into it.
add("j1", 0, "chr1", 600, 255, "20M500N20M")
add("oh3mm2", 0, "chr1", 600, 255, "23M", mismatches=(621, 622))
add("oh3mm1", 0, "chr1", 601, 255, "22M", mismatches=(622,))
add("oh1mm1", 0, "chr1", 602, 255, "19M", mismatches=(620,))
add("oh2mm1", 0, "chr1", 603, 255, "19M", mismatches=(621,))
add("ohhalf", 0, "chr1", 619, 255, "4M", mismatches=(620, 621, 622))
add("oh10mm2", 0, "chr1", 604, 255, "26M", mismatches=(625, 628))
add("oh40mm2", 0, "chr1", 540, 255, "120M", mismatches=(630, 650))
add("oh41mm9", 0, "chr1", 539, 255, "122M", mismatches=tuple(range(621, 661, 5)))
add("left3mm2", 0, "chr1", 1117, 255, "20M", mismatches=(1117, 1119))
# Placed unmapped mate and an unplaced pair keep their mapping quality.
add("pm", 73, "chr1", 1700, 255, "10M", "=", 1700, 0)
add("pm", 133, "chr1", 1700, 255, "*", "=", 1700, 0)
unplaced = [Rec("un1", 77, "*", -1, 255, "*", "*", -1, 0, tags="RG:Z:rg1"),
            Rec("un1", 141, "*", -1, 255, "*", "*", -1, 0, tags="RG:Z:rg1")]
pm_mapped = Rec("pm", 73, "chr1", 1700, 255, "10M", "=", 1700, 0)
pm_unmapped = Rec("pm", 133, "chr1", 1700, 255, "*", "=", 1700, 0)
# One junction seen by three reads on chr2: counted once in its step.
add("same1", 0, "chr2", 100, 255, "10M100N10M")
add("same2", 0, "chr2", 102, 255, "8M100N12M")
add("same3", 0, "chr2", 105, 255, "5M100N15M")

inputs = [r for k, r in recs.items() if k != "pm"] + [pm_mapped, pm_unmapped] + unplaced

R = recs
expected = [
    # (record, pos, cigar, first query base, query length, mapq)
    (R["del1"], 0, "10M112H", 0, 10, 60),
    (R["soft1"], 50, "5S10M210H", 0, 15, 60),
    (R["split1"], 100, "10M1020H", 0, 10, 60),
    (R["del1"], 112, "112H10M", 10, 10, 60),
    (R["soft1"], 260, "215H10M", 15, 10, 60),
    (R["nn1"], 300, "10M20H", 0, 10, 60),
    (R["nn1"], 320, "20H10M", 10, 10, 60),
    (R["dd1"], 400, "10M22H", 0, 10, 60),
    (R["dd1"], 422, "22H10M", 10, 10, 60),
    # 40 bases into the junction with 2 mismatches: clipped; 41: never.
    (R["oh41mm9"], 539, "122M", 0, 122, 60),
    (R["oh40mm2"], 540, "80M40H", 0, 80, 60),
    (R["j1"], 600, "20M520H", 0, 20, 60),
    # 3 bases with 2 mismatches: clipped at the junction start.
    (R["oh3mm2"], 600, "20M3H", 0, 20, 60),
    # 3 bases with 1 mismatch: kept.
    (R["oh3mm1"], 601, "22M", 0, 22, 60),
    # 1 and 2 bases with 1 mismatch: clipped.
    (R["oh1mm1"], 602, "18M1H", 0, 18, 60),
    (R["oh2mm1"], 603, "17M2H", 0, 17, 60),
    # 10 bases with 2 mismatches: clipped by default.
    (R["oh10mm2"], 604, "16M10H", 0, 16, 60),
    # 3 bases of a 4-base read: more than half, kept.
    (R["ohhalf"], 619, "4M", 0, 4, 60),
    (R["split1"], 1110, "1010H20M", 10, 20, 60),
    (R["zz"], 1110, "10M", 0, 10, 60),
    (R["aa"], 1110, "10M", 0, 10, 60),
    (R["j1"], 1120, "520H20M", 20, 20, 60),
    # Starts 3 bases inside the junction's end with 2 mismatches.
    (R["left3mm2"], 1120, "3H17M", 3, 17, 60),
    (R["low"], 1200, "10M", 0, 10, 50),
    (R["mate1"], 1500, "30M", 0, 30, 60),
    (pm_mapped, 1700, "10M", 0, 10, 60),
    (pm_unmapped, 1700, "*", 0, 10, 255),
    (R["same1"], 100, "10M110H", 0, 10, 60),
    (R["same2"], 102, "8M112H", 0, 8, 60),
    (R["same3"], 105, "5M115H", 0, 5, 60),
    (R["same1"], 210, "110H10M", 10, 10, 60),
    (R["same2"], 210, "108H12M", 8, 12, 60),
    (R["same3"], 210, "105H15M", 5, 15, 60),
    (unplaced[0], -1, "*", 0, 10, 255),
    (unplaced[1], -1, "*", 0, 10, 255),
]

header = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:2000\n@SQ\tSN:chr2\tLN:1000\n@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n"
with open(HERE / "rna_split.fa", "w") as f:
    for name, seq in REF.items():
        f.write(">" + name + "\n")
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")
with open(HERE / "rna_split_in.sam", "w") as f:
    f.write(header)
    for r in inputs:
        f.write(r.line() + "\n")
with open(HERE / "rna_split_out.sam", "w") as f:
    for r, pos, cigar, q0, qn, mapq in expected:
        f.write(r.line(pos, cigar, q0, qn, mapq) + "\n")
