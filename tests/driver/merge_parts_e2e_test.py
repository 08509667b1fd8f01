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
The structural-variant evidence of TNsv and Mutaris comes from a tumour
BAM with pairs across contigs added (TS.bam), so that mate parts hold lines
at their mates' places on other parts' ground; TNsv's parts are joined by
Mutaris's evidence merges, never together with Mutaris's own.
A part of the variant callers is a partial file for the merge, not a VCF:
bcftools refuses it, or (a GVCF part) reads its block lines as records of a
contig "#FGQB"; their merged output is a VCF bcftools reads.

A merge whose output name was left out (its first part named as the
output) is refused naming that part, every part kept; an output that
exists and is no part (an earlier merge's, a file of the user's) is
replaced by the merge.

Parts are read by their bytes, not their names: /dev/stdin redirected from
a part (a regular file) and a block-gzip part renamed without ".gz" merge
like the part itself. A merge copies what it checked: a block-gzip block
of one record added before a part's end-of-file block, its old index kept,
is merged (the record in its place) or refused naming the part, never
dropped; a block of a record outside the part's regions, and a part cut
before its end-of-file block, are refused naming it. So is every part of
every merge kind cut short: at a boundary that ends a line (a block-gzip
block boundary; for text, a line's end), mid-line, in half, and at a
line's end and compressed again with bgzip (an end-of-file block of its
own: the end line its stamp promises is missing). And every merge kind
refuses a part with two neighbouring rows swapped, its rows shuffled, a
header line among its rows, one compressed again with plain gzip and one
cut inside its header, naming the part and saying what is wrong (a table
of the refusals is printed at the end).

Then the part faults, each refused naming the part(s) with no output left:
a part read from a stream (/dev/stdin fed by a pipe, and a FIFO no writer
ever opens, which must not hang), a part of another sample (or sample
order), one made with other options, a part of another output kind, one
made with a narrower --interval, one whose stamp was edited to drop a
region its records lie in, one whose stamp was edited to place its contig
at another index (named first, between and last), and a Genotyper part of the same sample read
from another BAM (the input after duplicate marking). A part made with other
options is refused naming the option with both values.

And the parts of one logical run typed other ways, which must merge to what
the parts typed alike merge to: input files (-i, --dbsnp, -v, -k,
--score_info) at other paths to the same file (./x, an absolute path, a
symbolically linked folder) or as copies in staging folders, defaults
stated, numbers written otherwise (30.0, 3e1), words in another case, and
options in another order; defaults stated through every kind of option row
(a callback's, a float's as help shows it), options that change no record
(a compression level, a batch size, Mutaris's --sv_map_cmd) set otherwise,
panels and -i inputs in another order (merged without the other-input
warning), a file of a file list given twice (a panel, known sites through a
linked folder's copy, score files), and DEREdudid, which reads no BAM, with
read filters of its own.

An evidence merge whose first part holds no records joins a header without
that part's end line.

And settings an algo settles from others (whether an option was given, a
mode, another option): a part with the setting stated at the value in
effect merges to what the parts without it merge to; one whose options
change the run (Mutaris's --min_map_qual at its default raises the SV
evidence threshold) is refused naming the setting with both values.

A file option given as a FIFO (-q, --dbsnp) ends a --shard run as it ends a
run without --shard, its writer unharmed, and a merge of such parts says
the stream was not fingerprinted.

And every pair of parts is compared, whatever their order: parts without a
digest of the reference's bases or with a table read from a stream are
compared with none on that count, never hiding two others that differ.
"""
import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

DRIVER = os.path.abspath(sys.argv[1])
WORK = os.path.abspath(sys.argv[2])
SHARDS = {"p1": ["c1:1-30000"], "p2": ["c1:30001-60000", "c2"], "p3": ["c3"], "pov": ["c1:20001-40000"]}
failures = []


def run(args, ok=True, feed=None, redirect=None):
    # `feed`: a file the driver's standard input is piped from; `redirect`:
    # a file its standard input is (a regular file, as `< file` gives it).
    # The timeout only tells a hang (a merge blocked on a FIFO) from an
    # answer; it is far beyond any run here.
    cat = subprocess.Popen(["cat", os.path.join(WORK, feed)], stdout=subprocess.PIPE) if feed else None
    given = open(os.path.join(WORK, redirect), "rb") if redirect else None
    try:
        r = subprocess.run([DRIVER] + args, cwd=WORK, capture_output=True, text=True,
                           stdin=cat.stdout if cat else given, timeout=900)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, -1, "", "timed out: the driver hung")
    finally:
        if cat:
            cat.stdout.close()
            cat.wait()
        if given:
            given.close()
    if ok and r.returncode != 0:
        sys.exit("driver %s failed (%d):\n%s" % (" ".join(args), r.returncode, r.stderr[-2000:]))
    return r


def text(path):
    # By the bytes: a renamed block-gzip part is read as what it is.
    with open(os.path.join(WORK, path), "rb") as f:
        opener = gzip.open if f.read(2) == b"\x1f\x8b" else open
    with opener(os.path.join(WORK, path), "rt") as f:
        return f.read()


BGZF_EOF_SIZE = 28


def bgzf_block(data):
    """One block-gzip block holding `data` (bytes)."""
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed = packer.compress(data) + packer.flush()
    size = 18 + len(packed) + 8
    head = b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<HBBHH", 6, ord("B"), ord("C"), 2, size - 1)
    return head + packed + struct.pack("<II", zlib.crc32(data) & 0xffffffff, len(data))


def add_block(src, dst, line):
    """dst: src with a block holding `line` before its end-of-file block,
    and src's index beside it as it was (now stale)."""
    with open(os.path.join(WORK, src), "rb") as f:
        data = f.read()
    with open(os.path.join(WORK, dst), "wb") as f:
        f.write(data[:-BGZF_EOF_SIZE] + bgzf_block(line.encode()) + data[-BGZF_EOF_SIZE:])
    for ext in (".tbi", ".idx"):
        if os.path.exists(os.path.join(WORK, src + ext)):
            shutil.copy(os.path.join(WORK, src + ext), os.path.join(WORK, dst + ext))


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


def fixture_other_sample():
    # The normal sample's gVCF and scores, for parts of another sample.
    if os.path.exists(os.path.join(WORK, ".done-n")):
        return
    run(["-r", "ref.fa", "-i", "N.bam", "--algo", "Vorodazivu", "--emit_mode", "gvcf", "N.g.vcf.gz"])
    run(["-i", "N.bam", "--algo", "LocusCollector", "--fun", "score_info", "scoreN.gz"])
    open(os.path.join(WORK, ".done-n"), "w").close()


def fixture_sv():
    """TS.bam: T's reads and pairs of two fused stretches, c1 with c3 and
    c2 with c1, mapped together: reads whose mates lie on another contig."""
    if os.path.exists(os.path.join(WORK, ".done-sv")):
        return
    ref = {}
    name = None
    for line in open(os.path.join(WORK, "ref.fa")):
        if line.startswith(">"):
            name = line[1:].strip()
            ref[name] = []
        else:
            ref[name].append(line.strip())
    ref = {k: "".join(v) for k, v in ref.items()}
    with open(os.path.join(WORK, "fused.fa"), "w") as f:
        f.write(">f1\n%s\n>f2\n%s\n" % (ref["c1"][40000:42000] + ref["c3"][5000:7000],
                                        ref["c2"][10000:12000] + ref["c1"][10000:12000]))
    sh = lambda cmd: subprocess.run(cmd, shell=True, cwd=WORK, check=True, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    sh("wgsim -S 13 -N 400 -1 100 -2 100 -d 300 -s 30 -r 0 -e 0.001 fused.fa f1.fq f2.fq")
    sh("cat r1_T.fq f1.fq > ts1.fq && cat r2_T.fq f2.fq > ts2.fq")
    sh("bwa mem -v 0 -R '@RG\\tID:T\\tSM:T\\tLB:LT\\tPL:ILLUMINA' ref.fa ts1.fq ts2.fq"
       " | samtools sort -o TS.bam - && samtools index TS.bam")
    open(os.path.join(WORK, ".done-sv"), "w").close()


def fixture_spellings():
    # Copies of the inputs in two staging folders, a folder linked to the
    # first, a small dbSNP of sites on the reference, and the tumour BAM
    # after duplicate marking.
    if os.path.exists(os.path.join(WORK, ".done-s")):
        return
    ref = {}
    name = None
    with open(os.path.join(WORK, "ref.fa")) as f:
        for line in f:
            if line.startswith(">"):
                name = line[1:].split()[0]
                ref[name] = []
            else:
                ref[name].append(line.strip())
    lines = ["##fileformat=VCFv4.2\n"] + ["##contig=<ID=%s,length=%d>\n" % (c, len("".join(s))) for c, s in ref.items()]
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for c, parts in ref.items():
        seq = "".join(parts)
        for pos in range(997, len(seq), 1499):
            base = seq[pos - 1]
            lines.append("%s\t%d\trs%s_%d\t%s\t%s\t.\t.\t.\n" % (c, pos, c, pos, base, "C" if base != "C" else "G"))
    with open(os.path.join(WORK, "dbsnp.vcf"), "w") as f:
        f.writelines(lines)
    subprocess.run(["bgzip", "-f", os.path.join(WORK, "dbsnp.vcf")], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", os.path.join(WORK, "dbsnp.vcf.gz")], check=True)
    for stage in ("stage1", "stage2"):
        os.makedirs(os.path.join(WORK, stage), exist_ok=True)
        for f in ("dbsnp.vcf.gz", "dbsnp.vcf.gz.tbi", "T.g.vcf.gz", "T.g.vcf.gz.tbi", "score.gz", "score.gz.tbi", "T.bam",
                  "T.bam.bai"):
            shutil.copyfile(os.path.join(WORK, f), os.path.join(WORK, stage, f))
    if not os.path.lexists(os.path.join(WORK, "linked")):
        os.symlink("stage1", os.path.join(WORK, "linked"))
    run(["-i", "T.bam", "--algo", "Dedup", "--score_info", "score.gz", "T.md.bam"])
    subprocess.run(["samtools", "index", os.path.join(WORK, "T.md.bam")], check=True)
    open(os.path.join(WORK, ".done-s"), "w").close()


def fixture_panels():
    # A second panel: every other site of the dbSNP fixture.
    if os.path.exists(os.path.join(WORK, ".done-p")):
        return
    with gzip.open(os.path.join(WORK, "dbsnp.vcf.gz"), "rt") as f:
        lines = f.readlines()
    body = [l for l in lines if not l.startswith("#")]
    with open(os.path.join(WORK, "pon2.vcf"), "w") as f:
        f.writelines([l for l in lines if l.startswith("#")] + body[::2])
    subprocess.run(["bgzip", "-f", os.path.join(WORK, "pon2.vcf")], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", os.path.join(WORK, "pon2.vcf.gz")], check=True)
    open(os.path.join(WORK, ".done-p"), "w").close()


def run_fed(args, fifo, source):
    """Runs the driver while a writer copies `source` into the FIFO `fifo`
    (made anew); returns (the driver's result, the writer's exit status).
    A run that never ends shows as the driver's timeout; the writer is then
    stopped, never left behind."""
    path = os.path.join(WORK, fifo)
    if os.path.lexists(path):
        os.remove(path)
    os.mkfifo(path)
    writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", os.path.join(WORK, source), path])
    r = run(args, ok=False)
    try:
        status = writer.wait(timeout=60 if r.returncode != -1 else 1)
    except subprocess.TimeoutExpired:
        writer.kill()
        status = writer.wait()
    return r, status


def check_streams():
    """A file option given as a FIFO (a recalibration table, a dbSNP) does
    not hang a --shard run, nor kill its writer, and behaves as it does
    without --shard; a merge of such parts says the stream was not
    fingerprinted."""
    if not os.path.exists(os.path.join(WORK, "whole.qc.part")):
        run(["-r", "ref.fa", "-i", "T.bam", "--algo", "QualCal", "whole.qc.part"])
    gt = lambda out, extra: ["-r", "ref.fa", "-i", "T.bam"] + extra + ["--algo", "Genotyper", out]
    for p in ("p1", "p2"):
        r, writer = run_fed(["-t", "2", "-q", "q.fifo"] + shard_args(p) + gt("sq_%s.gt.vcf.gz" % p, []), "q.fifo",
                            "whole.qc.part")
        if r.returncode != 0 or writer != 0:
            failures.append("-q from a FIFO, --shard %s: rc %d, writer %d:\n%s" % (p, r.returncode, writer,
                                                                                 r.stderr[-500:]))
            return
    r = run(["--algo", "Genotyper", "--merge", "m_sq.gt.vcf.gz", "sq_p2.gt.vcf.gz", "sq_p1.gt.vcf.gz"], ok=False)
    if r.returncode != 0 or "-q read from a stream" not in r.stderr or "sq_p" not in r.stderr:
        failures.append("merge of parts made with -q from a FIFO: rc %d, no warning naming the stream:\n%s" % (
            r.returncode, r.stderr[-500:]))
    # dbSNP from a FIFO: the same answer with and without --shard.
    plain, plain_writer = run_fed(["-t", "2"] + gt("sd_whole.gt.vcf.gz", ["--dbsnp", "d.fifo"]), "d.fifo",
                                  "dbsnp.vcf.gz")
    shard, shard_writer = run_fed(["-t", "2"] + shard_args("p1") + gt("sd_p1.gt.vcf.gz", ["--dbsnp", "d.fifo"]),
                                  "d.fifo", "dbsnp.vcf.gz")
    if shard.returncode == -1 or (shard.returncode, shard_writer) != (plain.returncode, plain_writer):
        failures.append("--dbsnp from a FIFO: rc %d and writer %d with --shard, rc %d and writer %d without:\n%s" % (
            shard.returncode, shard_writer, plain.returncode, plain_writer, shard.stderr[-500:]))


def check_every_pair():
    """Every pair of parts that can be compared is: Dedup parts made without
    -r (no digest of the bases), with ref.fa and with a copy that differs in
    one base, and Genotyper parts made with -q read from a FIFO, from table
    1 and from table 2, are refused in every order, naming the two parts
    that differ; so are parts made with two tables, one of them read from a
    FIFO, whose other tables differ. One part without a digest beside parts
    of ref.fa, a streamed table beside two parts of table 1, and a part of
    a table and a streamed one beside a part of both tables as files, merge
    in every order to one output."""
    import itertools
    if not os.path.exists(os.path.join(WORK, "refB.fa.fai")):
        with open(os.path.join(WORK, "ref.fa")) as f:
            lines = f.readlines()
        lines[1] = ("A" if lines[1][0] != "A" else "C") + lines[1][1:]
        with open(os.path.join(WORK, "refB.fa"), "w") as f:
            f.writelines(lines)
        subprocess.run(["samtools", "faidx", os.path.join(WORK, "refB.fa")], check=True)
    dedup = lambda p, ref, tag: (["-r", ref] if ref else []) + ["-i", "T.bam"] + shard_args(p) + [
        "--algo", "Dedup", "--score_info", "score.gz", "--metrics", "%s_%s.dm.txt" % (tag, p),
        "%s_%s.dd.bam" % (tag, p)]
    for p, ref, tag in (("p1", None, "none"), ("p2", "ref.fa", "x"), ("p3", "refB.fa", "y"), ("p3", "ref.fa", "x")):
        run(["-t", "2"] + dedup(p, ref, tag))
    if not os.path.exists(os.path.join(WORK, "whole.qc.part")):
        run(["-r", "ref.fa", "-i", "T.bam", "--algo", "QualCal", "whole.qc.part"])
    if not os.path.exists(os.path.join(WORK, "whole_n.qc.part")):
        run(["-r", "ref.fa", "-i", "N.bam", "--algo", "QualCal", "whole_n.qc.part"])
    gt = lambda p, table, tag: ["-t", "2", "-q", table] + shard_args(p) + [
        "-r", "ref.fa", "-i", "T.bam", "--algo", "Genotyper", "%s_%s.gt.vcf.gz" % (tag, p)]
    r, writer = run_fed(gt("p1", "pair.fifo", "stream"), "pair.fifo", "whole.qc.part")
    if r.returncode != 0 or writer != 0:
        failures.append("pairs: -q from a FIFO: rc %d, writer %d:\n%s" % (r.returncode, writer, r.stderr[-500:]))
        return
    for p, table, tag in (("p2", "whole.qc.part", "t1"), ("p3", "whole.qc.part", "t1"),
                          ("p3", "whole_n.qc.part", "t2")):
        run(gt(p, table, tag))
    # Two tables, one of them streamed (the normal's): the tumour's tables
    # are compared, only the stream goes unchecked.
    if not os.path.exists(os.path.join(WORK, "c2.qc.part")):
        run(["-r", "ref.fa", "-i", "T.bam", "--interval", "c2", "--algo", "QualCal", "c2.qc.part"])
    tn = lambda p, table, second, tag: ["-t", "2", "-q", table, "-q", second] + shard_args(p) + [
        "-r", "ref.fa", "-i", "T.bam", "-i", "N.bam", "--algo", "Genotyper", "%s_%s.gq.vcf.gz" % (tag, p)]
    for p, table, tag in (("p1", "whole.qc.part", "t1s"), ("p2", "c2.qc.part", "t3s")):
        r, writer = run_fed(tn(p, table, "twin.fifo", tag), "twin.fifo", "whole_n.qc.part")
        if r.returncode != 0 or writer != 0:
            failures.append("pairs: -q %s -q from a FIFO: rc %d, writer %d:\n%s" % (table, r.returncode, writer,
                                                                                   r.stderr[-500:]))
            return
    run(tn("p3", "whole.qc.part", "whole_n.qc.part", "t1t2"))
    cases = (("Dedup", "dm.txt", ["none_p1", "x_p2", "y_p3"], ["x_p2", "y_p3"]),
             ("Dedup", "dm.txt", ["none_p1", "x_p2", "x_p3"], None),
             ("Genotyper", "gt.vcf.gz", ["stream_p1", "t1_p2", "t2_p3"], ["t1_p2", "t2_p3"]),
             ("Genotyper", "gt.vcf.gz", ["stream_p1", "t1_p2", "t1_p3"], None),
             ("Genotyper", "gq.vcf.gz", ["t1s_p1", "t3s_p2"], ["t1s_p1", "t3s_p2"]),
             ("Genotyper", "gq.vcf.gz", ["t1s_p1", "t1t2_p3"], None))
    for algo, suffix, parts, named in cases:
        outputs = set()
        for order in itertools.permutations(parts):
            out = "m_pairs_%s.%s" % ("_".join(order), suffix)
            r = run(["--algo", algo, "--merge", out] + ["%s.%s" % (p, suffix) for p in order], ok=False)
            label = "pairs %s %s" % (algo, " ".join(order))
            if named is None:
                if r.returncode != 0:
                    failures.append("%s: rc %d, a healthy merge refused:\n%s" % (label, r.returncode, r.stderr[-500:]))
                    continue
                outputs.add(body(out) if suffix.endswith("vcf.gz") else text(out))
            elif r.returncode != 1 or not all("%s.%s" % (n, suffix) in r.stderr for n in named) or os.path.exists(
                    os.path.join(WORK, out)):
                failures.append("%s: rc %d, not refused naming %s:\n%s" % (label, r.returncode, " and ".join(named),
                                                                            r.stderr[-500:]))
        if named is None and len(outputs) > 1:
            failures.append("pairs %s %s: the orders merge to different outputs" % (algo, " ".join(parts)))


def shard_args(part):
    args = []
    for r in SHARDS[part]:
        args += ["--shard", r]
    return args


TN = ["-r", "ref.fa", "-i", "T.bam", "-i", "N.bam"]
TNS = ["-r", "ref.fa", "-i", "TS.bam", "-i", "N.bam"]
NAMES = ["--tumor_sample", "T", "--normal_sample", "N"]
# algo: (the arguments of a part's run, its merges as (merge options, the
# suffix of the part files they join), the arguments of one whole run or
# None)
ALGOS = {
    "Genotyper": (lambda p: ["-r", "ref.fa", "-i", "T.bam", "--algo", "Genotyper", p + ".gt.vcf.gz"],
                  [([], "gt.vcf.gz")],
                  ["-r", "ref.fa", "-i", "T.bam", "--algo", "Genotyper", "whole.gt.vcf.gz"]),
    # Text parts: a part cut at a line's end shows only by its end line.
    "Genotyper-text": (lambda p: ["-r", "ref.fa", "-i", "T.bam", "--algo", "Genotyper", p + ".gtt.vcf"],
                       [([], "gtt.vcf")],
                       ["-r", "ref.fa", "-i", "T.bam", "--algo", "Genotyper", "whole.gtt.vcf"]),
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
    "Mutaris": (lambda p: TNS + ["--algo", "Mutaris"] + NAMES + [
        "--sv_data_tmp_output", p + ".data.vcf.gz", "--sv_mate_tmp_output", p + ".mate.vcf.gz",
        "--sv_bam_tmp_output", p + ".ev.bam", p + ".mu.vcf.gz"],
                [([], "mu.vcf.gz"), (["--merge_sv_data"], "data.vcf.gz"), (["--merge_sv_mate"], "mate.vcf.gz")],
                # The small variants before the SV step (--pre_output) and
                # the evidence files kept.
                TNS + ["--algo", "Mutaris"] + NAMES + [
                    "--sv_data_tmp_output", "whole.data.vcf.gz", "--sv_mate_tmp_output", "whole.mate.vcf.gz",
                    "--sv_bam_tmp_output", "whole.ev.bam", "--pre_output", "whole.mu.vcf.gz", "whole.final.vcf.gz"]),
    # Its evidence parts are joined by Mutaris's merges (MERGED_BY).
    "TNsv": (lambda p: TNS + ["--algo", "TNsv"] + NAMES + [p + ".tnsv"],
             [(["--merge_sv_data"], "tnsv.data.vcf.gz"), (["--merge_sv_mate"], "tnsv.mat.vcf.gz")],
             TNS + ["--algo", "TNsv"] + NAMES + ["whole.tnsv"]),
    "QualCal": (lambda p: ["-r", "ref.fa", "-i", "T.bam", "--algo", "QualCal", p + ".qc.part"],
                [([], "qc.part")], ["-r", "ref.fa", "-i", "T.bam", "--algo", "QualCal", "whole.qc.part"]),
    "Dedup": (lambda p: ["-i", "T.bam", "--algo", "Dedup", "--score_info", "score.gz", "--metrics",
                         p + ".dm.txt", p + ".dd.bam"],
              [([], "dm.txt")], None),
}


# The part faults of each algo: (driver words, algo words) for a part of
# another sample, for a part made with other options; the merge suffixes
# whose records have positions (a part with an edited stamp is refused by
# them); and pairs of suffixes that are other kinds of one algo's output.
def swap_args(args, old, new):
    return [new if a == old else a for a in args]


# Parts of one run typed another way: algo -> (what every part of the
# baseline adds to a part's words, or None to take p1..p3 as they are; the
# other spellings of shard p3, each a change of a baseline part's words).
# Each merge of the baseline's p1 and p2 with a spelling's p3 must write
# what the baseline's merge writes.
def add_words(extra):
    return lambda a: with_options(a, extra)


def order_names(args):
    i = args.index("--tumor_sample")
    return args[:i] + ["--normal_sample", "N", "--tumor_sample", "T"] + args[i + 4:]


def swap_inputs(args):
    i = args.index("T.bam")
    assert args[i + 1:i + 3] == ["-i", "N.bam"]
    return args[:i] + ["N.bam", "-i", "T.bam"] + args[i + 3:]


SPELLINGS = {
    "Genotyper": (add_words(["--dbsnp", "dbsnp.vcf.gz"]),
                  [lambda a: swap_args(with_options(a, ["--call_conf", "30.0", "--emit_conf", "3e1", "--emit_mode",
                                                        "VARIANT"]), "dbsnp.vcf.gz", "./dbsnp.vcf.gz"),
                   lambda a: swap_args(swap_args(a, "dbsnp.vcf.gz", os.path.join(WORK, "linked", "dbsnp.vcf.gz")),
                                       "T.bam", os.path.join(WORK, "stage2", "T.bam")),
                   lambda a: swap_args(a, "dbsnp.vcf.gz", "stage2/dbsnp.vcf.gz")]),
    "Vorodazivu": (None, [add_words(["--call_conf", "30.0", "--emit_mode", "variant"]),
                          add_words(["--phasing", "0", "--phmm_chunk_size", "3"])]),
    # Defaults stated through rows that set their value by a callback, and
    # a batch size, which changes no record.
    "Vorodazivu-gvcf": (None, [lambda a: swap_args(a, "gvcf", "GVCF"),
                               add_words(["--phasing", "1", "--gq_bands", "1-60,60-99/10,99", "--fg_extend_softclip",
                                          "1", "--phmm_chunk_size", "3"])]),
    # It reads no BAM: the driver's read settings change none of its records.
    "DEREdudid": (None, [lambda a: swap_args(with_options(a, ["--call_conf", "30"]), "T.g.vcf.gz",
                                             "stage2/T.g.vcf.gz"),
                         lambda a: ["--read_filter", "MapQualFilter,min_map_qual=30", "--skip_no_coor"] + a]),
    "VUvizedaduve": (None, [order_names, add_words(["--min_map_qual", "20", "--min_normal_lod", "2.2"])]),
    # Panels in another order, the -i inputs in another order (no warning
    # either), float defaults as help shows them.
    "TNsnv": (add_words(["--pon", "dbsnp.vcf.gz", "--pon", "pon2.vcf.gz"]),
              [order_names, add_words(["--max_alt_mapq", "20", "--min_normal_lod", "2.2", "--power_allele_frac", "0.3"]),
               lambda a: swap_args(swap_args(swap_args(a, "dbsnp.vcf.gz", "@1"), "pon2.vcf.gz", "dbsnp.vcf.gz"), "@1",
                                   "pon2.vcf.gz"),
               swap_inputs,
               # A panel given twice: a set.
               add_words(["--pon", "./dbsnp.vcf.gz"])]),
    # A --shard run never maps: the mapping command of each machine's own.
    # --min_map_qual given also sets the SV evidence threshold: stated at
    # its default, with the threshold in effect.
    "Mutaris": (None, [order_names, add_words(["--min_map_qual", "20", "--min_maq_sv", "6", "--min_normal_lod", "2.2",
                                               "--sv_map_cmd", "bwa mem -t 8", "--phmm_chunk_size", "3"])]),
    # Known sites given twice, the second time through a linked folder's copy: a set.
    "QualCal": (add_words(["-k", "dbsnp.vcf.gz"]),
                [lambda a: swap_args(a, "dbsnp.vcf.gz", os.path.join(WORK, "stage1", "dbsnp.vcf.gz")),
                 add_words(["--cycle_val_max", "500"]),
                 add_words(["-k", os.path.join(WORK, "linked", "dbsnp.vcf.gz")])]),
    "Dedup": (None, [lambda a: swap_args(a, "score.gz", "./stage2/score.gz"),
                     add_words(["--bam_compression", "6", "--output_format", "BAM"]),
                     add_words(["--bam_compression", "1"]),
                     add_words(["--score_info", "score.gz"])]),
}


SWAPPED_NAMES = ["--tumor_sample", "N", "--normal_sample", "T"]
FAULTS = {
    "Genotyper": (lambda a: swap_args(a, "T.bam", "N.bam"), ([], ["--call_conf", "50", "--emit_conf", "50"])),
    "Genotyper-text": (lambda a: swap_args(a, "T.bam", "N.bam"), ([], ["--call_conf", "50", "--emit_conf", "50"])),
    "Vorodazivu-gvcf": (lambda a: swap_args(a, "T.bam", "N.bam"), ([], ["--min_map_qual", "30"])),
    "Vorodazivu": (lambda a: swap_args(a, "T.bam", "N.bam"), ([], ["--min_map_qual", "30"])),
    "DEREdudid": (lambda a: swap_args(a, "T.g.vcf.gz", "N.g.vcf.gz"), ([], ["--call_conf", "50"])),
    "VUvizedaduve": (lambda a: swap_names(a), ([], ["--min_base_qual", "20"])),
    "TNsnv": (lambda a: swap_names(a), ([], ["--min_base_qual", "20"])),
    "Mutaris": (lambda a: swap_names(a), ([], ["--min_base_qual", "20"])),
    "TNsv": (lambda a: swap_names(a), ([], ["--min_maq_sv", "20"])),
    "QualCal": (lambda a: swap_args(a, "T.bam", "N.bam"), (["--skip_no_coor"], [])),
    "Dedup": (lambda a: swap_args(swap_args(a, "T.bam", "N.bam"), "score.gz", "scoreN.gz"),
              ([], ["--optical_dup_pix_dist", "50"])),
}
# Suffixes whose records carry no position: the counts of QualCal and Dedup.
COUNTS = ("qc.part", "dm.txt")
OTHER_KIND = {"Vorodazivu": ("vo.vcf.gz", "g.vcf.gz", "Vorodazivu-gvcf"), "TNsnv": ("cs.txt", "wig", None),
              "Mutaris": ("data.vcf.gz", "mate.vcf.gz", None), "TNsv": ("tnsv.data.vcf.gz", "tnsv.mat.vcf.gz", None)}
# The algo whose merge modes join another algo's parts.
MERGED_BY = {"TNsv": "Mutaris"}


def merger(algo):
    return MERGED_BY.get(algo, algo.split("-")[0])


def swap_names(args):
    i = args.index("--tumor_sample")
    return args[:i] + SWAPPED_NAMES + args[i + 4:]


def with_options(args, extra):
    # Algo words go before the output, the last word.
    return args[:-1] + extra + args[-1:]


def fault_parts(algo):
    """Runs the parts of the faults: ps (another sample, shard p3), po
    (other options, shard p3), pi (shard p2 within a narrower --interval)."""
    part_run = ALGOS[algo][0]
    other_sample, (driver_words, algo_words) = FAULTS[algo]
    run(["-t", "2"] + shard_args("p3") + other_sample(part_run("ps")))
    run(["-t", "2"] + driver_words + shard_args("p3") + with_options(part_run("po"), algo_words))
    run(["-t", "2", "--interval", "c1:40001-60000,c2"] + shard_args("p2") + part_run("pi"))
    if algo == "Genotyper":
        run(["-t", "2"] + shard_args("p3") + swap_args(part_run("pm"), "T.bam", "T.md.bam"))


def check_spellings(algo):
    """Merges the baseline's p1 and p2 with p3 typed each other way."""
    if algo not in SPELLINGS:  # TNsv's evidence merges take the options Mutaris's spellings cover
        return
    part_run, merges, _ = ALGOS[algo]
    baseline, spellings = SPELLINGS[algo]
    base = (lambda p: baseline(part_run(p))) if baseline else part_run
    names = {p: ("b" + p if baseline else p) for p in ("p1", "p2", "p3")}
    if baseline:
        for p in ("p1", "p2", "p3"):
            run(["-t", "2"] + shard_args(p) + base(names[p]))
    for i, spelling in enumerate(spellings):
        run(["-t", "2"] + shard_args("p3") + spelling(base("a%d" % i)))
    for opts, suffix in merges:
        out = lambda case: "m_%s_%s.%s" % (algo, case, suffix)
        r = merge(algo, opts, out("spelled_base"), [names["p1"], names["p2"], names["p3"]], suffix)
        if r.returncode != 0:
            failures.append("%s %s: baseline merge failed: %s" % (algo, suffix, r.stderr[-500:]))
            continue
        for i in range(len(spellings)):
            r = merge(algo, opts, out("spelled%d" % i), [names["p1"], names["p2"], "a%d" % i], suffix)
            if r.returncode != 0 or text(out("spelled%d" % i)) != text(out("spelled_base")):
                failures.append("%s %s: p3 typed another way (%s) %s:\n%s" % (
                    algo, suffix, " ".join(spellings[i](base("a%d" % i))), "refused" if r.returncode else
                    "merged to other records", r.stderr[-500:]))
            elif "different -i inputs" in r.stderr:
                failures.append("%s %s: p3 typed another way (%s) warns of other inputs:\n%s" % (
                    algo, suffix, " ".join(spellings[i](base("a%d" % i))), r.stderr[-500:]))


# Settings an algo settles from others once its options are read (whether
# an option was given, a mode, another option): algo -> (what every part
# adds, [(what p3 adds, None when the setting is stated at its value in
# effect and the parts merge to what the baseline merges to, else the
# refusal's words naming the setting with both values)]).
SETTLED = [
    ("Mutaris", [], [
        (["--min_maq_sv", "6", "--min_map_qual", "20", "--min_base_qual", "10", "--fg_min_base_qual", "15",
          "--sv_mask_ext", "1000"], None),
        # --min_map_qual given, at its default too, raises the SV evidence
        # threshold; --min_base_qual given sets the assembly's too.
        (["--min_map_qual", "20"], "--min_maq_sv is 6 in {a}, 20 in {b}"),
        (["--min_maq_sv", "0"], "--min_maq_sv is 6 in {a}, 0 in {b}"),
        (["--min_base_qual", "10"], "--fg_min_base_qual is 15 in {a}, 10 in {b}")]),
    # The synthetic mode's presets, stated or changed.
    ("Mutaris", ["--syn_mode"], [
        (["--pcr_indel_model", "none", "--max_error_per_read", "3", "--assemble_mode", "4", "--min_map_qual", "6"],
         None),
        (["--pcr_indel_model", "conservative"], "--pcr_indel_model is none in {a}, conservative in {b}")]),
    # A GVCF calls every site, whatever the confidence levels.
    ("Vorodazivu-gvcf", [], [(["--call_conf", "10", "--emit_conf", "0"], None)]),
    # Read-ahead 0 is 600, read-behind 0 twice the read-ahead.
    ("Dedup", [], [(["--readahead", "600", "--readbehind", "1200"], None),
                   (["--readbehind", "1300"], "--readbehind is 1200 in {a}, 1300 in {b}")]),
]


def check_settled(algo):
    part_run, merges, _ = ALGOS[algo]
    for n, (label, every, rows) in enumerate(SETTLED):
        if label != algo:
            continue
        base = lambda p: with_options(part_run(p), every)
        names = {p: ("s%d%s" % (n, p) if every else p) for p in ("p1", "p2", "p3")}
        if every:
            for p in ("p1", "p2", "p3"):
                run(["-t", "2"] + shard_args(p) + base(names[p]))
        for i, (words, _) in enumerate(rows):
            run(["-t", "2"] + shard_args("p3") + with_options(base("s%dv%d" % (n, i)), words))
        for opts, suffix in merges:
            f = lambda p: "%s.%s" % (p, suffix)
            out = lambda case: "m_%s_settled%d_%s.%s" % (algo, n, case, suffix)
            r = merge(algo, opts, out("base"), [names["p1"], names["p2"], names["p3"]], suffix)
            if r.returncode != 0:
                failures.append("%s %s settled: baseline merge failed: %s" % (algo, suffix, r.stderr[-500:]))
                continue
            for i, (words, refusal) in enumerate(rows):
                case = "v%d" % i
                if os.path.exists(os.path.join(WORK, out(case))):
                    os.remove(os.path.join(WORK, out(case)))
                r = merge(algo, opts, out(case), [names["p1"], names["p2"], "s%dv%d" % (n, i)], suffix)
                said = " ".join(every + words)
                if refusal is None:
                    if r.returncode != 0 or text(out(case)) != text(out("base")):
                        failures.append("%s %s: p3 with %s (the settings in effect) %s:\n%s" % (
                            algo, suffix, said, "refused" if r.returncode else "merged to other records",
                            r.stderr[-500:]))
                    continue
                named = refusal.format(a=f(names["p1"]), b=f("s%dv%d" % (n, i)))
                if r.returncode <= 0 or named not in r.stderr or os.path.exists(os.path.join(WORK, out(case))):
                    failures.append("%s %s: p3 with %s: rc %d, not refused saying \"%s\":\n%s" % (
                        algo, suffix, said, r.returncode, named, r.stderr[-500:]))


def edit_stamp(src, dst):
    """Copies part src to dst with c2 dropped from its stamp's regions (its
    c2 records stay), reindexing a block-gzip VCF."""
    # A mate line belongs to its own read's contig, not to CHROM (its mate's).
    on_c2 = (lambda l: ";aprrname=c2;" in l) if ".mat" in src else (
        lambda l: l.startswith("c2\t") or l.startswith("fixedStep chrom=c2 "))
    # A part without records on c2 (evidence of a sample with no events
    # there) loses nothing by the edit: no case.
    return rewrite_stamp(src, dst, ",1/c2:1-30000", "", lambda lines: any(on_c2(l) for l in lines))


def rewrite_stamp(src, dst, old, new, keep=lambda lines: True):
    """Copies part src to dst with `old` replaced by `new` in its part line,
    reindexing a block-gzip VCF; False (nothing written) when the line does
    not hold `old` or `keep` (of the part's lines) says no."""
    gz = src.endswith(".gz")
    with (gzip.open if gz else open)(os.path.join(WORK, src), "rt") as f:
        lines = f.readlines()
    edited = 0
    for i, line in enumerate(lines):
        if line.startswith("##korvantaPart=") and old in line:
            lines[i] = line.replace(old, new)
            edited += 1
    if edited != 1 or not keep(lines):
        return False
    plain = os.path.join(WORK, dst[:-3] if gz else dst)
    with open(plain, "w") as f:
        f.writelines(lines)
    if gz:
        subprocess.run(["bgzip", "-f", plain], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", os.path.join(WORK, dst)], check=True)
    return True


def check_faults(algo):
    fault_parts(algo)
    part_run, merges, _ = ALGOS[algo]
    for opts, suffix in merges:
        label = "%s %s" % (algo, suffix)
        out = lambda case: "m_%s_%s.%s" % (algo, case, suffix)
        f = lambda p: "%s.%s" % (p, suffix)
        # An output left by an earlier run of this test in WORK is no answer.
        for case in ("stdin", "fifo", "other_sample", "other_options", "narrower_interval", "edited", "other_input",
                     "misplaced"):
            if os.path.exists(os.path.join(WORK, out(case))):
                os.remove(os.path.join(WORK, out(case)))

        def refused(case, r, named):
            if r.returncode <= 0 or not all(n in r.stderr for n in named) or os.path.exists(
                    os.path.join(WORK, out(case))):
                failures.append("%s %s: rc %d, not refused naming %s:\n%s" % (
                    label, case, r.returncode, " and ".join(named), r.stderr[-500:]))

        # A stream: /dev/stdin fed by a pipe of p2.
        r = run(["--algo", merger(algo), "--merge"] + opts + [out("stdin"), f("p1"), "/dev/stdin", f("p3")],
                ok=False, feed=f("p2"))
        refused("stdin", r, ["/dev/stdin"])
        # A FIFO whose writer never comes.
        fifo = os.path.join(WORK, "fifo_%s.%s" % (algo, suffix))
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        r = merge(algo, opts, out("fifo"), ["p1", "fifo_" + algo], suffix)
        refused("fifo", r, [fifo.rsplit("/", 1)[1]])
        # The option that differs, named with its value in p1.
        changed = (FAULTS[algo][1][0] or FAULTS[algo][1][1])[0] + " is "
        for case, parts in (("other sample", ["p1", "p2", "ps"]), ("other options", ["p1", "p2", "po"]),
                            ("narrower interval", ["p1", "pi", "p3"])):
            name = case.replace(" ", "_")
            r = merge(algo, opts, out(name), parts, suffix)
            refused(name, r, [f("p1"), f("pi") if case == "narrower interval" else f(parts[-1])] +
                    ([changed] if case == "other options" else []))
        if algo == "Genotyper":
            # The same sample from the BAM after duplicate marking: the stamps
            # cannot tell it from a shard given its own reads, so the merge
            # runs and warns naming both parts.
            r = merge(algo, opts, out("other_input"), ["p1", "p2", "pm"], suffix)
            if r.returncode != 0 or not any(f("p1") in l and f("pm") in l and "different -i inputs" in l
                                            for l in r.stderr.splitlines()):
                failures.append("%s other input: rc %d, no warning naming %s and %s:\n%s" % (
                    label, r.returncode, f("p1"), f("pm"), r.stderr[-500:]))
        if suffix not in COUNTS and edit_stamp(f("p2"), f("pe")):
            r = merge(algo, opts, out("edited"), ["p1", "pe", "p3"], suffix)
            refused("edited", r, [f("pe")])
        # c1 placed at index 99 in p1's line: refused naming it, wherever it
        # is named, never merged after c3.
        if suffix not in COUNTS and rewrite_stamp(f("p1"), f("p99"), " regions=0/c1:", " regions=99/c1:"):
            for order in (["p99", "p2", "p3"], ["p2", "p99", "p3"], ["p2", "p3", "p99"]):
                r = merge(algo, opts, out("misplaced"), order, suffix)
                refused("misplaced", r, [f("p99")])
    if algo in OTHER_KIND:
        a, b, other_algo = OTHER_KIND[algo]
        if other_algo:
            for p in ("p2",):
                run(["-t", "2"] + shard_args(p) + ALGOS[other_algo][0](p))
        opts = [o for o, s in merges if s == a][0]
        if os.path.exists(os.path.join(WORK, "m_%s_kind.%s" % (algo, a))):
            os.remove(os.path.join(WORK, "m_%s_kind.%s" % (algo, a)))
        r = run(["--algo", merger(algo), "--merge"] + opts + ["m_%s_kind.%s" % (algo, a), "p1." + a,
                                                                   "p2." + b], ok=False)
        if r.returncode <= 0 or "p1." + a not in r.stderr or "p2." + b not in r.stderr or os.path.exists(
                os.path.join(WORK, "m_%s_kind.%s" % (algo, a))):
            failures.append("%s other kind (%s with %s): rc %d, not refused naming both:\n%s" % (
                algo, a, b, r.returncode, r.stderr[-500:]))


# The suffixes of the callers' small-variant parts.
PARTIAL_VCF = {"gt.vcf.gz", "gtt.vcf", "g.vcf.gz", "vo.vcf.gz", "dd.vcf.gz", "vu.vcf.gz", "tn.vcf.gz", "mu.vcf.gz"}


def bcftools_reads(path):
    """True when bcftools reads the file as a VCF whose records are on
    contigs (no '#FGQB' block line taken for a record)."""
    r = subprocess.run(["bcftools", "view", "-H", path], cwd=WORK, capture_output=True, text=True)
    return r.returncode == 0 and not any(l.startswith("#FGQB") for l in r.stdout.splitlines())


def merge(algo, opts, out, parts, suffix):
    name = merger(algo)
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
            failures.append("%s: the merged output carries a part's stamp or end line" % label)
        if whole and body(out("order")) != body("whole." + suffix):
            failures.append("%s: the in-order merge differs from one run" % label)
        if suffix in PARTIAL_VCF:
            if bcftools_reads("p1." + suffix):
                failures.append("%s: bcftools reads the part p1.%s as a VCF" % (label, suffix))
            if not bcftools_reads(out("order")):
                failures.append("%s: bcftools refuses the merged output" % label)
        check_left_out_output(algo, opts, suffix, label, out, expected)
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
        check_by_bytes(algo, opts, suffix, label, out, expected)
        check_cut(algo, opts, suffix, label, out)
        gap_order = merge(algo, opts, out("gap"), ["p1", "p3"], suffix)
        gap_rev = merge(algo, opts, out("gaprev"), ["p3", "p1"], suffix)
        if gap_order.returncode != 0 or gap_rev.returncode != 0 or read(out("gap")) != read(out("gaprev")):
            failures.append("%s gap: rc %d/%d or the orders differ:\n%s" % (
                label, gap_order.returncode, gap_rev.returncode, gap_rev.stderr[-500:]))


def check_left_out_output(algo, opts, suffix, label, out, expected):
    """A merge whose output name was left out would take its first part for
    the output: refused naming it, every part kept. An output that exists
    and is no part (an earlier merge's, a file of the user's) is replaced."""
    parts = ["p1", "p2", "p3"]
    before = {p: open(os.path.join(WORK, "%s.%s" % (p, suffix)), "rb").read() for p in parts}
    r = run(["--algo", merger(algo), "--merge"] + opts + ["%s.%s" % (p, suffix) for p in parts], ok=False)
    said = "%s: output p1.%s is itself a partial file of %s (a --shard part); the output name may have been " \
           "left out" % (merger(algo), suffix, algo.split("-")[0])
    kept = all(open(os.path.join(WORK, "%s.%s" % (p, suffix)), "rb").read() == before[p] for p in parts)
    if r.returncode != 1 or said not in r.stderr or not kept:
        failures.append("%s, output name left out: rc %d, parts %s, not refused as %r:\n%s" % (
            label, r.returncode, "kept" if kept else "changed", said, r.stderr[-500:]))
    for case, earlier in (("again", None), ("userfile", b"a file of the user's, no part\n")):
        if earlier is None:
            shutil.copyfile(os.path.join(WORK, out("order")), os.path.join(WORK, out(case)))
        else:
            with open(os.path.join(WORK, out(case)), "wb") as f:
                f.write(earlier)
        r = merge(algo, opts, out(case), parts, suffix)
        if r.returncode != 0 or text(out(case)) != expected:
            failures.append("%s, an existing output that is no part (%s): rc %d, output %s the in-order merge\n%s"
                            % (label, case, r.returncode, "missing or not" if r.returncode else "differs from",
                               r.stderr[-500:]))


def is_head(line):
    """A header line of any part: VCF-shaped, a call-stats table's column
    row, a track line, Dedup's library lines (its end line too)."""
    return line.startswith("#") or line.startswith("track ") or line.startswith("contig\tposition\t")


def record_key(line):
    """(contig, position) of a VCF-shaped or table row; None for a wiggle
    line or a count."""
    fields = line.split("\t")
    return (fields[0], int(fields[1])) if len(fields) > 2 and fields[1].isdigit() else None


def write_like(src, dst, lines):
    """dst: the lines, compressed as src is (block-gzip or plain)."""
    data = "".join(lines).encode()
    with open(os.path.join(WORK, src), "rb") as f:
        if f.read(2) == b"\x1f\x8b":
            data = subprocess.run(["bgzip", "-c"], input=data, capture_output=True, check=True).stdout
    with open(os.path.join(WORK, dst), "wb") as f:
        f.write(data)


# The words a refusal of each damage must hold (any one of them).
OUT_OF_ORDER = ("its records are out of order", "after the block line that ends")
CHECKSUM = ("is damaged: its checksum does not match its bytes",)
HEADER_AMONG = ("holds a header line among its records",)
# All lines shuffled, the stamp and end line too: whichever fault the read
# meets first.
ANY_FAULT = OUT_OF_ORDER + CHECKSUM + HEADER_AMONG + (
    "holds lines after its end line", "is cut short", "before its first fixedStep line", "part line at line")
# Refusals of every merge kind, shown as a table at the end:
# (kind, damage, exit status, the refusal's line naming the part).
ORDER_TABLE = []


def shuffle(rows):
    """The rows in another order (as they are if all are alike)."""
    for seed in range(5, 50):
        moved = rows[:]
        random.Random(seed).shuffle(moved)
        if moved != rows:
            return moved
    return rows


def order_damages(lines):
    """The damaged copies of a text part's lines, each to be refused:
    (case, lines, the words the refusal must hold)."""
    # A caller part's block lines stand among its records.
    records = [i for i, l in enumerate(lines) if not is_head(l) or l.startswith("#FGQB")]
    counts = not any(record_key(lines[i]) or lines[i].startswith("fixedStep") for i in records)
    wiggle = any(l.startswith("fixedStep") for l in lines)
    order_words = CHECKSUM if counts else OUT_OF_ORDER
    body = lambda rows: lines[:records[0]] + rows + lines[records[-1] + 1:]
    cases = []
    if wiggle:
        # A value has no position of its own: two runs swapped.
        runs = []
        for i in records:
            if lines[i].startswith("fixedStep") or not runs:
                runs.append([])
            runs[-1].append(lines[i])
        if len(runs) > 1:
            cases.append(("swapped", body(runs[1] + runs[0] + [l for r in runs[2:] for l in r]), OUT_OF_ORDER))
        cases.append(("shuffled", body(shuffle([lines[i] for i in records])),
                      OUT_OF_ORDER + ("before its first fixedStep line",)))
    elif records and records == list(range(records[0], records[-1] + 1)):
        # Two neighbouring rows swapped: at two positions of one contig
        # where there are such, else of two contigs; any two counts.
        same = lambda ka, kb: ka and kb and ka[0] == kb[0] and ka[1] != kb[1] and not ka[0].startswith("#")
        pairs = [a for a in records[:-1] if lines[a] != lines[a + 1]]
        pairs = [a for a in pairs if same(record_key(lines[a]), record_key(lines[a + 1]))] or pairs
        if pairs:
            swapped = lines[:]
            swapped[pairs[0]], swapped[pairs[0] + 1] = swapped[pairs[0] + 1], swapped[pairs[0]]
            cases.append(("swapped", swapped, order_words))
        shuffled = shuffle([lines[i] for i in records])
        if shuffled != [lines[i] for i in records]:
            cases.append(("shuffled", body(shuffled), order_words))
    cases.append(("all lines shuffled", shuffle(lines), ANY_FAULT))
    # A header line (not the stamp, nor the #CHROM line a record must
    # follow) moved after the first row.
    heads = [i for i, l in enumerate(lines) if is_head(l) and not l.startswith("##korvantaPart")
             and not l.startswith("#CHROM") and i not in records]
    if records and heads and heads[0] < records[0]:
        moved = lines[:]
        line = moved.pop(heads[0])
        moved.insert(records[0], line)
        cases.append(("header among rows", moved, CHECKSUM if counts else HEADER_AMONG))
    # The rows of the part's contigs in reverse order.
    groups, contig = [], None
    for i in records:
        key = record_key(lines[i])
        name = key[0] if key else (lines[i].split("chrom=")[1].split()[0] if lines[i].startswith("fixedStep") else contig)
        if lines[i].startswith("#FGQB"):
            name = lines[i].split("\t")[4]
        if name is None:
            continue
        if name != contig:
            groups.append([])
            contig = name
        groups[-1].append(lines[i])
    if len(groups) > 1 and records == list(range(records[0], records[-1] + 1)):
        cases.append(("contigs reversed", body([l for g in reversed(groups) for l in g]), OUT_OF_ORDER))
    return cases


def binary_damages(data):
    """A binary part's damaged copies: 8-byte cells between its stamp line
    and its last 16 bytes swapped or shuffled, compressed again with gzip,
    cut inside its stamp line."""
    first = data.index(b"\n") + 1
    first += (8 - first % 8) % 8
    cells = [data[i:i + 8] for i in range(first, len(data) - 16 - 7, 8)]
    rest = data[first + 8 * len(cells):]
    swapped = cells[:]
    a = next(i for i in range(len(cells) // 2, len(cells) - 1) if cells[i] != cells[i + 1])
    swapped[a], swapped[a + 1] = swapped[a + 1], swapped[a]
    shuffled = shuffle(cells)
    return [("swapped", data[:first] + b"".join(swapped) + rest, CHECKSUM),
            ("shuffled", data[:first] + b"".join(shuffled) + rest, CHECKSUM),
            ("gzip", gzip.compress(data), ("is gzip-compressed",)),
            ("cut in header", data[:40], ("is cut short inside its part line",))]


def check_order(algo):
    """Each merge kind refuses a part with two neighbouring rows swapped,
    its rows shuffled, a header line among its rows, one compressed again
    with plain gzip, and one cut inside its header, naming the part and
    saying what is wrong; the look-alikes a run can write (a row repeated
    at its position, a part without rows) merge. The healthy merge of the
    same parts equals one run (check)."""
    _, merges, _ = ALGOS[algo]
    for opts, suffix in merges:
        label = "%s %s" % (algo, suffix)
        f = lambda p: "%s.%s" % (p, suffix)
        out = lambda case: "m_%s_order_%s.%s" % (algo, case.replace(" ", "_"), suffix)
        with open(os.path.join(WORK, f("p2")), "rb") as src:
            data = src.read()
        if suffix in BINARY:
            damages = binary_damages(data)
        else:
            lines = text(f("p2")).splitlines(True)
            plain = "".join(lines).encode()
            stamp = next(i for i, l in enumerate(lines) if l.startswith("##korvantaPart"))
            damages = order_damages(lines)
            damages.append(("gzip", gzip.compress(plain), ("is gzip-compressed but not block-gzip (BGZF)",)))
            # Cut inside the header: before the stamp line, or inside it
            # where it comes first; and after it, which leaves a stamped
            # part without its end.
            if stamp:
                damages.append(("cut in header", lines[:stamp],
                                ("is cut short inside its header: it ends before its part line",)))
            else:
                damages.append(("cut in header", [lines[0][:40]], ("is cut short inside its part line",)))
            damages.append(("cut after stamp", lines[:stamp + 1], ("is cut short",)))
        for case, damaged, words in damages:
            part = "po" + case.replace(" ", "_")
            if isinstance(damaged, bytes):
                with open(os.path.join(WORK, f(part)), "wb") as dst:
                    dst.write(damaged)
            else:
                write_like(f("p2"), f(part), damaged)
            if os.path.exists(os.path.join(WORK, out(case))):
                os.remove(os.path.join(WORK, out(case)))
            r = merge(algo, opts, out(case), ["p1", part, "p3"], suffix)
            said = next((l for l in r.stderr.splitlines() if f(part) in l), "")
            ORDER_TABLE.append((label, case, r.returncode, said))
            if r.returncode <= 0 or not said or not any(w in said for w in words) or os.path.exists(
                    os.path.join(WORK, out(case))):
                failures.append("%s order %s: rc %d, not refused naming %s saying one of %s:\n%s" % (
                    label, case, r.returncode, f(part), words, r.stderr[-500:]))
        if suffix in BINARY or suffix in COUNTS:
            continue
        # A row repeated at its own position merges, the row twice.
        records = [i for i, l in enumerate(lines) if not is_head(l) and record_key(l)]
        # The merges check() made of p1, p2 and p3, and of p1 and p3.
        expected = text("m_%s_order.%s" % (algo, suffix)).splitlines(True)
        gap = text("m_%s_gap.%s" % (algo, suffix))
        if records:
            twice = lines[:records[0] + 1] + lines[records[0]:]
            write_like(f("p2"), f("potwice"), twice)
            r = merge(algo, opts, out("twice"), ["p1", "potwice", "p3"], suffix)
            if r.returncode != 0 or sorted(text(out("twice")).splitlines(True)) != sorted(
                    expected + [lines[records[0]]]):
                failures.append("%s order: a row repeated at its position: rc %d or not merged with it:\n%s" % (
                    label, r.returncode, r.stderr[-500:]))
        # A part without rows merges as the parts around it.
        write_like(f("p2"), f("ponone"), [l for l in lines if is_head(l) and not l.startswith("#FGQB")])
        r = merge(algo, opts, out("none"), ["p1", "ponone", "p3"], suffix)
        if r.returncode != 0 or text(out("none")) != gap:
            failures.append("%s order: a part without rows: rc %d or not merged as the parts around it:\n%s" % (
                label, r.returncode, r.stderr[-500:]))


def check_sv_parts():
    """The first shard's mate parts hold lines at places off that shard (the
    case the merges above must take), and TNsv's parts are not joined with
    Mutaris's."""
    for suffix in ("mate.vcf.gz", "tnsv.mat.vcf.gz"):
        if not os.path.exists(os.path.join(WORK, "p1." + suffix)):
            continue
        off = [l for l in body("p1." + suffix).splitlines()
               if l.split("\t")[0] != "c1" or int(l.split("\t")[1]) > 30000]
        if not off:
            failures.append("p1.%s holds no mate line off its shard c1:1-30000" % suffix)
    parts = ["p1.tnsv.mat.vcf.gz", "p2.mate.vcf.gz", "p3.tnsv.mat.vcf.gz"]
    if not all(os.path.exists(os.path.join(WORK, p)) for p in parts):
        return
    out = "m_mixed.mate.vcf.gz"
    if os.path.exists(os.path.join(WORK, out)):
        os.remove(os.path.join(WORK, out))
    r = run(["--algo", "Mutaris", "--merge_sv_mate", out] + parts, ok=False)
    if r.returncode != 1 or "written by TNsv and Mutaris" not in r.stderr or not all(
            p in r.stderr for p in parts[:2]) or os.path.exists(os.path.join(WORK, out)):
        failures.append("TNsv with Mutaris mate parts: rc %d, not refused naming both:\n%s" % (
            r.returncode, r.stderr[-500:]))


def check_empty_first_evidence():
    """An evidence merge whose first part holds no records (p1's part with
    its records taken out, its stamp and end line kept, as a shard with no
    evidence is written) joins a header without that part's end line, and
    the records of the others."""
    if not all(os.path.exists(os.path.join(WORK, "p%d.data.vcf.gz" % n)) for n in (1, 2, 3)):
        return
    for suffix, opt in (("data.vcf.gz", "--merge_sv_data"), ("mate.vcf.gz", "--merge_sv_mate")):
        write_like("p1." + suffix, "pe." + suffix, [l for l in text("p1." + suffix).splitlines(True)
                                                     if l.startswith("#")])
        out, rest = "m_empty_first." + suffix, "m_empty_rest." + suffix
        r = run(["--algo", "Mutaris", opt, out, "p3." + suffix, "pe." + suffix, "p2." + suffix], ok=False)
        run(["--algo", "Mutaris", opt, rest, "p2." + suffix, "p3." + suffix])
        if r.returncode != 0 or "##korvantaPartEnd" in text(out) or body(out) != body(rest):
            failures.append("%s with a first part of no records: rc %d, %s:\n%s" % (
                opt, r.returncode, "the end line in the joined header" if r.returncode == 0 and
                "##korvantaPartEnd" in text(out) else "other records", r.stderr[-500:]))


def bgzf_blocks(data):
    """The (offset, uncompressed bytes) of each block-gzip block of data."""
    blocks, at = [], 0
    while at < len(data):
        size = struct.unpack("<H", data[at + 16:at + 18])[0] + 1
        blocks.append((at, zlib.decompress(data[at + 18:at + size - 8], -15)))
        at += size
    return blocks


def cut_points(data):
    """Where a part is cut short: (case, length kept). At a boundary that
    ends a line (a block-gzip block boundary, the last such before the
    end-of-file block; for text, the last line end in the first half), mid
    line (5 bytes short of the end), and in half."""
    cuts = [("mid-line", len(data) - 5), ("half", len(data) // 2)]
    if data[:2] == b"\x1f\x8b":
        text, boundary = b"", None
        for at, piece in bgzf_blocks(data)[:-1]:
            if text.endswith(b"\n"):
                boundary = at
            text += piece
        # Every block ends a line or none before the last: cut before it.
        cuts.append(("boundary", boundary if boundary else len(data) - BGZF_EOF_SIZE))
    else:
        cuts.append(("boundary", data.rfind(b"\n", 0, len(data) // 2) + 1))
    return cuts


# Parts whose records are binary tables (covered by their checksum): no
# line to cut them at.
BINARY = ("qc.part",)


def check_cut(algo, opts, suffix, label, out):
    """p2 cut short at a boundary that ends a line, mid-line and in half,
    and cut at a line's end and compressed again (`zcat p2 | head -n N |
    bgzip`, an end-of-file block of its own, so that only the end line its
    stamp promises shows the cut): refused naming the cut part, no output
    left."""
    f = lambda p: "%s.%s" % (p, suffix)
    with open(os.path.join(WORK, f("p2")), "rb") as src:
        data = src.read()
    cuts = [(case, data[:keep]) for case, keep in cut_points(data)]
    if suffix not in BINARY:
        # The whole header (the stamp in it), then half of what follows.
        lines = [l for l in text(f("p2")).splitlines(True) if not l.startswith("##korvantaPartEnd")]
        start = next((i for i, l in enumerate(lines) if not l.startswith("#")), len(lines))
        head = subprocess.run(["bgzip", "-c"], input="".join(lines[:start + (len(lines) - start) // 2]).encode(),
                              capture_output=True, check=True)
        cuts.append(("recompressed", head.stdout))
    for case, cut in cuts:
        part = "pcut" + case.replace("-", "")
        with open(os.path.join(WORK, f(part)), "wb") as dst:
            dst.write(cut)
        name = "cut_" + case
        if os.path.exists(os.path.join(WORK, out(name))):
            os.remove(os.path.join(WORK, out(name)))
        r = merge(algo, opts, out(name), ["p1", part, "p3"], suffix)
        cut_short = "cut short" in r.stderr or case != "recompressed"
        if r.returncode <= 0 or f(part) not in r.stderr or not cut_short or os.path.exists(
                os.path.join(WORK, out(name))):
            failures.append("%s cut %s (%d bytes of %d): rc %d, not refused naming %s:\n%s" % (
                label, case, len(cut), len(data), r.returncode, f(part), r.stderr[-500:]))


def check_by_bytes(algo, opts, suffix, label, out, expected):
    """Parts read by their bytes, and a merge that copies what it checked."""
    name = merger(algo)
    f = lambda p: "%s.%s" % (p, suffix)
    # /dev/stdin redirected from p2: a regular file, read as p2.
    r = run(["--algo", name, "--merge"] + opts + [out("stdinfile"), f("p1"), "/dev/stdin", f("p3")], ok=False,
            redirect=f("p2"))
    if r.returncode != 0 or text(out("stdinfile")) != expected:
        failures.append("%s stdin from a file: rc %d, output %s the in-order merge\n%s" % (
            label, r.returncode, "missing or not" if r.returncode else "differs from", r.stderr[-500:]))
    if not suffix.endswith(".gz"):
        return
    # p2 renamed without ".gz" (its index renamed with it): block-gzip all the same.
    renamed = "r2." + suffix[:-3]
    shutil.copy(os.path.join(WORK, f("p2")), os.path.join(WORK, renamed))
    if os.path.exists(os.path.join(WORK, f("p2") + ".tbi")):
        shutil.copy(os.path.join(WORK, f("p2") + ".tbi"), os.path.join(WORK, renamed + ".tbi"))
    r = run(["--algo", name, "--merge"] + opts + [out("renamed"), f("p1"), renamed, f("p3")], ok=False)
    if r.returncode != 0 or text(out("renamed")) != expected:
        failures.append("%s renamed part: rc %d, output %s the in-order merge\n%s" % (
            label, r.returncode, "missing or not" if r.returncode else "differs from", r.stderr[-500:]))
    # The copy-by-range merges of the callers' VCF parts; the evidence
    # merges read every line of each part.
    records = [l for l in text(f("p2")).splitlines(True) if not l.startswith("#")]
    if suffix not in PARTIAL_VCF or not records:
        return
    # A block of one in-region record (p2's last, again) added before the
    # end-of-file block, the old index kept: merged in its place or refused
    # naming the part; never exit 0 without it.
    add_block(f("p2"), f("pa"), records[-1])
    r = merge(algo, opts, out("added"), ["p1", "pa", "p3"], suffix)
    if r.returncode == 0:
        have = [l for l in text(out("added")).splitlines(True) if not l.startswith("#")]
        want = [l for l in expected.splitlines(True) if not l.startswith("#")]
        if have.count(records[-1]) != want.count(records[-1]) + 1 or len(have) != len(want) + 1:
            failures.append("%s added block: exit 0 without the added record" % label)
    elif f("pa") not in r.stderr or os.path.exists(os.path.join(WORK, out("added"))):
        failures.append("%s added block: rc %d, not refused naming %s:\n%s" % (
            label, r.returncode, f("pa"), r.stderr[-500:]))
    # Refused naming the part: a block of a record outside its regions (on
    # c3, which p2 does not hold), and a part cut before its end-of-file block.
    add_block(f("p2"), f("px"), "c3" + records[-1][records[-1].index("\t"):])
    with open(os.path.join(WORK, f("p2")), "rb") as src, open(os.path.join(WORK, f("pc")), "wb") as dst:
        dst.write(src.read()[:-BGZF_EOF_SIZE])
    for part, case in (("px", "outside"), ("pc", "cut")):
        if os.path.exists(os.path.join(WORK, out(case))):
            os.remove(os.path.join(WORK, out(case)))
        r = merge(algo, opts, out(case), ["p1", part, "p3"], suffix)
        if r.returncode <= 0 or f(part) not in r.stderr or os.path.exists(os.path.join(WORK, out(case))):
            failures.append("%s %s: rc %d, not refused naming %s:\n%s" % (
                label, case, r.returncode, f(part), r.stderr[-500:]))


def main():
    missing = [t for t in ("samtools", "bgzip", "tabix", "bcftools", "bwa", "wgsim") if not shutil.which(t)]
    if missing:
        # ctest reads this status as a skip (SKIP_RETURN_CODE).
        print("merge_parts_e2e_test: skipped: %s not installed; needed to make the sample and as oracles "
              "(see korv_packages in scripts/setup-env)" % ", ".join(missing))
        sys.exit(77)
    fixture()
    fixture_other_sample()
    fixture_sv()
    fixture_spellings()
    fixture_panels()
    algos = sys.argv[3].split(",") if len(sys.argv) > 3 else list(ALGOS)
    for algo in algos:
        check(algo)
        check_order(algo)
        check_faults(algo)
        check_spellings(algo)
        check_settled(algo)
    check_sv_parts()
    check_empty_first_evidence()
    check_streams()
    check_every_pair()
    for kind, case, rc, said in ORDER_TABLE:
        print("ORDER %-28s %-20s rc %d  %s" % (kind, case, rc, said))
    for f in failures:
        print("FAIL " + f)
    print("%d algos, %d failures" % (len(algos), len(failures)))
    sys.exit(1 if failures else 0)


main()
