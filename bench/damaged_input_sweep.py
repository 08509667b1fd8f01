#!/usr/bin/python3
"""Damaged-input runs of bench/damaged_input_sweep.sh (which builds the
undamaged inputs and documents the options). Two modes:

  damaged_input_sweep.py sweep --driver D --inputs DIR --out DIR --lib identity_lib.sh
                               [--harness H] [--shuffler S] [--families F,...]
                               [--count N] [--seed S] [--jobs J] [--timeout SEC]
  damaged_input_sweep.py damage SRC DST RECIPE     (rewrites one damaged file)
  damaged_input_sweep.py shuffler-inputs DIR        (the shuffler family's inputs)
  damaged_input_sweep.py capture-stream SHUFFLER FRAMES OUT [--group G]

A case is one damaged copy of one input file, run through one command that
reads it, in a folder of its own that holds every input under its usual
name (links to the undamaged files) and the damaged file as a real file.
Every command also runs once on the undamaged inputs; its outputs, less the
lines that carry the date or the command line (identity_lib.sh `body`), are
what a damaged run that exits 0 must write. A case is
  exit0-identical         exit 0, every output equal to the undamaged run's
  clean-error             non-zero exit and the damaged file's name (or
                          path) in standard error
  silent-wrong            exit 0 and an output differs or is missing
  error-without-filename  non-zero exit, the damaged file not named
  crash                   killed by a signal, or a sanitizer report (an exit
                          status of 128 or more without a signal is an exit)
  timeout                 still running after --timeout seconds
  destroyed-path          an output given as a symbolic link or a FIFO is
                          no longer one after the run
  refused-valid           (shuffler) a clean error on an input that is well
                          formed
For the shuffler's inputs, text or framed messages, a changed byte makes a
different input rather than a damaged one: its runs are judged against
what a correct shuffler makes of the damaged input (ORACLES), not against
the undamaged run.
Outputs given as links or FIFOs ("traps"): every fourth case of a command
with a trap output names it through a symbolic link to a file elsewhere,
every fourth after that through a FIFO that the sweep drains; what the run
writes there is compared as any output, and the path must stay what it
was whatever the run's end.
Programs: the driver, the SV caller's harness (sv_call) and the shuffler
(a sender over the damaged input and its receivers on a free loopback
port; or, for a damaged stream, a stand-in sender that replays it to one
receiver, which must name that sender).
Damage RECIPEs (offsets 0-based): "flip:OFF:XOR[,OFF:XOR...]" (each byte at
OFF XORed with XOR, hex), "trunc:LEN", "empty", "junk-bin:SEED:LEN"
(random bytes), "junk-text:SEED:LINES" (random tab-separated lines),
"foreign:NAME" (another input's bytes under this name), "splice:OFF:LEN:HEX"
(LEN bytes at OFF replaced by the HEX bytes). Some kinds follow the first
four rounds with damage aimed at what their readers check (TARGETED). The
same --seed gives the same cases.
"""
import argparse
import collections
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import select
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

CLASSES = ["exit0-identical", "clean-error", "silent-wrong", "error-without-filename", "crash", "timeout",
           "destroyed-path", "refused-valid"]
FAILING = {"silent-wrong", "error-without-filename", "crash", "timeout", "destroyed-path", "refused-valid"}

# Inputs by family and local name; every case folder links the inputs of
# the families swept.
# preprocess: the dup sample (ref.fa, reads.bam, its CRAM copies and Dedup
# files) and the qc sample (qref.fa, qreads.bam, known sites, QualCal files).
# sv: the SV slice (sref.fa, tumour and normal BAMs), TNsv's evidence files
# (ev.*), a small-variant VCF of Mutaris (pre.vcf.gz) and what the read
# mapper wrote for the caller's realignment (mapper.sam).
# cnv: the CNV simulation's reference, targets, coverage tables and panel.
# shuffler: paired FASTQ, a SAM file, a file of framed messages, and the
# stream a sender wrote to the receiver of group 1 (stream.bin).
FAMILY_INPUTS = collections.OrderedDict([
    ("preprocess", [
        "ref.fa", "ref.fa.fai", "reads.bam", "reads.bam.bai",
        "reads21.cram", "reads21.cram.crai", "reads30.cram", "reads30.cram.crai",
        "score.gz", "score.gz.tbi", "dedup-p1.txt", "dedup-p2.txt",
        "qref.fa", "qref.fa.fai", "qreads.bam", "qreads.bam.bai",
        "known1.vcf.gz", "known1.vcf.gz.tbi", "qc.table", "qc-p1.part", "qc-p2.part"]),
    ("sv", [
        "sref.fa", "sref.fa.fai", "tumor.bam", "tumor.bam.bai", "normal.bam", "normal.bam.bai",
        "ev.data.vcf.gz", "ev.data.vcf.gz.tbi", "ev.mat.vcf.gz", "ev.mat.vcf.gz.tbi", "ev.bam", "ev.bam.bai",
        "pre.vcf.gz", "pre.vcf.gz.tbi", "mapper.sam"]),
    ("cnv", ["cref.fa", "cref.fa.fai", "targets.bed", "normals.cov.tsv", "case.cov.tsv", "pon.h5"]),
    ("shuffler", ["r1.fq", "r2.fq", "reads.sam", "frames.bin", "stream.bin"]),
])
INPUTS = [n for names in FAMILY_INPUTS.values() for n in names]

T = ["-t", "2"]
DUP = ["--pair_start_dist_thr", "200"]
METRICS = ["--algo", "AlignmentStat", "aln.txt", "--algo", "MeanQualityByCycle", "mq.txt",
           "--algo", "QualDistribution", "qd.txt", "--algo", "GCBias", "--summary", "gcs.txt", "gc.txt",
           "--algo", "InsertSizeMetricAlgo", "is.txt"]
REGIONS = ["--interval", "dup1:20001-40000,dup2:1001-9000"]

# Commands by name: the driver arguments. Every file a command writes is
# compared (index files of outputs aside: their bytes follow the @PG line).
COMMANDS = {
    "rw-metrics": T + ["-r", "ref.fa", "-i", "reads.bam", "--algo", "ReadWriter", "out.bam"] + METRICS,
    "coverage": T + ["-r", "ref.fa", "-i", "reads.bam", "--algo", "CoverageMetrics", "--cov_thresh", "5", "cov.txt"],
    "locus-collector": T + ["-i", "reads.bam", "--algo", "LocusCollector"] + DUP + ["score-out.gz"],
    "dedup": T + ["-i", "reads.bam", "--algo", "Dedup"] + DUP + ["--score_info", "score.gz", "--metrics", "dm.txt", "out.bam"],
    "realigner": T + ["-r", "ref.fa", "-i", "reads.bam", "--algo", "Realigner", "out.bam"],
    "qualcal": T + ["-r", "qref.fa", "-i", "qreads.bam", "--algo", "QualCal", "-k", "known1.vcf.gz", "out.table"],
    "qualcal-apply": T + ["-r", "qref.fa", "-i", "qreads.bam", "-q", "qc.table", "--algo", "ReadWriter", "out.bam"],
    "rw-interval": T + ["-i", "reads.bam"] + REGIONS + ["--algo", "ReadWriter", "out.bam"],
    "coverage-interval": T + ["-r", "ref.fa", "-i", "reads.bam"] + REGIONS + ["--algo", "CoverageMetrics", "cov.txt"],
    "qualcal-shard": T + ["-r", "qref.fa", "-i", "qreads.bam", "--shard", "chrB", "--algo", "QualCal", "-k", "known1.vcf.gz",
                          "out.table"],
    "cram21-rw-metrics": T + ["-r", "ref.fa", "-i", "reads21.cram", "--algo", "ReadWriter", "out.bam"] + METRICS,
    "cram30-rw-metrics": T + ["-r", "ref.fa", "-i", "reads30.cram", "--algo", "ReadWriter", "out.bam"] + METRICS,
    "cram21-coverage": T + ["-r", "ref.fa", "-i", "reads21.cram", "--algo", "CoverageMetrics", "cov.txt"],
    "cram30-dedup": T + ["-r", "ref.fa", "-i", "reads30.cram", "--algo", "Dedup"] + DUP +
                    ["--score_info", "score.gz", "--metrics", "dm.txt", "out.bam"],
    "cram21-interval": T + ["-r", "ref.fa", "-i", "reads21.cram"] + REGIONS + ["--algo", "ReadWriter", "out.bam"],
    "cram30-interval": T + ["-r", "ref.fa", "-i", "reads30.cram"] + REGIONS + ["--algo", "ReadWriter", "out.bam"],
    "dedup-shard": T + ["-i", "reads.bam", "--shard", "dup2", "--algo", "Dedup"] + DUP +
                   ["--score_info", "score.gz", "--metrics", "dm.txt", "out.bam"],
    "dedup-merge": ["--algo", "Dedup", "--merge", "dm-merge.txt", "dedup-p1.txt", "dedup-p2.txt"],
    "qualcal-plot": ["--algo", "QualCal", "--plot", "--before", "qc.table", "plot.csv"],
    "qualcal-merge": ["--algo", "QualCal", "--merge", "qc-merge.table", "qc-p1.part", "qc-p2.part"],
    "ref-metrics": T + ["-r", "ref.fa", "-i", "reads.bam", "--algo", "AlignmentStat", "aln.txt",
                        "--algo", "GCBias", "--summary", "gcs.txt", "gc.txt"],
    "qref-qualcal": T + ["-r", "qref.fa", "-i", "qreads.bam", "--algo", "QualCal", "-k", "known1.vcf.gz", "out.table"],
}

# Commands of the other programs: (program, arguments). A shuffler command
# is the sender's arguments (PORT: the case's port) and the receivers'.
SOMATIC = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
SV_CALL = ["-r", "sref.fa", "--data", "ev.data.vcf.gz", "--mate", "ev.mat.vcf.gz", "--bam", "ev.bam",
           "--tumor", "TUMOR", "--normal", "NORMAL", "--sv_type", "ALL", "-t", "2"]
# The mapper stand-in writes what the mapper wrote once; its command line
# names the file.
REPLAY_MAPPER = "sh -c 'cat mapper.sam' mapper"
CNV = ["-r", "cref.fa", "--algo", "CNV", "--target", "targets.bed"]
SHUFFLE_FASTQ = ["-t", "6", "-G", "2", "-O", "blksize=4000"]
SHUFFLE_SAM = ["-t", "6", "-G", "3", "-O", "s1=chrA:1-20000", "-O", "s2=chrB"]


def receivers(fmt, n, ext):
    return [["-t", "20", "-g", str(g), "-f", fmt, "out%d.%s" % (g, ext)] for g in range(n)]


PROGRAM_COMMANDS = {
    "sv-call": ("sv_call", SV_CALL + ["sv.vcf.gz"]),
    "sv-call-map": ("sv_call", SV_CALL + ["--map_cmd", REPLAY_MAPPER, "sv.vcf.gz"]),
    "mutaris-solver": ("driver", T + ["-r", "sref.fa", "-i", "tumor.bam", "-i", "normal.bam", "--algo", "Mutaris"]
                       + SOMATIC + ["--sv_solver", "--pre_output", "pre.vcf.gz", "--sv_data_tmp_output",
                                    "ev.data.vcf.gz", "--sv_bam_tmp_output", "ev.bam", "--sv_mate_tmp_output",
                                    "ev.mat.vcf.gz", "both.vcf.gz"]),
    "cnv-pon": ("driver", CNV + ["--coverage", "normals.cov.tsv", "--create_pon", "pon-out.h5"]),
    "cnv-call": ("driver", T + CNV + ["--coverage", "case.cov.tsv", "--pon", "pon.h5", "calls.tsv"]),
    "shuf-fastq": ("shuffler", (SHUFFLE_FASTQ + ["r1.fq", "r2.fq"], receivers("fastq", 1, "fq"))),
    "shuf-sam": ("shuffler", (SHUFFLE_SAM + ["reads.sam"], receivers("sam", 3, "sam"))),
    "shuf-frames": ("shuffler", (["-t", "6", "-G", "3", "frames.bin"], receivers("text", 3, "txt"))),
    # the receiver of group 1 over a stream replayed by the sweep
    "shuf-stream": ("shuffler-replay", ("stream.bin", [["-t", "20", "-g", "1", "-f", "text", "out1.txt"]])),
}
for name, args in COMMANDS.items():
    PROGRAM_COMMANDS.setdefault(name, ("driver", args))

# Outputs a trap may stand for, by command: written in one pass from start
# to end (a FIFO takes them), none a BAM the run reads back.
TRAPS = {
    "sv-call": "sv.vcf.gz", "sv-call-map": "sv.vcf.gz", "mutaris-solver": "both.vcf.gz",
    "cnv-call": "calls.tsv", "cnv-pon": "pon-out.h5.targetWeights",
    "shuf-fastq": "out0.fq", "shuf-sam": "out2.sam", "shuf-frames": "out1.txt", "shuf-stream": "out1.txt",
}

# Input kinds: (family, share of the family's cases, [(command, damaged
# file), ...]). The cases of a kind take its pairs in turn.
KINDS = collections.OrderedDict([
    ("bam", ("preprocess", 0.17, [("rw-metrics", "reads.bam"), ("coverage", "reads.bam"),
                                  ("locus-collector", "reads.bam"), ("dedup", "reads.bam"),
                                  ("realigner", "reads.bam"), ("qualcal", "qreads.bam"),
                                  ("qualcal-apply", "qreads.bam")])),
    ("bai", ("preprocess", 0.06, [("rw-interval", "reads.bam.bai"), ("coverage-interval", "reads.bam.bai"),
                                  ("qualcal-shard", "qreads.bam.bai")])),
    ("cram2.1", ("preprocess", 0.12, [("cram21-rw-metrics", "reads21.cram"), ("cram21-coverage", "reads21.cram"),
                                      ("cram21-interval", "reads21.cram")])),
    ("cram3.0", ("preprocess", 0.12, [("cram30-rw-metrics", "reads30.cram"), ("cram30-dedup", "reads30.cram"),
                                      ("cram30-interval", "reads30.cram")])),
    ("crai", ("preprocess", 0.08, [("cram30-interval", "reads30.cram.crai"), ("cram21-interval", "reads21.cram.crai"),
                                   ("cram30-rw-metrics", "reads30.cram.crai")])),
    ("score", ("preprocess", 0.09, [("dedup", "score.gz"), ("dedup-shard", "score.gz")])),
    ("score-index", ("preprocess", 0.05, [("dedup-shard", "score.gz.tbi"), ("dedup", "score.gz.tbi")])),
    ("dedup-part", ("preprocess", 0.08, [("dedup-merge", "dedup-p1.txt"), ("dedup-merge", "dedup-p2.txt")])),
    ("qualcal-table", ("preprocess", 0.08, [("qualcal-apply", "qc.table"), ("qualcal-plot", "qc.table")])),
    ("qualcal-part", ("preprocess", 0.08, [("qualcal-merge", "qc-p1.part"), ("qualcal-merge", "qc-p2.part")])),
    ("fai", ("preprocess", 0.04, [("ref-metrics", "ref.fa.fai"), ("qref-qualcal", "qref.fa.fai")])),
    ("sv-data", ("sv", 0.16, [("sv-call", "ev.data.vcf.gz"), ("mutaris-solver", "ev.data.vcf.gz")])),
    ("sv-data-index", ("sv", 0.08, [("sv-call", "ev.data.vcf.gz.tbi"), ("mutaris-solver", "ev.data.vcf.gz.tbi")])),
    ("sv-mate", ("sv", 0.16, [("sv-call", "ev.mat.vcf.gz"), ("mutaris-solver", "ev.mat.vcf.gz")])),
    ("sv-mate-index", ("sv", 0.06, [("sv-call", "ev.mat.vcf.gz.tbi")])),
    ("sv-evidence-bam", ("sv", 0.16, [("sv-call", "ev.bam"), ("mutaris-solver", "ev.bam")])),
    ("sv-evidence-bai", ("sv", 0.06, [("sv-call", "ev.bam.bai")])),
    ("mapper-output", ("sv", 0.20, [("sv-call-map", "mapper.sam")])),
    ("small-variants", ("sv", 0.12, [("mutaris-solver", "pre.vcf.gz")])),
    ("cnv-panel", ("cnv", 0.40, [("cnv-call", "pon.h5")])),
    ("cnv-coverage", ("cnv", 0.40, [("cnv-call", "case.cov.tsv"), ("cnv-pon", "normals.cov.tsv")])),
    ("cnv-targets", ("cnv", 0.20, [("cnv-call", "targets.bed"), ("cnv-pon", "targets.bed")])),
    ("fastq", ("shuffler", 0.25, [("shuf-fastq", "r1.fq"), ("shuf-fastq", "r2.fq")])),
    ("sam", ("shuffler", 0.25, [("shuf-sam", "reads.sam")])),
    ("frames", ("shuffler", 0.25, [("shuf-frames", "frames.bin")])),
    ("stream", ("shuffler", 0.25, [("shuf-stream", "stream.bin")])),
])
# Shares of the cases by family when several are swept.
FAMILY_SHARES = {"preprocess": 0.4, "sv": 0.25, "cnv": 0.15, "shuffler": 0.2}

# Other inputs of the family, given under a damaged file's name.
FOREIGN = {
    "preprocess": ["qc.table", "dedup-p1.txt", "reads.bam", "score.gz", "reads30.cram.crai", "ref.fa"],
    "sv": ["mapper.sam", "ev.mat.vcf.gz", "ev.bam", "pre.vcf.gz", "ev.data.vcf.gz", "sref.fa.fai"],
    "cnv": ["normals.cov.tsv", "pon.h5", "targets.bed", "case.cov.tsv"],
    "shuffler": ["reads.sam", "frames.bin", "r2.fq", "stream.bin"],
}


# --- damage --------------------------------------------------------------

def plan_damage(rng, j, size, name, foreign):
    """The damage RECIPE of the kind's j-th case for a file of `size` bytes;
    `foreign`: the family's files that may stand in for it."""
    if j == 0 or size < 2:
        return "empty"
    if j == 1:
        return "junk-bin:%d:%d" % (rng.randrange(1 << 30), rng.randint(1, 4096))
    if j == 2:
        return "junk-text:%d:%d" % (rng.randrange(1 << 30), rng.randint(1, 40))
    if j == 3:
        return "foreign:" + next(f for f in foreign if f != name and not name.startswith(f))
    if rng.random() < 0.6:
        flips = sorted(rng.sample(range(size), min(size, rng.choice((1, 1, 1, 2, 3)))))
        return "flip:" + ",".join("%d:%02x" % (o, rng.randint(1, 255)) for o in flips)
    return "trunc:%d" % rng.randint(1, size - 1)


def sam_lines_at(data):
    """(offset, line) of every line of a SAM text, header lines first."""
    out, pos = [], 0
    for line in data.split(b"\n")[:-1]:
        out.append((pos, line))
        pos += len(line) + 1
    return out


def splice(off, old, new):
    return "splice:%d:%d:%s" % (off, len(old), new.hex())


def sam_targets(data):
    """Damage a SAM reader refuses but a count of fields lets through: a
    last record cut inside its tags, a record whose tag is cut to NM:i, a
    NUL byte, a POS beyond 32 bits, a header line among the records, and a
    header-only file cut inside its last @SQ line (LN:20000 -> LN:20)."""
    lines = sam_lines_at(data)
    records = [(o, l) for o, l in lines if not l.startswith(b"@")]
    mid_off, mid = records[len(records) // 2]
    last_off, last = records[-1]
    fields = mid.split(b"\t")
    pos_off = mid_off + sum(len(f) + 1 for f in fields[:3])
    qual_off = mid_off + sum(len(f) + 1 for f in fields[:10])
    sq_off, sq = [(o, l) for o, l in lines if l.startswith(b"@SQ")][-1]
    return [
        "trunc:%d" % (last_off + last.rindex(b"\t") + 4),
        splice(mid_off + mid.rindex(b"\t") + 1, fields[-1], b"NM:i"),
        "flip:%d:%02x" % (qual_off + 3, data[qual_off + 3]),
        splice(pos_off, fields[3], b"99999999999999999999"),
        splice(mid_off, b"", b"@CO\tlate\n"),
        "trunc:%d" % (sq_off + sq.index(b"LN:") + 5),
    ]


# Damage aimed at a kind's checks, made from its undamaged file.
TARGETED = {"sam": sam_targets}


def apply_damage(src, dst, recipe, inputs):
    kind, _, arg = recipe.partition(":")
    if kind == "empty":
        data = b""
    elif kind == "trunc":
        with open(src, "rb") as f:
            data = f.read(int(arg))
    elif kind == "flip":
        with open(src, "rb") as f:
            data = bytearray(f.read())
        for item in arg.split(","):
            off, x = item.split(":")
            data[int(off)] ^= int(x, 16)
    elif kind == "junk-bin":
        seed, n = (int(v) for v in arg.split(":"))
        data = random.Random(seed).randbytes(n)
    elif kind == "junk-text":
        seed, n = (int(v) for v in arg.split(":"))
        r = random.Random(seed)
        words = lambda: "\t".join("".join(r.choice("ACGTN0123456789.-#:abcxyz") for _ in range(r.randint(1, 12)))
                                  for _ in range(r.randint(1, 8)))
        data = "".join(words() + "\n" for _ in range(n)).encode()
    elif kind == "foreign":
        with open(os.path.join(inputs, arg), "rb") as f:
            data = f.read()
    elif kind == "splice":
        off, n, text = arg.split(":")
        with open(src, "rb") as f:
            data = f.read()
        data = data[:int(off)] + bytes.fromhex(text) + data[int(off) + int(n):]
    else:
        raise SystemExit("unknown damage " + recipe)
    with open(dst, "wb") as f:
        f.write(data)


def describe(recipe, src):
    """The damage in words, with the bytes a flip changed."""
    kind, _, arg = recipe.partition(":")
    if kind != "flip":
        return recipe
    with open(src, "rb") as f:
        data = f.read()
    parts = []
    for item in arg.split(","):
        off, x = item.split(":")
        b = data[int(off)]
        parts.append("%s:%02x->%02x" % (off, b, b ^ int(x, 16)))
    return "flip " + ",".join(parts)


# --- runs ----------------------------------------------------------------

def link_inputs(folder, inputs, names):
    os.makedirs(folder, exist_ok=True)
    for name in names:
        os.symlink(os.path.join(inputs, name), os.path.join(folder, name))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_all(procs, timeout):
    """Exit statuses of `procs` (-signal; None for one killed at the
    deadline, with the rest)."""
    deadline = time.time() + timeout
    codes = []
    for p in procs:
        try:
            codes.append(p.wait(timeout=max(0.1, deadline - time.time())))
        except subprocess.TimeoutExpired:
            codes.append(None)
    for p, rc in zip(procs, codes):
        if rc is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    return codes


def replay_stream(path, port, ready, done):
    """A stand-in sender: takes one receiver's handshake and sends it the
    bytes of `path` as they are, then closes."""
    with socket.socket() as server:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
        server.listen(4)
        server.settimeout(1)
        ready.set()
        while not done.is_set():
            try:
                conn, _ = server.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(20)
                try:
                    got = b""
                    while len(got) < 8:
                        chunk = conn.recv(8 - len(got))
                        if not chunk:
                            break
                        got += chunk
                    with open(path, "rb") as f:
                        conn.sendall(f.read())
                    conn.shutdown(socket.SHUT_WR)
                    # The receiver closes once it is done with the stream.
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass
            return


def run_program(programs, folder, command, timeout):
    """Runs one command in `folder`: (exit status, or -signal, or None for
    a timeout; standard error of every process; the peer a receiver must
    name, or None)."""
    program, args = PROGRAM_COMMANDS[command]
    log = os.path.join(folder, "stderr.log")
    if program in ("driver", "sv_call"):
        with open(log, "wb") as err:
            p = subprocess.Popen([program] + args, executable=programs[program], cwd=folder,
                                 stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
            rc = wait_all([p], timeout)[0]
        with open(log, "rb") as f:
            return rc, f.read().decode("utf-8", "replace"), None
    port = free_port()
    address = "127.0.0.1:%d" % port
    logs, procs = [], []
    replay = None

    def start(words, n):
        logs.append(os.path.join(folder, "stderr%d.log" % n))
        with open(logs[-1], "wb") as err:
            procs.append(subprocess.Popen(["shuffler"] + words, executable=programs["shuffler"], cwd=folder,
                                          stdout=subprocess.DEVNULL, stderr=err, start_new_session=True))

    if program == "shuffler":
        sender, recv = args
        start(["--listen", address] + sender, 0)
    else:
        stream, recv = args
        ready, done = threading.Event(), threading.Event()
        replay = threading.Thread(target=replay_stream, args=(os.path.join(folder, stream), port, ready, done))
        replay.start()
        ready.wait(10)
    for n, words in enumerate(recv, 1):
        start(["--connect", address] + words, n)
    codes = wait_all(procs, timeout)
    if replay:
        done.set()
        replay.join()
    text = ""
    for path in logs:
        with open(path, "rb") as f:
            text += f.read().decode("utf-8", "replace")
    with open(log, "w") as f:
        f.write(text)
    if None in codes:
        rc = None
    else:
        rc = next((c for c in codes if c < 0), next((c for c in codes if c != 0), 0))
    return rc, text, (address if replay else None)


class Trap:
    """An output given as a symbolic link to a file elsewhere, or as a FIFO
    the sweep drains into a file of its own."""

    def __init__(self, folder, name, kind):
        self.path = os.path.join(folder, name)
        self.kind = kind
        self.copy = os.path.join(folder + ".trap", name)
        os.makedirs(folder + ".trap", exist_ok=True)
        if kind == "link":
            with open(self.copy, "w") as f:
                f.write("written before the run\n")
            os.symlink(self.copy, self.path)
        else:
            os.mkfifo(self.path)
            self.stop = threading.Event()
            self.thread = threading.Thread(target=self.drain)
            self.thread.start()

    def drain(self):
        fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        with open(self.copy, "wb") as out:
            while True:
                stopping = self.stop.is_set()
                readable, _, _ = select.select([fd], [], [], 0.05)
                data = os.read(fd, 1 << 16) if readable else b""
                if data:
                    out.write(data)
                elif stopping:
                    break
                elif readable:
                    time.sleep(0.02)  # no writer at the moment
        os.close(fd)

    def finish(self):
        if self.kind == "fifo":
            self.stop.set()
            self.thread.join()

    def intact(self):
        try:
            mode = os.lstat(self.path).st_mode
        except FileNotFoundError:
            return False
        return stat.S_ISLNK(mode) if self.kind == "link" else stat.S_ISFIFO(mode)


# What a correct shuffler writes for its (damaged) input: text is data, so
# a changed byte of a FASTQ, SAM or framed-message input is a different
# input, not a damaged one; the undamaged run is no oracle for these. Each
# returns {output: bytes}, or a text saying why the input must be refused.

TAG_LINE = re.compile(rb" #\d+#$")
SHARDS = {1: ("chrA", 1, 20000), 2: ("chrB", 1, None)}  # SHUFFLE_SAM's keys


def text_lines(data):
    """The lines of `data` and whether the last one lacked its newline."""
    if not data:
        return [], False
    lines = data.split(b"\n")
    if lines[-1] == b"":
        return lines[:-1], False
    return lines, True


def fastq_records(data, name):
    lines, _ = text_lines(data)
    if len(lines) % 4:
        return "%s: %d lines, not whole records" % (name, len(lines))
    records = []
    for i in range(0, len(lines), 4):
        head, seq, plus, qual = lines[i:i + 4]
        if not head.startswith(b"@") or not plus.startswith(b"+") or len(seq) != len(qual):
            return "%s: malformed record at line %d" % (name, i + 1)
        records.append(b"".join(l + b"\n" for l in (head, seq, plus, qual)))
    return records


def expected_fastq(folder):
    r1 = fastq_records(open(os.path.join(folder, "r1.fq"), "rb").read(), "r1.fq")
    r2 = fastq_records(open(os.path.join(folder, "r2.fq"), "rb").read(), "r2.fq")
    for r in (r1, r2):
        if isinstance(r, str):
            return r
    if len(r1) != len(r2):
        return "r1.fq and r2.fq hold %d and %d records" % (len(r1), len(r2))
    return {"out0.fq": b"".join(a + b for a, b in zip(r1, r2))}


PRINTABLE = re.compile(rb"[!-~]+")
TAG_INTS = {b"c": (-128, 127), b"C": (0, 255), b"s": (-32768, 32767), b"S": (0, 65535),
            b"i": (-2 ** 31, 2 ** 32 - 1), b"I": (0, 2 ** 32 - 1)}
# What strtod reads whole: decimal and hex numbers, inf, nan.
FLOAT = re.compile(rb"[-+]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?|0[xX](?:[0-9a-fA-F]+\.?"
                   rb"[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][-+]?[0-9]+)?|inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?)",
                   re.I)


def int_in(text, lo, hi, sign=False):
    return re.fullmatch(rb"[-+]?[0-9]+" if sign else rb"[0-9]+", text) is not None and lo <= int(text) <= hi


def sam_tag_ok(field):
    m = re.fullmatch(rb"([A-Za-z][A-Za-z0-9]):(.):(.*)", field, re.S)
    if not m:
        return False
    kind, value = m.group(2), m.group(3)
    if kind in (b"c", b"C", b"i", b"I"):
        return int_in(value, *TAG_INTS[kind], sign=True)
    if kind == b"A":
        return PRINTABLE.fullmatch(value) is not None and len(value) == 1
    if kind == b"f":
        return FLOAT.fullmatch(value) is not None and len(value) < 64
    if kind == b"Z":
        return re.fullmatch(rb"[ -~]*", value) is not None
    if kind == b"H":
        return re.fullmatch(rb"(?:[0-9A-Fa-f]{2})*", value) is not None
    if kind == b"B":
        sub, rest = value[:1], value[1:]
        if sub != b"f" and sub not in TAG_INTS or sub == b"":
            return False
        if rest and rest[:1] != b",":
            return False
        for e in rest[1:].split(b",") if rest else []:
            if not (FLOAT.fullmatch(e) if sub == b"f" else int_in(e, *TAG_INTS[sub], sign=True)):
                return False
        return True
    return False


def sam_record_ok(line):
    """Whether a SAM reader takes `line` (without its newline) as a record;
    the group it goes to when it does."""
    line = line.rstrip(b"\r")
    f = line.split(b"\t")
    if line.startswith(b"@") or len(f) < 11:
        return None
    qname, flag, rname, pos, mapq, cigar, rnext, pnext, tlen, seq, qual = f[:11]
    most = 2 ** 31 - 1
    if not (1 <= len(qname) <= 254 and PRINTABLE.fullmatch(qname) and int_in(flag, 0, 65535)
            and (flag == b"0" or not flag.startswith(b"0"))
            and PRINTABLE.fullmatch(rname) and int_in(pos, 0, most) and int_in(mapq, 0, 255)
            and PRINTABLE.fullmatch(rnext) and int_in(pnext, 0, most) and int_in(tlen, -most, most, True)):
        return None
    query = 0
    if cigar != b"*":
        if not re.fullmatch(rb"(?:[0-9]+[MIDNSHP=XB])+", cigar):
            return None
        for n, op in re.findall(rb"([0-9]+)([MIDNSHP=XB])", cigar):
            if int(n) >= 2 ** 28:
                return None
            query += int(n) if op in b"MIS=X" else 0
    if seq != b"*" and not re.fullmatch(rb"[A-Za-z=.]+", seq):
        return None
    bases = 0 if seq == b"*" else len(seq)
    if qual != b"*" and (len(qual) != bases or not PRINTABLE.fullmatch(qual)):
        return None
    if cigar != b"*" and bases and query != bases:
        return None
    if not all(sam_tag_ok(t) for t in f[11:]):
        return None
    for g, (contig, first, last) in SHARDS.items():
        if rname == contig.encode() and int(pos) >= first and (last is None or int(pos) <= last):
            return g
    return 0


def sam_header_ok(line, names):
    """Whether a reader takes the header line `line`; `names`: the @SQ
    names before it, to which its own is added."""
    line = line.rstrip(b"\r")
    if line[:3] not in (b"@HD", b"@SQ", b"@RG", b"@PG", b"@CO"):
        return False
    kind, rest = line[1:3], line[3:]
    if kind == b"CO":
        return (rest == b"" or rest[:1] == b"\t") and b"\0" not in rest
    if rest[:1] != b"\t":
        return False
    tags = {}
    for field in rest[1:].split(b"\t"):
        m = re.fullmatch(rb"([A-Za-z][A-Za-z0-9]):(.+)", field, re.S)
        if not m or any(c < 0x20 or c == 0x7F for c in m.group(2)):
            return False
        if kind == b"SQ" and m.group(1) == b"LN" and not int_in(m.group(2), 1, 2 ** 63 - 1):
            return False
        tags[m.group(1)] = m.group(2)
    if kind == b"SQ":
        if b"SN" not in tags or b"LN" not in tags or tags[b"SN"] in names:
            return False
        names.add(tags[b"SN"])
        return True
    return b"ID" in tags if kind in (b"RG", b"PG") else True


def expected_sam(folder):
    lines, cut = text_lines(open(os.path.join(folder, "reads.sam"), "rb").read())
    header, groups, names = [], {0: [], 1: [], 2: []}, set()
    for n, line in enumerate(lines, 1):
        if line.startswith(b"@") and not any(groups.values()):
            if not sam_header_ok(line, names) or (cut and n == len(lines)):
                return "reads.sam: malformed header line at line %d" % n
            header.append(line + b"\n")
            continue
        group = sam_record_ok(line)
        if group is None:
            return "reads.sam: malformed record at line %d" % n
        groups[group].append(line + b"\n")
    return {"out%d.sam" % g: b"".join(header + recs) for g, recs in groups.items()}


def frames_of(data, name, groups, need_end):
    """The payloads by group of a framed-message byte string."""
    out, pos = {g: b"" for g in groups}, 0
    while pos < len(data):
        if len(data) - pos < 8:
            return "%s: a header cut short at byte %d" % (name, pos)
        length, group, check = struct.unpack_from("<IHH", data, pos)
        if length == 0 and group == 0 and check == 0:
            if need_end:
                return out
            return "%s: an end-of-stream mark inside the file at byte %d" % (name, pos)
        if (length % 65535 + group + check) % 65535 != 0:
            return "%s: a bad header at byte %d" % (name, pos)
        if group not in out:
            return "%s: a message for group %d at byte %d" % (name, group, pos)
        if pos + 8 + length > len(data):
            return "%s: a message cut short at byte %d" % (name, pos)
        out[group] += data[pos + 8:pos + 8 + length]
        pos += 8 + length
    return "%s: no end-of-stream mark" % name if need_end else out


def expected_frames(folder):
    out = frames_of(open(os.path.join(folder, "frames.bin"), "rb").read(), "frames.bin", (0, 1, 2), False)
    return out if isinstance(out, str) else {"out%d.txt" % g: v for g, v in out.items()}


def expected_stream(folder):
    out = frames_of(open(os.path.join(folder, "stream.bin"), "rb").read(), "stream.bin", (1,), True)
    return out if isinstance(out, str) else {"out1.txt": out[1]}


ORACLES = {"shuf-fastq": expected_fastq, "shuf-sam": expected_sam, "shuf-frames": expected_frames,
           "shuf-stream": expected_stream}


def shuffler_outputs_match(folder, cmd, expected, trap):
    """Names of the outputs that differ from `expected` (FASTQ block tags
    left out)."""
    diff = []
    for name, want in expected.items():
        path = trap.copy if trap and trap.kind == "fifo" and name == TRAPS[cmd] else os.path.join(folder, name)
        try:
            got = open(path, "rb").read()
        except OSError:
            diff.append(name)
            continue
        if name.endswith(".fq"):
            lines = got.split(b"\n")
            got = b"\n".join(TAG_LINE.sub(b"", l) if i % 4 == 0 else l for i, l in enumerate(lines))
        if got != want:
            diff.append(name)
    return diff


def outputs_of(folder):
    """The files a run wrote: not an input, not a log, not an index."""
    names = []
    for name in sorted(os.listdir(folder)):
        if name in INPUTS or name in ("stderr.log", "replay.sh") or re.fullmatch(r"stderr\d+\.log", name) \
                or os.path.islink(os.path.join(folder, name)):
            continue
        if name.endswith((".bai", ".crai", ".tbi", ".idx")) or os.path.isdir(os.path.join(folder, name)):
            continue
        names.append(name)
    return names


def bodies(lib, folder, names):
    """sha1 of each output's body (identity_lib.sh), by name."""
    if not names:
        return {}
    script = 'source "$1"; body_ref=$2; shift 2; for f; do body "$f" | sha1sum | cut -c1-40; done'
    out = subprocess.run(["bash", "-c", script, "_", lib, "ref.fa"] + names, cwd=folder,
                         capture_output=True, text=True, check=True).stdout.split()
    return dict(zip(names, out))


SANITIZER = re.compile(r"ERROR: (Address|Leak|Memory|Thread)Sanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer")


def names_file(stderr, name, folder):
    if os.path.join(folder, name) in stderr:
        return True
    # The name as a word of its own: "reads.bam" does not count inside "reads.bam.bai".
    return re.search(r"(?<![\w.\-/])(?:\./)?%s(?![\w\-]|\.\w)" % re.escape(name), stderr) is not None


def classify(rc, stderr, same, name, folder, intact=True):
    if not intact:
        return "destroyed-path"
    if rc is None:
        return "timeout"
    if rc < 0 or SANITIZER.search(stderr):
        return "crash"
    if rc == 0:
        return "exit0-identical" if same else "silent-wrong"
    return "clean-error" if names_file(stderr, name, folder) else "error-without-filename"


def first_error(stderr):
    lines = [l for l in stderr.splitlines() if l.strip() and not l.startswith(
        ("progress ", "sw version", "os version", "cpu vendor", " signature", "  features", "  extended",
         "  amd bits", "     brand", "threads:", "algo:"))]
    keep = [l for l in lines if re.search(r"rror|arn|ailed|runtime|Sanitizer|abort|terminate|nvalid|trunc", l)]
    text = " | ".join((keep or lines[-2:])[:3])
    return text[:400]


def shell_quote(args):
    return " ".join(a if re.fullmatch(r"[\w.,:/=+-]+", a) else "'" + a.replace("'", "'\\''") + "'" for a in args)


def sweep(opt):
    out = os.path.abspath(opt.out)
    runs = os.path.join(out, "runs")
    shutil.rmtree(runs, ignore_errors=True)
    os.makedirs(runs)
    programs = {"driver": os.path.abspath(opt.driver)}
    if opt.harness:
        programs["sv_call"] = os.path.abspath(opt.harness)
    if opt.shuffler:
        programs["shuffler"] = os.path.abspath(opt.shuffler)
    families = opt.families.split(",")
    for f in families:
        if f not in FAMILY_INPUTS:
            raise SystemExit("damaged_input_sweep: unknown family " + f)
    kinds = collections.OrderedDict((k, v) for k, v in KINDS.items() if v[0] in families)
    for _, _, pairs in kinds.values():
        for cmd, _ in pairs:
            program = PROGRAM_COMMANDS[cmd][0].replace("-replay", "")
            if program not in programs:
                raise SystemExit("damaged_input_sweep: %s needs --%s" % (cmd, {"sv_call": "harness"}.get(program, program)))
    linked = [n for f in families for n in FAMILY_INPUTS[f]]

    # Undamaged runs of every command.
    used = sorted({c for _, _, pairs in kinds.values() for c, _ in pairs})
    base = {}

    def run_base(cmd):
        folder = os.path.join(runs, "undamaged", cmd)
        link_inputs(folder, opt.inputs, linked)
        rc, err, _ = run_program(programs, folder, cmd, opt.timeout * 4)
        if rc != 0 or SANITIZER.search(err):
            raise SystemExit("damaged_input_sweep: the undamaged run %s failed (exit %s; see %s/stderr.log)"
                             % (cmd, rc, folder))
        names = outputs_of(folder)
        return cmd, bodies(opt.lib, folder, names)

    with concurrent.futures.ThreadPoolExecutor(opt.jobs) as pool:
        for cmd, b in pool.map(run_base, used):
            base[cmd] = b

    # The plan: cases per family by share, per kind by share within it, at
    # least 6 each.
    shares = {}
    for kind, (family, share, _) in kinds.items():
        in_family = sum(s for f, s, _ in kinds.values() if f == family)
        shares[kind] = FAMILY_SHARES[family] * share / in_family
    total_share = sum(shares.values())
    counts = {k: max(6, round(opt.count * shares[k] / total_share)) for k in kinds}
    while sum(counts.values()) > opt.count and max(counts.values()) > 6:
        counts[max(counts, key=counts.get)] -= 1
    while sum(counts.values()) < opt.count:
        counts[max(counts, key=counts.get)] += 1
    cases = []
    targeted = {}
    for kind, (_, _, pairs) in kinds.items():
        for _, name in pairs:
            if kind in TARGETED:
                with open(os.path.join(opt.inputs, name), "rb") as f:
                    targeted[(kind, name)] = TARGETED[kind](f.read())
    for kind, (family, _, pairs) in kinds.items():
        for j in range(counts[kind]):
            cmd, name = pairs[j % len(pairs)]
            rng = random.Random("%d:%s:%d" % (opt.seed, kind, j))
            size = os.path.getsize(os.path.join(opt.inputs, name))
            # The first four rounds over the pairs: empty, junk, text junk and
            # a foreign file; then byte flips and truncations.
            recipe = plan_damage(rng, j // len(pairs) if j < len(pairs) * 4 else 4, size, name, FOREIGN[family])
            aimed = targeted.get((kind, name))
            if aimed and len(pairs) * 4 <= j < len(pairs) * 4 + len(aimed):
                recipe = aimed[j - len(pairs) * 4]
            # Every fourth case of a command with a trap output names it
            # through a link, every fourth after that through a FIFO.
            trap = None
            if cmd in TRAPS and j % 4 == 1:
                trap = "link"
            elif cmd in TRAPS and j % 4 == 3:
                trap = "fifo"
            cases.append(("%s-%03d" % (kind, j), kind, cmd, name, recipe, trap))

    def run_case(case):
        cid, kind, cmd, name, recipe, trap_kind = case
        folder = os.path.join(runs, cid)
        link_inputs(folder, opt.inputs, linked)
        os.unlink(os.path.join(folder, name))
        apply_damage(os.path.join(opt.inputs, name), os.path.join(folder, name), recipe, opt.inputs)
        trap = Trap(folder, TRAPS[cmd], trap_kind) if trap_kind else None
        started = time.time()
        rc, err, peer = run_program(programs, folder, cmd, opt.timeout)
        seconds = time.time() - started
        intact = True
        if trap:
            trap.finish()
            intact = trap.intact()
        same = False
        detail = ""
        expected = ORACLES[cmd](folder) if cmd in ORACLES else None
        if rc == 0 and expected is not None:
            if isinstance(expected, str):
                detail = "delivered: " + expected
            else:
                diff = shuffler_outputs_match(folder, cmd, expected, trap)
                same = not diff
                detail = "differs: " + ",".join(diff) if diff else ""
        elif rc == 0:
            want = base[cmd]
            present = [n for n in want if os.path.exists(os.path.join(folder, n)) and (not trap or n != TRAPS[cmd])]
            got = bodies(opt.lib, folder, present)
            if trap and TRAPS[cmd] in want:
                seen = trap.path if trap.kind == "link" else trap.copy
                got[TRAPS[cmd]] = bodies(opt.lib, folder, [seen])[seen]
            diff = [n for n in want if got.get(n) != want[n]]
            same = not diff
            detail = "differs: " + ",".join(diff) if diff else ""
        # A damaged stream comes from a peer, not a file: the receiver names
        # the peer.
        cls = classify(rc, err, same, peer or name, folder, intact)
        if rc not in (0, None) and isinstance(expected, dict) and cls == "clean-error":
            cls = "refused-valid"
            detail = "the input is well formed"
        if not intact:
            detail = "%s output %s is no longer one" % (trap.kind, TRAPS[cmd])
        if cls not in FAILING:
            shutil.rmtree(folder)
            shutil.rmtree(folder + ".trap", ignore_errors=True)
        elif PROGRAM_COMMANDS[cmd][0] in ("driver", "sv_call"):
            program, args = PROGRAM_COMMANDS[cmd]
            with open(os.path.join(folder, "replay.sh"), "w") as f:
                f.write("#!/bin/sh\n# %s: %s damaged by %s\ncd \"$(dirname \"$0\")\" && exec \"${PROGRAM:-%s}\" %s\n"
                        % (cid, name, recipe, programs[program], shell_quote(args)))
            os.chmod(os.path.join(folder, "replay.sh"), 0o755)
        return cid, kind, cmd, name, recipe, rc, cls, detail or first_error(err), seconds, trap_kind

    results = []
    started = time.time()
    with concurrent.futures.ThreadPoolExecutor(opt.jobs) as pool:
        for r in pool.map(run_case, cases):
            results.append(r)
            if len(results) % 50 == 0:
                print("damaged_input_sweep: %d of %d cases, %.0f s" % (len(results), len(cases), time.time() - started),
                      file=sys.stderr, flush=True)

    # Report.
    table = collections.OrderedDict((k, collections.Counter()) for k in kinds)
    traps = collections.Counter()
    for _, kind, _, _, _, _, cls, _, _, trap in results:
        table[kind][cls] += 1
        if trap:
            traps[trap] += 1
            traps[trap + " destroyed"] += cls == "destroyed-path"
    lines = ["%-16s %6s " % ("kind", "total") + " ".join("%s" % c for c in CLASSES)]
    total = collections.Counter()
    by_family = collections.OrderedDict((f, collections.Counter()) for f in families)
    for kind, c in table.items():
        total.update(c)
        by_family[kinds[kind][0]].update(c)
        lines.append("%-16s %6d " % (kind, sum(c.values())) + " ".join("%*d" % (len(x), c[x]) for x in CLASSES))
    if len(families) > 1:
        for family, c in by_family.items():
            lines.append("%-16s %6d " % ("(" + family + ")", sum(c.values())) +
                         " ".join("%*d" % (len(x), c[x]) for x in CLASSES))
    lines.append("%-16s %6d " % ("all", sum(total.values())) + " ".join("%*d" % (len(x), total[x]) for x in CLASSES))
    lines.append("outputs given as links: %d, destroyed %d; as FIFOs: %d, destroyed %d"
                 % (traps["link"], traps["link destroyed"], traps["fifo"], traps["fifo destroyed"]))
    report = "\n".join(lines) + "\n"
    with open(os.path.join(out, "counts.txt"), "w") as f:
        f.write(report)
    with open(os.path.join(out, "failures.tsv"), "w") as f:
        f.write("case\tclass\tkind\tdamaged file\tdamage\texit\tcommand\twhat happened\n")
        for cid, kind, cmd, name, recipe, rc, cls, what, _, trap in results:
            if cls in FAILING:
                src = os.path.join(opt.inputs, name)
                f.write("\t".join([cid, cls, kind, name, describe(recipe, src), str(rc),
                                   "%s/runs/%s  (%s %s%s)" % (out, cid, cmd, shell_quote(command_words(cmd)),
                                                              ", output %s as %s" % (TRAPS[cmd], trap) if trap else ""),
                                   what]) + "\n")
    with open(os.path.join(out, "cases.tsv"), "w") as f:
        for cid, kind, cmd, name, recipe, rc, cls, what, sec, trap in results:
            f.write("\t".join([cid, kind, cmd, name, recipe, str(rc), cls, "%.1f" % sec, trap or "", what]) + "\n")
    sys.stdout.write(report)
    failing = sum(total[c] for c in FAILING)
    print("damaged_input_sweep: %d damaged inputs in %.0f s; %d failing cases in %s/failures.tsv"
          % (len(results), time.time() - started, failing, out, ))
    return 1 if failing else 0


def command_words(cmd):
    program, args = PROGRAM_COMMANDS[cmd]
    if program in ("driver", "sv_call"):
        return [program] + args
    first, recv = args
    words = ["shuffler --listen HOST:PORT"] + first if program == "shuffler" else ["replay", first]
    for r in recv:
        words += ["+", "shuffler --connect HOST:PORT"] + r
    return words


# --- shuffler inputs -----------------------------------------------------

def frame(payload, group):
    length = len(payload)
    check = 65535 - (length % 65535 + group) % 65535
    return struct.pack("<IHH", length, group, check) + payload


def make_shuffler_inputs(folder, seed):
    """r1.fq and r2.fq (600 pairs), reads.sam (1500 records on chrA, chrB
    and chrC, sorted) and frames.bin (90 messages of text lines for groups
    0, 1 and 2)."""
    rng = random.Random(seed)
    r1, r2 = [], []
    for i in range(600):
        n = rng.randint(40, 150)
        seq = "".join(rng.choice("ACGT") for _ in range(n))
        qual = "".join(rng.choice("#+5?FI") for _ in range(n))
        r1.append("@p%d/1\n%s\n+\n%s\n" % (i, seq, qual))
        r2.append("@p%d/2\n%s\n+\n%s\n" % (i, seq[::-1], qual[::-1]))
    with open(os.path.join(folder, "r1.fq"), "w") as f:
        f.write("".join(r1))
    with open(os.path.join(folder, "r2.fq"), "w") as f:
        f.write("".join(r2))
    lengths = {"chrA": 50000, "chrB": 30000, "chrC": 20000}
    lines = ["@HD\tVN:1.6\tSO:coordinate"] + ["@SQ\tSN:%s\tLN:%d" % kv for kv in lengths.items()]
    lines.append("@RG\tID:g1\tSM:S1")
    for contig, length in lengths.items():
        for pos in sorted(rng.randint(1, length - 100) for _ in range(500)):
            n = rng.randint(30, 100)
            seq = "".join(rng.choice("ACGT") for _ in range(n))
            lines.append("\t".join(["r%d" % len(lines), "0", contig, str(pos), "60", "%dM" % n, "*", "0", "0", seq,
                                    "".join(rng.choice("#+5?FI") for _ in range(n)), "RG:Z:g1"]))
    with open(os.path.join(folder, "reads.sam"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "frames.bin"), "wb") as f:
        for i in range(90):
            text = "".join("message %d line %d %s\n" % (i, k, "x" * rng.randint(0, 60))
                           for k in range(rng.randint(1, 20)))
            f.write(frame(text.encode(), i % 3))


def capture_stream(shuffler, frames, out, group):
    """What a sender over `frames` sends to the receiver of `group`: a
    stand-in receiver's handshake, then every byte up to the close."""
    port = free_port()
    sender = subprocess.Popen([shuffler, "--listen", "127.0.0.1:%d" % port, "-t", "6", "-G", "3", frames],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The other groups' receivers take their messages, so the sender ends.
    others = [subprocess.Popen([shuffler, "--connect", "127.0.0.1:%d" % port, "-t", "20", "-g", str(g), "-f", "text",
                                "/dev/null"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
              for g in range(3) if g != group]
    data = b""
    for _ in range(100):
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=30)
            break
        except OSError:
            time.sleep(0.1)
    else:
        raise SystemExit("damaged_input_sweep: no sender to capture a stream from")
    with conn:
        conn.sendall(frame(b"", group))
        acknowledged = False
        while True:
            chunk = conn.recv(1 << 16)
            if not chunk:
                break
            data += chunk
            # The sender ends only once the end of its stream is answered
            # with an end mark of the receiver's own.
            if not acknowledged and data.endswith(bytes(8)):
                conn.sendall(bytes(8))
                acknowledged = True
    codes = [sender.wait(60)] + [p.wait(60) for p in others]
    if any(codes) or not data.endswith(bytes(8)):
        raise SystemExit("damaged_input_sweep: capturing the stream failed (exits %s, %d bytes)" % (codes, len(data)))
    with open(out, "wb") as f:
        f.write(data)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("sweep")
    s.add_argument("--driver", required=True)
    s.add_argument("--inputs", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--lib", required=True)
    s.add_argument("--harness", help="the SV caller's harness (sv_call)")
    s.add_argument("--shuffler")
    s.add_argument("--families", default=",".join(FAMILY_INPUTS))
    s.add_argument("--count", type=int, default=600)
    s.add_argument("--seed", type=int, default=20261213)
    s.add_argument("--jobs", type=int, default=2)
    s.add_argument("--timeout", type=int, default=120)
    m = sub.add_parser("shuffler-inputs")
    m.add_argument("folder")
    m.add_argument("--seed", type=int, default=20261214)
    c = sub.add_parser("capture-stream")
    c.add_argument("shuffler")
    c.add_argument("frames")
    c.add_argument("out")
    c.add_argument("--group", type=int, default=1)
    d = sub.add_parser("damage")
    d.add_argument("src")
    d.add_argument("dst")
    d.add_argument("recipe")
    d.add_argument("--inputs", default=".")
    opt = p.parse_args()
    if opt.mode == "damage":
        apply_damage(opt.src, opt.dst, opt.recipe, opt.inputs)
        return 0
    if opt.mode == "shuffler-inputs":
        make_shuffler_inputs(opt.folder, opt.seed)
        return 0
    if opt.mode == "capture-stream":
        capture_stream(opt.shuffler, opt.frames, opt.out, opt.group)
        return 0
    return sweep(opt)


if __name__ == "__main__":
    sys.exit(main())
