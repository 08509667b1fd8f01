#!/usr/bin/python3
"""Every merge mode of the driver over the part orders a user meets.

  merge_parts_e2e_test.py DRIVER WORKDIR

Builds a small sample once in WORKDIR (three contigs; a tumour and a normal
BAM from wgsim and bwa mem), runs each merge-capable algo on four shards
(p1 c1:1-30000, p2 c1:30001-60000 and c2, p3 c3, pov c1:20001-40000) and
merges its parts given in order, reversed, three shuffled, one part twice,
overlapping and with a gap. A merge either writes what the in-order merge
writes or is refused naming the parts at fault; never exit 0 with other
records. The in-order merge equals one run where the shards cover the
genome's reads (all but Mutaris and Dedup, whose parts leave out the
unplaced reads or have no one-run twin here) and carries no part stamp.
A part of the variant callers is a partial file for the merge, not a VCF:
bcftools refuses it, or (a GVCF part) reads its block lines as records of a
contig "#FGQB"; their merged output is a VCF bcftools reads.
"""
import gzip
import os
import random
import shutil
import subprocess
import sys

DRIVER = os.path.abspath(sys.argv[1])
WORK = os.path.abspath(sys.argv[2])
SHARDS = {"p1": ["c1:1-30000"], "p2": ["c1:30001-60000", "c2"], "p3": ["c3"], "pov": ["c1:20001-40000"]}
failures = []


def run(args, ok=True):
    r = subprocess.run([DRIVER] + args, cwd=WORK, capture_output=True, text=True)
    if ok and r.returncode != 0:
        sys.exit("driver %s failed (%d):\n%s" % (" ".join(args), r.returncode, r.stderr[-2000:]))
    return r


def text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(os.path.join(WORK, path), "rt") as f:
        return f.read()


def body(path):
    # Records only: the header carries the date and command line of its run.
    return "".join(l for l in text(path).splitlines(True) if not l.startswith("#"))


def fixture():
    if os.path.exists(os.path.join(WORK, ".done")):
        return
    os.makedirs(WORK, exist_ok=True)
    rng = random.Random(7)
    with open(os.path.join(WORK, "ref.fa"), "w") as f:
        for name, n in (("c1", 60000), ("c2", 30000), ("c3", 20000)):
            seq = "".join(rng.choice("ACGT") for _ in range(n))
            f.write(">%s\n" % name + "".join(seq[i:i + 60] + "\n" for i in range(0, n, 60)))
    sh = lambda cmd: subprocess.run(cmd, shell=True, cwd=WORK, check=True, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    sh("samtools faidx ref.fa && bwa index ref.fa")
    for sample, seed in (("T", 11), ("N", 12)):
        sh("wgsim -S %d -N 6000 -1 100 -2 100 -r 0.002 -e 0.001 ref.fa r1_%s.fq r2_%s.fq" % (seed, sample, sample))
        sh("bwa mem -v 0 -R '@RG\\tID:%s\\tSM:%s\\tLB:L%s\\tPL:ILLUMINA' ref.fa r1_%s.fq r2_%s.fq"
           " | samtools sort -o %s.bam - && samtools index %s.bam" % ((sample,) * 7))
    run(["-r", "ref.fa", "-i", "T.bam", "--algo", "Vorodazivu", "--emit_mode", "gvcf", "T.g.vcf.gz"])
    run(["-i", "T.bam", "--algo", "LocusCollector", "--fun", "score_info", "score.gz"])
    open(os.path.join(WORK, ".done"), "w").close()


def shard_args(part):
    args = []
    for r in SHARDS[part]:
        args += ["--shard", r]
    return args


TN = ["-r", "ref.fa", "-i", "T.bam", "-i", "N.bam"]
NAMES = ["--tumor_sample", "T", "--normal_sample", "N"]
# algo: (the arguments of a part's run, its merges as (merge options, the
# suffix of the part files they join), the arguments of one whole run or
# None)
ALGOS = {
    "Genotyper": (lambda p: ["-r", "ref.fa", "-i", "T.bam", "--algo", "Genotyper", p + ".gt.vcf.gz"],
                  [([], "gt.vcf.gz")],
                  ["-r", "ref.fa", "-i", "T.bam", "--algo", "Genotyper", "whole.gt.vcf.gz"]),
    "Vorodazivu-gvcf": (lambda p: ["-r", "ref.fa", "-i", "T.bam", "--algo", "Vorodazivu", "--emit_mode", "gvcf",
                                   p + ".g.vcf.gz"],
                        [([], "g.vcf.gz")],
                        ["-r", "ref.fa", "-i", "T.bam", "--algo", "Vorodazivu", "--emit_mode", "gvcf",
                         "whole.g.vcf.gz"]),
    "Vorodazivu": (lambda p: ["-r", "ref.fa", "-i", "T.bam", "--algo", "Vorodazivu", p + ".vo.vcf.gz"],
                   [([], "vo.vcf.gz")],
                   ["-r", "ref.fa", "-i", "T.bam", "--algo", "Vorodazivu", "whole.vo.vcf.gz"]),
    "DEREdudid": (lambda p: ["-r", "ref.fa", "--algo", "DEREdudid", "-v", "T.g.vcf.gz", p + ".dd.vcf.gz"],
                  [([], "dd.vcf.gz")],
                  ["-r", "ref.fa", "--algo", "DEREdudid", "-v", "T.g.vcf.gz", "whole.dd.vcf.gz"]),
    "VUvizedaduve": (lambda p: TN + ["--algo", "VUvizedaduve"] + NAMES + [p + ".vu.vcf.gz"],
                     [([], "vu.vcf.gz")],
                     TN + ["--algo", "VUvizedaduve"] + NAMES + ["whole.vu.vcf.gz"]),
    "TNsnv": (lambda p: TN + ["--algo", "TNsnv"] + NAMES + ["--call_stats_out", p + ".cs.txt", "--stdcov_out",
                                                           p + ".wig", p + ".tn.vcf.gz"],
              [([], "tn.vcf.gz"), (["--merge_txt"], "cs.txt"), (["--merge_txt"], "wig")],
              TN + ["--algo", "TNsnv"] + NAMES + ["--call_stats_out", "whole.cs.txt", "--stdcov_out", "whole.wig",
                                                 "whole.tn.vcf.gz"]),
    "Mutaris": (lambda p: TN + ["--algo", "Mutaris"] + NAMES + [
        "--sv_data_tmp_output", p + ".data.vcf.gz", "--sv_mate_tmp_output", p + ".mate.vcf.gz",
        "--sv_bam_tmp_output", p + ".ev.bam", p + ".mu.vcf.gz"],
                [([], "mu.vcf.gz"), (["--merge_sv_data"], "data.vcf.gz"), (["--merge_sv_mate"], "mate.vcf.gz")],
                None),
    "QualCal": (lambda p: ["-r", "ref.fa", "-i", "T.bam", "--algo", "QualCal", p + ".qc.part"],
                [([], "qc.part")], ["-r", "ref.fa", "-i", "T.bam", "--algo", "QualCal", "whole.qc.part"]),
    "Dedup": (lambda p: ["-i", "T.bam", "--algo", "Dedup", "--score_info", "score.gz", "--metrics",
                         p + ".dm.txt", p + ".dd.bam"],
              [([], "dm.txt")], None),
}


# The suffixes of the callers' small-variant parts.
PARTIAL_VCF = {"gt.vcf.gz", "g.vcf.gz", "vo.vcf.gz", "dd.vcf.gz", "vu.vcf.gz", "tn.vcf.gz", "mu.vcf.gz"}


def bcftools_reads(path):
    """True when bcftools reads the file as a VCF whose records are on
    contigs (no '#FGQB' block line taken for a record)."""
    r = subprocess.run(["bcftools", "view", "-H", path], cwd=WORK, capture_output=True, text=True)
    return r.returncode == 0 and not any(l.startswith("#FGQB") for l in r.stdout.splitlines())


def merge(algo, opts, out, parts, suffix):
    name = algo.split("-")[0]
    return run(["--algo", name, "--merge"] + opts + [out] + ["%s.%s" % (p, suffix) for p in parts], ok=False)


def check(algo):
    part_run, merges, whole = ALGOS[algo]
    for p in SHARDS:
        run(["-t", "2"] + shard_args(p) + part_run(p))
    if whole:
        run(["-t", "2"] + whole)
    for opts, suffix in merges:
        label = "%s %s" % (algo, suffix)
        out = lambda case: "m_%s_%s.%s" % (algo, case, suffix)
        r = merge(algo, opts, out("order"), ["p1", "p2", "p3"], suffix)
        if r.returncode != 0:
            failures.append("%s: in-order merge failed: %s" % (label, r.stderr[-500:]))
            continue
        read = text
        expected = read(out("order"))
        if "##korvantaPart" in expected:
            failures.append("%s: the merged output carries a part's stamp" % label)
        if whole and body(out("order")) != body("whole." + suffix):
            failures.append("%s: the in-order merge differs from one run" % label)
        if suffix in PARTIAL_VCF and shutil.which("bcftools"):
            if bcftools_reads("p1." + suffix):
                failures.append("%s: bcftools reads the part p1.%s as a VCF" % (label, suffix))
            if not bcftools_reads(out("order")):
                failures.append("%s: bcftools refuses the merged output" % label)
        for case, parts in (("reversed", ["p3", "p2", "p1"]), ("shuffled", ["p2", "p3", "p1"])):
            r = merge(algo, opts, out(case), parts, suffix)
            if r.returncode != 0 or read(out(case)) != expected:
                failures.append("%s %s: rc %d, output %s the in-order merge\n%s" % (
                    label, case, r.returncode, "missing or not" if r.returncode else "differs from",
                    r.stderr[-500:]))
        refusals = (("twice", ["p1", "p2", "p1"], ["p1." + suffix]),
                    ("overlap", ["p1", "pov"], ["p1." + suffix, "pov." + suffix]))
        for case, parts, named in refusals:
            r = merge(algo, opts, out(case), parts, suffix)
            if r.returncode == 0 or not all(n in r.stderr for n in named) or os.path.exists(
                    os.path.join(WORK, out(case))):
                failures.append("%s %s: rc %d, not refused naming %s:\n%s" % (
                    label, case, r.returncode, " and ".join(named), r.stderr[-500:]))
        gap_order = merge(algo, opts, out("gap"), ["p1", "p3"], suffix)
        gap_rev = merge(algo, opts, out("gaprev"), ["p3", "p1"], suffix)
        if gap_order.returncode != 0 or gap_rev.returncode != 0 or read(out("gap")) != read(out("gaprev")):
            failures.append("%s gap: rc %d/%d or the orders differ:\n%s" % (
                label, gap_order.returncode, gap_rev.returncode, gap_rev.stderr[-500:]))


def main():
    fixture()
    algos = sys.argv[3].split(",") if len(sys.argv) > 3 else list(ALGOS)
    for algo in algos:
        check(algo)
    for f in failures:
        print("FAIL " + f)
    print("%d algos, %d failures" % (len(algos), len(failures)))
    sys.exit(1 if failures else 0)


main()
