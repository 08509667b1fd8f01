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
  input-changed           an input of the case folder is not what it was
                          before the run (a run wrote over it)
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
"foreign:NAME" (another input's bytes under this name), "line:N:TEXT"
(line N, 1-based, replaced by TEXT; "\t" stands for a tab) and
"column:C:TEXT" (field C, 1-based, of every line that is not a comment
replaced by TEXT). The same --seed gives the same cases.
Targeted cases (TARGETED) come on top of --count: for the cnv family, a
coverage count past what a read counter makes, target files off the
reference, and bit flips inside the panel's datatype messages and in the
heap references of its panel target names; for the sv family, damaged
evidence keys and tags, repeated lines, mapper SAMs that do not fit the
reference, harness options and the harness's output over each input.
Kinds in AIMED follow the first four rounds with damage aimed at what
their readers check (the shuffler's SAM lines); "splice:OFF:LEN:HEX" (LEN
bytes at OFF replaced by the HEX bytes) is one of its recipes.
"""
import argparse
import collections
import concurrent.futures
import filecmp
import gzip
import hashlib
import os
import random
import re
import resource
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
import zlib

CLASSES = ["exit0-identical", "clean-error", "silent-wrong", "error-without-filename", "crash", "timeout",
           "destroyed-path", "refused-valid", "input-changed"]
FAILING = {"silent-wrong", "error-without-filename", "crash", "timeout", "destroyed-path", "refused-valid",
           "input-changed"}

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
    # runtime: no damaged file; the driver's own road (thread counts, stop
    # signals, outputs it must not take) over the sv and cnv inputs.
    ("runtime", ["sref.fa", "sref.fa.fai", "tumor.bam", "tumor.bam.bai", "normal.bam", "normal.bam.bai",
                 "cref.fa", "cref.fa.fai", "targets.bed", "normals.cov.tsv", "ev.data.vcf.gz",
                 "ev.data.vcf.gz.tbi", "ev.mat.vcf.gz", "ev.mat.vcf.gz.tbi", "ev.bam", "ev.bam.bai", "pre.vcf.gz",
                 "pre.vcf.gz.tbi"]),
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
    "dedup-merge-rev": ["--algo", "Dedup", "--merge", "dm-merge.txt", "dedup-p2.txt", "dedup-p1.txt"],
    "qualcal-merge-rev": ["--algo", "QualCal", "--merge", "qc-merge.table", "qc-p2.part", "qc-p1.part"],
    "ref-metrics": T + ["-r", "ref.fa", "-i", "reads.bam", "--algo", "AlignmentStat", "aln.txt",
                        "--algo", "GCBias", "--summary", "gcs.txt", "gc.txt"],
    "qref-qualcal": T + ["-r", "qref.fa", "-i", "qreads.bam", "--algo", "QualCal", "-k", "known1.vcf.gz", "out.table"],
}

# Commands whose outputs must equal another command's undamaged outputs:
# a merge given its parts in another order writes what the in-order merge
# writes.
BASELINE = {"dedup-merge-rev": "dedup-merge", "qualcal-merge-rev": "qualcal-merge"}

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
# Commands whose trap output has side outputs named after it.
NAMED_AFTER_OUTPUT = {"cnv-call"}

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
    # Parts named in reverse order, and a part standing in for its sibling
    # (the same shard twice under two names), before the usual damage.
    ("merge-parts", ("preprocess", 0.08, [("dedup-merge-rev", "dedup-p1.txt"), ("qualcal-merge-rev", "qc-p2.part"),
                                          ("dedup-merge", "dedup-p2.txt"), ("qualcal-merge", "qc-p1.part")])),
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

# The other part of each merge: the first round of the merge-parts kind
# gives it under the part's name.
SIBLING = {"dedup-p1.txt": "dedup-p2.txt", "dedup-p2.txt": "dedup-p1.txt", "qc-p1.part": "qc-p2.part",
           "qc-p2.part": "qc-p1.part"}

# The runtime family's cases, judged by what the run must do rather than
# against an undamaged run:
#   refused-named    exit 1 naming what was refused (-t, the output, both
#                    inputs), the files there as they were
#   signal-clean     killed by the signal sent, the folder and the temp dir
#                    as they were (but for outputs moved into place whole
#                    before the signal), no helper command left running
#   finished-first   the run ended (exit 0) before the signal came
#   ran-together     inputs that only look alike ran (exit 0)
#   all-new          a signal aimed at the first commit (the driver's test
#                    hook): killed by it, every output new, no temp name left
#   helper-gone      the driver's (or the harness's) process group killed
#                    outright (SIGKILL), or the run stopped by Ctrl-C, while
#                    its mapper runs: the mapper died with it, also one in a
#                    session of its own (setsid) or left as a daemon
#   group-failed     (shuffler) a receiver stopped at a point of the stream:
#                    the sender ended with 255 naming the group, within its
#                    -t of the later of its deadline and the stop
#   failed-old       a side output that fails (a full device) while the
#                    other output is complete: exit 255 naming the file and
#                    the system's reason, every earlier output byte for byte
#   merged-same      healthy parts merged (exit 0) into the records of one
#                    run
#   merged-whole     parts that must merge did (exit 0): each read by its
#                    bytes (/dev/stdin redirected from a part, a block-gzip
#                    part renamed without ".gz") gives the in-order merge of
#                    the parts as named; a part with a block of one record
#                    added before its end-of-file block (its index left
#                    stale) gives it with that record, or is refused naming
#                    the part (refused-named)
#   merged-one-run   parts of one run typed another way (an input at another
#                    path or a staged copy, defaults stated, options in
#                    another order) merged (exit 0) to what the parts typed
#                    alike merge to
# and the failing ones:
#   dropped          exit 0 where a merge must hold every record of its
#                    parts, but its output is not that
#   refused-healthy  such parts refused, or merged to other records
#   accepted         exit 0 where a refusal was due
#   merged-other     healthy parts merged into other records than one run's
#   leftover         a file of the run left, or a file there changed
#   mixed            a signal at the commits left some outputs old
#   held             a stop signal not honoured within 60 s (a side output
#                    stalled on a FIFO nobody reads): killed outright
#   wrong-status     any other end (an abort, another exit status)
RUNTIME_CLASSES = ["refused-named", "signal-clean", "finished-first", "ran-together", "all-new", "helper-gone",
                   "group-failed", "failed-old", "merged-same", "merged-whole", "merged-one-run", "dropped", "accepted",
                   "merged-other", "leftover", "mixed", "held", "wrong-status", "timeout", "refused-healthy"]
RUNTIME_FAILING = {"dropped", "accepted", "merged-other", "leftover", "mixed", "held", "wrong-status", "timeout",
                   "refused-healthy"}
RT_SOMATIC = ["-r", "sref.fa", "-i", "tumor.bam", "-i", "normal.bam", "--algo"]
RT_SIGNAL_COMMANDS = {
    "vuvizedaduve": ["-t", "2"] + RT_SOMATIC + ["VUvizedaduve"] + SOMATIC + ["out.vcf.gz"],
    "tnsnv": ["-t", "2"] + RT_SOMATIC + ["TNsnv"] + SOMATIC + ["out.vcf.gz"],
    "mutaris": ["-t", "2"] + RT_SOMATIC + ["Mutaris"] + SOMATIC + ["out.vcf.gz"],
    "cnv-pon": CNV + ["--coverage", "normals.cov.tsv", "--create_pon", "pon-out.h5"],
}
# The files a Mutaris traversal writes and reads back.
RT_READBACK_OPTIONS = ["--pre_output", "--sv_data_tmp_output", "--sv_bam_tmp_output", "--sv_mate_tmp_output"]
# What Mutaris --sv_solver reads beside -r and -i.
RT_SOLVER_INPUTS = ["pre.vcf.gz", "ev.data.vcf.gz", "ev.mat.vcf.gz", "ev.bam"]
RT_SOLVER = (RT_SOMATIC + ["Mutaris"] + SOMATIC + ["--sv_solver", "--pre_output", "pre.vcf.gz", "--sv_data_tmp_output",
             "ev.data.vcf.gz", "--sv_bam_tmp_output", "ev.bam", "--sv_mate_tmp_output", "ev.mat.vcf.gz"])
# Mutaris's mapper in the signal cases: writes its process id and sleeps,
# so most signals land while a child of the run is running.
RT_MAPPER = "sh -c 'echo $$ > mapper.pid; exec sleep 60' mapper #"
# The mapper's shapes in the helper cases: the process that sleeps (and
# writes mapper.pid) is the shell's child, its grandchild through a
# pipeline, in a session of its own with its parent waiting, or a daemon in
# a session of its own whose parent is gone.
RT_MAPPER_SHAPES = {
    "plain": "sh -c 'echo $$ > mapper.pid; exec sleep 600' mapper #",
    "pipeline": "sh -c 'echo $$ > mapper.pid; exec sleep 600' mapper | cat #",
    "setsid": "setsid sh -c 'echo $$ > mapper.pid; exec sleep 600' mapper #",
    "daemon": "setsid -f sh -c 'echo $$ > mapper.pid; exec sleep 600' mapper; exec sleep 600 #",
}
RT_HARNESS = ["-r", "sref.fa", "--data", "ev.data.vcf.gz", "--mate", "ev.mat.vcf.gz", "--bam", "ev.bam", "--tumor",
              "TUMOR", "--normal", "NORMAL", "--sv_type", "ALL", "-t", "2"]
# Where a shuffler receiver stops in the stream (rt_stopping_receiver), and
# the sender's -t in those cases.
RT_SHUFFLER_STOPS = ["greeting", "message", "last message", "end mark", "keepalive", "SIGSTOP half",
                     "SIGSTOP whole"]
RT_SHUFFLER_T = 4
# Runs with several outputs for the signals aimed at the commits: each
# command and the outputs it writes.
RT_COMMIT_COMMANDS = {
    "tnsnv": (["-t", "2"] + RT_SOMATIC + ["TNsnv"] + SOMATIC +
              ["--call_stats_out", "out.cs.txt", "--power_out", "out.power.wig", "out.vcf.gz"],
              ["out.vcf.gz", "out.cs.txt", "out.power.wig"]),
    "tnsv": (["-t", "2"] + RT_SOMATIC + ["TNsv"] + SOMATIC + ["ev"], ["ev.bam", "ev.data.vcf.gz", "ev.mat.vcf.gz"]),
    "genotyper-tnsv": (["-t", "2"] + RT_SOMATIC + ["Genotyper", "g.vcf.gz", "--algo", "TNsv"] + SOMATIC + ["ev"],
                       ["g.vcf.gz", "ev.bam", "ev.data.vcf.gz", "ev.mat.vcf.gz"]),
}

# A run with a complete output and a side output that cannot finish: the
# side output (AlignmentStat's report, QualCal's table) is a FIFO nobody
# reads for the stop cases, /dev/full for the failure cases; g.vcf.gz
# (and its index) exist from an earlier run.
RT_SIDE_COMMAND = ["-t", "2", "-r", "sref.fa", "-i", "tumor.bam", "--algo", "Genotyper", "g.vcf.gz", "--algo"]
RT_SIDE_OUTPUTS = {"g.vcf.gz": b"an earlier run's output\n", "g.vcf.gz.tbi": b"an earlier run's index\n"}
# Values of the commit test hook that name no stop signal the run honours.
RT_HOOK_VALUES = ["", "abc", "0", "9", "17", "19", "15x", "64"]

# Other inputs of the family, given under a damaged file's name.
FOREIGN = {
    "preprocess": ["qc.table", "dedup-p1.txt", "reads.bam", "score.gz", "reads30.cram.crai", "ref.fa"],
    "sv": ["mapper.sam", "ev.mat.vcf.gz", "ev.bam", "pre.vcf.gz", "ev.data.vcf.gz", "sref.fa.fai"],
    "cnv": ["normals.cov.tsv", "pon.h5", "targets.bed", "case.cov.tsv"],
    "shuffler": ["reads.sam", "frames.bin", "r2.fq", "stream.bin"],
}


# --- targeted cases ------------------------------------------------------

# The panel's datatype messages as its writer stores them: IEEE 64-bit
# little-endian doubles and variable-length ASCII strings (24 bytes each).
PANEL_TYPES = [bytes.fromhex("11203f000800000000004000340b0034ff03000000000000"),
               bytes.fromhex("190100001000000010000000010000000000080000000000")]


def panel_flips(path):
    """(kind, recipe) of flips inside every datatype message of the panel
    (byte order, precision, exponent and mantissa fields, string class and
    character set) and in the object index of the heap references of
    /reduced_pon/axis1 (a name then reads as a neighbour's)."""
    with open(path, "rb") as f:
        data = f.read()
    recipes = []
    for body in PANEL_TYPES:
        # Version-2 object headers (panels written now) store the message
        # without its padding.
        body = body.rstrip(b"\0")
        at = data.find(body)
        while at >= 0:
            for off, x in ((1, 0x01), (2, 0x01), (4, 0x08), (8, 0x01), (12, 0x01), (13, 0x01), (16, 0x01),
                           (1, 0x10), (2, 0x10), (0, 0x01)):
                recipes.append(("cnv-panel-types", "flip:%d:%02x" % (at + off, x)))
            at = data.find(body, at + 1)
    import h5py  # the sweep runs under /usr/bin/python3, which has it
    with h5py.File(path, "r") as f:
        axis = f["/reduced_pon/axis1"]
        start, n = axis.id.get_offset(), axis.shape[0]
    for i in range(0, n, max(1, n // 12)):
        recipes.append(("cnv-panel-names", "flip:%d:01" % (start + 16 * i + 12)))
    return recipes


def cnv_targeted(inputs):
    """(kind, command, damaged file, recipe) of the cnv family's targeted
    cases."""
    cases = []
    # The first count of the first row, then one mid-table: 1e308, 1e306
    # and a count past the bound.
    for cmd, name in (("cnv-call", "case.cov.tsv"), ("cnv-pon", "normals.cov.tsv")):
        with open(os.path.join(inputs, name)) as f:
            lines = f.read().split("\n")
        first = next(i for i, l in enumerate(lines) if l and not l.startswith(("#", "contig")))
        for row, value in ((first, "1e308"), (first + len(lines) // 2, "1e306"), (first + 7, "2000000000000"),
                           (first + 11, "12.5")):
            fields = lines[row].split("\t")
            fields[4] = value
            cases.append(("cnv-counts", cmd, name, "line:%d:%s" % (row + 1, "\\t".join(fields))))
    # Target files off the reference: every target on a contig it lacks, or
    # one past its contig's end.
    with open(os.path.join(inputs, "cref.fa.fai")) as f:
        contigs = [l.split("\t") for l in f.read().split("\n") if l]
    with open(os.path.join(inputs, "targets.bed")) as f:
        bed = f.read().split("\n")
    for cmd in ("cnv-call", "cnv-pon"):
        cases.append(("cnv-bed-ref", cmd, "targets.bed", "column:1:chrNOPE"))
        for n, line in enumerate(bed, 1):
            fields = line.split("\t")
            if len(fields) >= 4 and fields[0] == contigs[-1][0]:
                length = int(contigs[-1][1])
                fields[1:3] = [str(length + 21498), str(length + 21698)]
                cases.append(("cnv-bed-ref", cmd, "targets.bed", "line:%d:%s" % (n, "\\t".join(fields))))
                break
    for kind, recipe in panel_flips(os.path.join(inputs, "pon.h5")):
        cases.append((kind, "cnv-call", "pon.h5", recipe))
    return cases




# Targeted cases: damages a reader must see for what they are, each a
# fixed (command, file, RECIPE) and run in full whatever --count (a
# RECIPE of the forms below; the file is the one the run must name).
# "vcfkey:N:KEY:VALUE" sets INFO KEY of body line N (mod the line count;
# "all": every line) of a block-gzip VCF, "vcfcol:N:COL:VALUE" its column
# COL (0-based; VALUE "-" cuts the line before COL), "vcfdup:N" writes line
# N twice; each re-compresses and re-indexes the file. "bamtags:TAG=VALUE,..." sets (an
# empty VALUE strips) aux tags on every record of a BAM, "bamheader" keeps
# its header alone; each re-indexes. "samcol:N:COL:VALUE" sets column COL
# of mapped SAM record N (or "all"), "samsq:LN+K" adds K to every @SQ length (a
# mapper run on another genome), "samsq:+NAME" adds an @SQ line of a
# contig the reference lacks. "args:WORDS" (no file damaged) gives the
# command extra words and must be refused naming the file field (here the
# option); "output:NAME" names input NAME as the command's output, which
# must be refused with every input unchanged.
ALL_INPUT_OUTPUTS = ["ev.bam", "ev.bam.bai", "ev.data.vcf.gz", "ev.data.vcf.gz.tbi", "ev.mat.vcf.gz",
                     "ev.mat.vcf.gz.tbi", "sref.fa", "sref.fa.fai"]
SV_TARGETED = collections.OrderedDict([
    ("sv-evidence-keys", ("sv", [(c, "ev.data.vcf.gz", r) for c in ("sv-call", "mutaris-solver") for r in (
        "vcfkey:7:rct:abc", "vcfkey:all:rct:-1", "vcfkey:9:tmapq:abc", "vcfkey:all:type:Q",
        "vcfkey:11:rct:4294967296", "vcfkey:all:end:-5", "vcfkey:13:rd:abc", "vcfcol:all:7:.",
        "vcfcol:15:5:-", "vcfkey:all:tmapq:abc")] + [(c, "ev.mat.vcf.gz", r) for c in ("sv-call", "mutaris-solver")
                                                     for r in (
        "vcfkey:all:AR:9", "vcfkey:21:TN:7", "vcfkey:all:aprmapq:-5", "vcfcol:23:2:.", "vcfkey:24:aprpos:abc",
        "vcfcol:25:5:x", "vcfkey:all:TN:7", "vcfcol:all:2:.")])),
    ("sv-repeated-lines", ("sv", [(c, f, "vcfdup:%s" % n) for c in ("sv-call", "mutaris-solver")
                                  for f in ("ev.data.vcf.gz", "ev.mat.vcf.gz") for n in (3, 40, "all")])),
    ("sv-evidence-tags", ("sv", [(c, "ev.bam", r) for c in ("sv-call", "mutaris-solver") for r in (
        "bamtags:AR=,TN=,OR=", "bamtags:AR=", "bamtags:TN=7", "bamtags:OR=2", "bamheader")])),
    ("mapper-reference", ("sv", [("sv-call-map", "mapper.sam", r) for r in (
        "samcol:0:2:chrZ", "samcol:all:2:chrZ", "samcol:0:3:99999999", "samcol:all:3:99999999",
        "samsq:LN+1000", "samsq:+chrZ", "samcol:all:5:1M", "samcol:0:5:4Q", "samcol:all:10:II")])),
    ("sv-harness-options", ("sv", [("sv-call", named, "args:" + w) for w, named in (
        ("--param minReadPairSupport=-1", "minReadPairSupport"), ("--syn_mode 99", "syn_mode"),
        ("--cluster_chunk 0", "cluster_chunk"), ("--cluster_chunk -1", "cluster_chunk"),
        ("--param MaxGap=-100", "MaxGap"), ("-t -1", "threads"), ("--param syn_mode=2", "syn_mode"),
        ("--param min_mapQ=256", "min_mapQ"))])),
    ("sv-harness-output", ("sv", [("sv-call", n, "output:" + n) for n in ALL_INPUT_OUTPUTS])),
])


def sv_targeted(_inputs):
    """(kind, command, damaged file, recipe) of the sv family's targeted
    cases."""
    return [(kind, cmd, name, recipe) for kind, (_, triples) in SV_TARGETED.items()
            for cmd, name, recipe in triples]


TARGETED = {"cnv": cnv_targeted, "sv": sv_targeted}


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
AIMED = {"sam": sam_targets}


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
    elif kind in ("line", "column"):
        with open(src, "rb") as f:
            lines = f.read().split(b"\n")
        where, _, text = arg.partition(":")
        text = text.replace("\\t", "\t").encode()
        if kind == "line":
            lines[int(where) - 1] = text
        else:
            col = int(where) - 1
            for i, l in enumerate(lines):
                fields = l.split(b"\t")
                if l and not l.startswith(b"#") and len(fields) > col:
                    fields[col] = text
                    lines[i] = b"\t".join(fields)
        data = b"\n".join(lines)
    elif kind in ("vcfkey", "vcfcol", "vcfdup"):
        return edit_vcf(src, dst, kind, arg)
    elif kind in ("bamtags", "bamheader"):
        return edit_bam(src, dst, kind, arg)
    elif kind in ("samcol", "samsq"):
        with open(src) as f:
            data = edit_sam(f.read().splitlines(True), kind, arg).encode()
    elif kind == "splice":
        off, n, text = arg.split(":")
        with open(src, "rb") as f:
            data = f.read()
        data = data[:int(off)] + bytes.fromhex(text) + data[int(off) + int(n):]
    else:
        raise SystemExit("unknown damage " + recipe)
    with open(dst, "wb") as f:
        f.write(data)


def unlink_index(dst, suffix):
    """The case folder links the undamaged index: a re-index must write a
    file of its own, never through the link."""
    if os.path.lexists(dst + suffix):
        os.unlink(dst + suffix)


def edit_vcf(src, dst, kind, arg):
    text = subprocess.run(["bgzip", "-dc", src], check=True, capture_output=True).stdout.decode()
    lines = text.splitlines(True)
    body = [i for i, l in enumerate(lines) if not l.startswith("#")]
    parts = arg.split(":")
    # "all" damages every body line, so that the damage reaches the calls.
    targets = body if parts[0] == "all" else [body[int(parts[0]) % len(body)]]
    for at in reversed(targets):
        if kind == "vcfdup":
            lines.insert(at, lines[at])
            continue
        cols = lines[at].rstrip("\n").split("\t")
        if kind == "vcfkey":
            key, value = parts[1], ":".join(parts[2:])
            cols[7] = ";".join(key + "=" + value if e.split("=")[0] == key else e for e in cols[7].split(";"))
        else:
            col, value = int(parts[1]), ":".join(parts[2:])
            cols = cols[:col] if value == "-" else cols[:col] + [value] + cols[col + 1:]
        lines[at] = "\t".join(cols) + "\n"
    with open(dst, "wb") as f:
        f.write(subprocess.run(["bgzip", "-c"], input="".join(lines).encode(), check=True,
                               capture_output=True).stdout)
    unlink_index(dst, ".tbi")
    subprocess.run(["tabix", "-f", "-p", "vcf", dst], check=True)


def edit_bam(src, dst, kind, arg):
    if kind == "bamheader":
        subprocess.run(["samtools", "view", "-H", "-b", "-o", dst, src], check=True)
    else:
        tags = dict(t.split("=") for t in arg.split(","))
        out = []
        for line in subprocess.run(["samtools", "view", "-h", src], check=True, capture_output=True,
                                   text=True).stdout.splitlines():
            if not line.startswith("@"):
                cols = [c for c in line.split("\t") if c[:2] not in tags or c[2:3] != ":"]
                cols += ["%s:i:%s" % (t, v) for t, v in tags.items() if v]
                line = "\t".join(cols)
            out.append(line + "\n")
        subprocess.run(["samtools", "view", "-b", "-o", dst, "-"], input="".join(out), text=True, check=True)
    unlink_index(dst, ".bai")
    subprocess.run(["samtools", "index", dst], check=True)


def edit_sam(lines, kind, arg):
    if kind == "samsq":
        if arg.startswith("+"):
            last = max(i for i, l in enumerate(lines) if l.startswith("@SQ"))
            lines.insert(last + 1, "@SQ\tSN:%s\tLN:5000\n" % arg[1:])
        else:
            add = int(arg.split("+")[1])
            lines = [re.sub(r"\tLN:(\d+)", lambda m: "\tLN:%d" % (int(m.group(1)) + add), l)
                     if l.startswith("@SQ") else l for l in lines]
        return "".join(lines)
    n, col, value = arg.split(":", 2)
    mapped = [i for i, l in enumerate(lines) if not l.startswith("@") and not int(l.split("\t")[1]) & 4]
    for at in mapped if n == "all" else [mapped[int(n) % len(mapped)]]:
        cols = lines[at].rstrip("\n").split("\t")
        cols[int(col)] = value
        lines[at] = "\t".join(cols) + "\n"
    return "".join(lines)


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


def input_states(folder, names):
    """What each input of a case folder is: a link (to where) or a file
    (its size, time and inode), so a run that writes over one shows."""
    states = {}
    for name in names:
        path = os.path.join(folder, name)
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            states[name] = None
            continue
        if stat.S_ISLNK(st.st_mode):
            target = os.stat(path) if os.path.exists(path) else None
            states[name] = ("link", os.readlink(path),
                            target and (target.st_size, target.st_mtime_ns, target.st_ino))
        else:
            states[name] = ("file", st.st_size, st.st_mtime_ns, st.st_ino)
    return states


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


def run_program(programs, folder, command, timeout, args=None):
    """Runs one command in `folder` (with `args` in place of its own when
    given): (exit status, or -signal, or None for a timeout; standard error
    of every process; the peer a receiver must name, or None)."""
    program, own = PROGRAM_COMMANDS[command]
    args = own if args is None else args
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
    # The runs read it from their own folders.
    opt.lib = os.path.abspath(opt.lib)
    runs = os.path.join(out, "runs")
    shutil.rmtree(runs, ignore_errors=True)
    os.makedirs(runs)
    programs = {"driver": os.path.abspath(opt.driver)}
    if opt.harness:
        programs["sv_call"] = os.path.abspath(opt.harness)
    if opt.shuffler:
        programs["shuffler"] = os.path.abspath(opt.shuffler)
    # The runtime family's helper and shuffler cases run these too.
    opt.programs = programs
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
    # A name two families share (the runtime family reuses the sv and cnv
    # inputs) is linked once.
    linked = list(dict.fromkeys(n for f in families for n in FAMILY_INPUTS[f]))

    # Undamaged runs of every command.
    used = sorted({BASELINE.get(c, c) for _, _, pairs in kinds.values() for c, _ in pairs})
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
    while counts and sum(counts.values()) < opt.count:
        counts[max(counts, key=counts.get)] += 1
    cases = []
    aimed_at = {}
    for kind, (_, _, pairs) in kinds.items():
        for _, name in pairs:
            if kind in AIMED:
                with open(os.path.join(opt.inputs, name), "rb") as f:
                    aimed_at[(kind, name)] = AIMED[kind](f.read())
    for kind, (family, _, pairs) in kinds.items():
        for j in range(counts[kind]):
            cmd, name = pairs[j % len(pairs)]
            rng = random.Random("%d:%s:%d" % (opt.seed, kind, j))
            size = os.path.getsize(os.path.join(opt.inputs, name))
            # The first four rounds over the pairs: empty, junk, text junk and
            # a foreign file; then byte flips and truncations.
            recipe = plan_damage(rng, j // len(pairs) if j < len(pairs) * 4 else 4, size, name, FOREIGN[family])
            if kind == "merge-parts" and j < len(pairs):
                recipe = "foreign:" + SIBLING[name]
            aimed = aimed_at.get((kind, name))
            if aimed and len(pairs) * 4 <= j < len(pairs) * 4 + len(aimed):
                recipe = aimed[j - len(pairs) * 4]
            # Every fourth case of a command with a trap output names it
            # through a link, every fourth after that through a FIFO.
            trap = None
            if cmd in TRAPS and j % 4 == 1:
                trap = "link"
            elif cmd in TRAPS and j % 4 == 3:
                # An output with files named after it (CNV's calls) cannot
                # be a FIFO: the run refuses it before it reads anything.
                trap = "link" if cmd in NAMED_AFTER_OUTPUT else "fifo"
            cases.append(("%s-%03d" % (kind, j), kind, cmd, name, recipe, trap))
    targeted = collections.OrderedDict()
    for family in families:
        for kind, cmd, name, recipe in TARGETED.get(family, lambda _: [])(opt.inputs):
            j = targeted.setdefault(kind, [family, 0])[1]
            targeted[kind][1] += 1
            cases.append(("%s-t%03d" % (kind, j), kind, cmd, name, recipe, None))
    for kind, (family, _) in targeted.items():
        kinds[kind] = (family, 0, [])

    def run_case(case):
        cid, kind, cmd, name, recipe, trap_kind = case
        folder = os.path.join(runs, cid)
        link_inputs(folder, opt.inputs, linked)
        how, _, what = recipe.partition(":")
        args = None
        if how == "args":
            # No file damaged: the words go before the output operand.
            own = PROGRAM_COMMANDS[cmd][1]
            args = own[:-1] + what.split() + own[-1:]
        elif how == "output":
            # A copy of its own, so that a run writing over it cannot reach
            # the undamaged input behind the link.
            os.unlink(os.path.join(folder, what))
            shutil.copyfile(os.path.join(opt.inputs, what), os.path.join(folder, what))
            args = PROGRAM_COMMANDS[cmd][1][:-1] + [what]
        else:
            os.unlink(os.path.join(folder, name))
            apply_damage(os.path.join(opt.inputs, name), os.path.join(folder, name), recipe, opt.inputs)
        before = input_states(folder, linked)
        trap = Trap(folder, TRAPS[cmd], trap_kind) if trap_kind else None
        started = time.time()
        rc, err, peer = run_program(programs, folder, cmd, opt.timeout, args)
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
            want = base[BASELINE.get(cmd, cmd)]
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
        changed = [n for n, st in input_states(folder, linked).items() if st != before[n]]
        if how == "output" and not changed and not filecmp.cmp(os.path.join(opt.inputs, what),
                                                               os.path.join(folder, what), shallow=False):
            changed = [what]
        cls = classify(rc, err, same, peer or name, folder, intact)
        if changed:
            cls = "input-changed"
            detail = "changed: " + ",".join(changed)
        if rc not in (0, None) and isinstance(expected, dict) and cls == "clean-error":
            cls = "refused-valid"
            detail = "the input is well formed"
        if not intact:
            detail = "%s output %s is no longer one" % (trap.kind, TRAPS[cmd])
        if cls not in FAILING:
            shutil.rmtree(folder)
            shutil.rmtree(folder + ".trap", ignore_errors=True)
        elif PROGRAM_COMMANDS[cmd][0] in ("driver", "sv_call"):
            program, own = PROGRAM_COMMANDS[cmd]
            with open(os.path.join(folder, "replay.sh"), "w") as f:
                f.write("#!/bin/sh\n# %s: %s damaged by %s\ncd \"$(dirname \"$0\")\" && exec \"${PROGRAM:-%s}\" %s\n"
                        % (cid, name, recipe, programs[program], shell_quote(args or own)))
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
    table = collections.OrderedDict((k, collections.Counter()) for k in list(kinds) + list(targeted))
    family_of = dict((k, v[0]) for k, v in list(kinds.items()) + list(targeted.items()))
    traps = collections.Counter()
    for _, kind, _, _, _, _, cls, _, _, trap in results:
        table[kind][cls] += 1
        if trap:
            traps[trap] += 1
            traps[trap + " destroyed"] += cls == "destroyed-path"
    lines = ["%-18s %6s " % ("kind", "total") + " ".join("%s" % c for c in CLASSES)]
    total = collections.Counter()
    by_family = collections.OrderedDict((f, collections.Counter()) for f in families)
    for kind, c in table.items():
        total.update(c)
        by_family[family_of[kind]].update(c)
        lines.append("%-18s %6d " % (kind, sum(c.values())) + " ".join("%*d" % (len(x), c[x]) for x in CLASSES))
    if len(families) > 1:
        for family, c in by_family.items():
            lines.append("%-18s %6d " % ("(" + family + ")", sum(c.values())) +
                         " ".join("%*d" % (len(x), c[x]) for x in CLASSES))
    lines.append("%-18s %6d " % ("all", sum(total.values())) + " ".join("%*d" % (len(x), total[x]) for x in CLASSES))
    lines.append("outputs given as links: %d, destroyed %d; as FIFOs: %d, destroyed %d"
                 % (traps["link"], traps["link destroyed"], traps["fifo"], traps["fifo destroyed"]))
    runtime_failing = 0
    if "runtime" in families:
        runtime_lines, runtime_failing = runtime_sweep(opt, programs["driver"], runs, linked)
        lines += runtime_lines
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
    failing = sum(total[c] for c in FAILING) + runtime_failing
    print("damaged_input_sweep: %d damaged inputs in %.0f s; %d failing cases in %s/failures.tsv"
          % (len(results), time.time() - started, failing, out, ))
    return 1 if failing else 0


# --- runtime cases --------------------------------------------------------

def rt_snapshot(folder):
    """Every entry under `folder` (links not followed) with its type, size
    and modification time; the run's log and the mapper's pid file aside."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            if rel in ("stderr.log", "mapper.pid"):
                continue
            st = os.lstat(path)
            # A directory's time changes with what is made and removed in it.
            regular = stat.S_ISREG(st.st_mode)
            seen[rel] = (stat.S_IFMT(st.st_mode), st.st_size if regular else 0, st.st_mtime_ns if regular else 0)
    return seen


def rt_changes(before, after):
    names = sorted(set(before) | set(after))
    return [n for n in names if before.get(n) != after.get(n)]


def rt_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def rt_reset_stop_signals():
    # A sweep started in the background of a script ignores SIGINT, and a
    # child would inherit that; a handler of our own is reset by exec.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
        signal.signal(sig, signal.SIG_DFL)
    # A run ended by SIGQUIT dumps core; not into the folder compared.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def rt_plan(opt):
    """(case id, group, recipe) of every runtime case."""
    rng = random.Random("%d:runtime" % opt.seed)
    cases = [("thread-bound-%s" % v, "thread", ("bound", v)) for v in ("0", "-3", "1025", "100000", "4294967298")]
    cases.append(("thread-nproc", "thread", ("nproc",)))
    stops = [("INT", signal.SIGINT), ("TERM", signal.SIGTERM), ("HUP", signal.SIGHUP), ("PIPE", signal.SIGPIPE),
             ("QUIT", signal.SIGQUIT), ("USR1", signal.SIGUSR1), ("USR2", signal.SIGUSR2), ("ALRM", signal.SIGALRM)]
    per = max(1, opt.count // 200)
    for cmd in RT_SIGNAL_COMMANDS:
        for name, sig in stops:
            for k in range(per):
                # Half the runs keep their scratch beside the output, half in a temp dir.
                cases.append(("signal-%s-%s-%d" % (cmd, name, k), "signal",
                              ("signal", cmd, sig, round(rng.uniform(0.05, 1.5), 2), (k + len(name)) % 2 == 0)))
    cases += [("signal-%s-head" % cmd, "signal", ("head", cmd)) for cmd in ("vuvizedaduve", "mutaris")]
    cases += [("commit-%s-%s" % (cmd, name), "commit", ("commit", cmd, sig))
              for cmd in RT_COMMIT_COMMANDS for name, sig in stops]
    cases += [("helper-%s-%s" % (stop, shape), "helper", (stop, shape))
              for stop in ("sigkill", "sigint") for shape in RT_MAPPER_SHAPES]
    cases += [("helper-harness-%s-%s" % (stop, shape), "helper", (stop, shape, "harness"))
              for stop in ("sigkill", "sigint") for shape in ("plain", "setsid", "daemon")]
    cases += [("shuffler-stop-%s" % point.replace(" ", "-"), "shuffler-stop", ("shuffler-stop", point))
              for point in RT_SHUFFLER_STOPS]
    # A side output stalled on a FIFO nobody reads, then each stop signal;
    # a side output on a full device.
    cases += [("side-stall-%s-%s" % (algo, name), "side", ("stall", algo, sig))
              for algo in ("AlignmentStat", "QualCal") for name, sig in stops]
    cases += [("side-full-%s" % algo, "side", ("full", algo)) for algo in ("AlignmentStat", "QualCal")]
    cases += [("hook-value-%s" % (v or "empty"), "output", ("hook", v)) for v in RT_HOOK_VALUES]
    # A file the run reads back that is no regular file: refused before the run.
    cases += [("output-readback-%s-%s" % (form, option[2:].replace("_", "-")), "output", ("readback", option, form))
              for option in RT_READBACK_OPTIONS for form in ("devnull", "fifo-read", "link-device")]
    cases += [("output-%s" % what, "output", (what,)) for what in ("readonly", "pre-output", "copy-input",
                                                                   "split-inputs")]
    # Outputs over indexes: every input of --sv_solver and every part of
    # Mutaris's merges with its index, and the second names of the indexes
    # of -i and -r.
    for target in RT_SOLVER_INPUTS + [n + ".tbi" for n in RT_SOLVER_INPUTS if n.endswith(".gz")] + ["ev.bam.bai"]:
        cases.append(("over-solver-%s" % target, "over-index", ("over", "solver", target)))
    for mode, part in (("--merge", "pre.vcf.gz"), ("--merge_sv_data", "ev.data.vcf.gz"),
                       ("--merge_sv_mate", "ev.mat.vcf.gz")):
        cases.append(("over-merge%s" % mode[7:].replace("_", "-"), "over-index", ("over", mode, part)))
    cases += [("over-stem-%s" % what, "over-index", ("over", "stem", what)) for what in ("bai", "fai")]
    cases += [("merge-%s-%s" % (algo, fault), "merge", ("merge", algo, fault))
              for algo, faults in RT_MERGE_FAULTS.items() for fault in faults]
    return cases


# Merges from streams and of mismatched or damaged parts: each is refused
# (exit 1) naming the part(s), the folder as it was after the parts were
# made. Those of RT_MERGE_WHOLE must merge instead (merged-whole). The
# gz- cases make block-gzip parts: a block of a record outside the part's
# regions added before its end-of-file block, a part cut before that block.
# The cut- cases cut a text part short at a line's end, mid-line and in
# half, and an evidence part at a block boundary that ends a line: each is
# refused naming it.
# The structural-variant evidence parts of TNsv and of Mutaris (shards sv1
# and sv_2, whose mate parts hold lines at mates on the other shard) are
# joined by Mutaris's evidence merges: untouched parts must merge into one
# TNsv run's file (RT_MERGE_HEALTHY); a mate line whose own read was moved
# onto the other shard, parts of another sample and TNsv parts with
# Mutaris's are refused.
RT_MERGE_FAULTS = {
    "genotyper": ["stdin", "fifo", "other-sample", "other-options", "narrower-interval", "edited-region",
                  "gz-block-outside", "gz-cut", "stdin-file", "gz-stdin-file", "gz-renamed", "gz-block-added",
                  "absolute-input", "staged-input", "stated-defaults", "callback-defaults", "cut-line", "cut-mid",
                  "cut-half"],
    "tnsnv": ["stdin", "fifo", "other-sample", "other-options", "other-kind", "narrower-interval",
              "edited-region", "stdin-file", "absolute-input", "names-reordered", "callback-defaults",
              "inputs-reordered", "cut-line", "cut-mid", "cut-half"],
    "mutaris-sv": ["untouched-data", "untouched-mate", "anchor-outside", "other-sample", "cut-data", "cut-mate"],
}
RT_MERGE_HEALTHY = {"untouched-data", "untouched-mate"}
RT_SV_ALGOS = {"tnsv": "TNsv", "mutaris-sv": "Mutaris"}
RT_MERGE_WHOLE = {"stdin-file", "gz-stdin-file", "gz-renamed", "gz-block-added"}
# The cases above whose parts are one run's, typed another way: they must
# merge to what p1 and p2 merge to. (A part of another BAM of the same
# sample merges with a warning: a shard may be given its own reads.)
# Defaults stated through rows that set their value by a callback (a
# float's as help shows it) and the -i inputs in another order are one
# run's too.
RT_MERGE_ONE_RUN = {"absolute-input", "staged-input", "stated-defaults", "names-reordered", "callback-defaults",
                    "inputs-reordered"}
BGZF_EOF_SIZE = 28


def bgzf_block(data):
    """One block-gzip block holding `data` (bytes)."""
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed = packer.compress(data) + packer.flush()
    size = 18 + len(packed) + 8
    head = b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<HBBHH", 6, ord("B"), ord("C"), 2, size - 1)
    return head + packed + struct.pack("<II", zlib.crc32(data) & 0xffffffff, len(data))


def bgzf_line_boundary(data):
    """The offset of the last block-gzip block boundary before the
    end-of-file block that ends a line (before that block when none does)."""
    text, at, found = b"", 0, None
    while at < len(data) - BGZF_EOF_SIZE:
        size = struct.unpack("<H", data[at + 16:at + 18])[0] + 1
        if text.endswith(b"\n"):
            found = at
        text += zlib.decompress(data[at + 18:at + size - 8], -15)
        at += size
    return found if found else len(data) - BGZF_EOF_SIZE


def read_by_bytes(path):
    with open(path, "rb") as f:
        data = f.read()
    return (gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data).decode("utf-8", "replace")


def record_lines(path):
    """The record lines of a VCF or a TNsnv call-stats table (whose column
    line, without '#', is a header the merge writes once)."""
    return [l for l in read_by_bytes(path).splitlines(True)
            if not l.startswith("#") and not l.startswith("contig\tposition\t")]


def rt_merge_part(algo, part, shard, fault, folder="."):
    """The driver words of one part's --shard run; `fault` makes it a part
    of another sample, other options, a narrower --interval, another input,
    or one of the same run typed another way."""
    words = ["-t", "2", "-r", "sref.fa"]
    tumor = {"absolute-input": os.path.join(os.path.abspath(folder), "tumor.bam"),
             "staged-input": "stage/tumor.bam", "other-input": "tumor.sub.bam"}.get(fault, "tumor.bam")
    if fault == "narrower-interval":
        words += ["--interval", shard]
        shard = shard.split(":")[0]
    words += ["--shard", shard]
    if algo in RT_SV_ALGOS:
        names = SOMATIC if fault != "other-sample" else ["--tumor_sample", "NORMAL", "--normal_sample", "TUMOR"]
        words += ["-i", "tumor.bam", "-i", "normal.bam", "--algo", RT_SV_ALGOS[algo]] + names
        if algo == "tnsv":
            return words + [part]
        return words + ["--sv_data_tmp_output", part + ".data.vcf.gz", "--sv_mate_tmp_output", part + ".mat.vcf.gz",
                        "--sv_bam_tmp_output", part + ".bam", part + ".vcf.gz"]
    if algo == "genotyper":
        words += ["-i", "normal.bam" if fault == "other-sample" else tumor, "--algo", "Genotyper"]
        if fault == "other-options":
            words += ["--call_conf", "50", "--emit_conf", "50"]
        if fault == "stated-defaults":
            words += ["--call_conf", "3e1", "--emit_conf", "30.0", "--emit_mode", "Variant"]
        if fault == "callback-defaults":
            words += ["--var_type", "snp"]
        if fault in ("edited-region", "gz-block-added", "gz-block-outside", "gz-cut"):
            # Every site, so that the part has records to lose.
            words += ["--emit_mode", "all"]
        return words + [part + (".vcf.gz" if fault and fault.startswith("gz-") else ".vcf")]
    names = SOMATIC if fault != "other-sample" else ["--tumor_sample", "NORMAL", "--normal_sample", "TUMOR"]
    if fault == "names-reordered":
        names = names[2:] + names[:2]
    inputs = ["-i", tumor, "-i", "normal.bam"]
    if fault == "inputs-reordered":
        inputs = inputs[2:] + inputs[:2]
    words += inputs + ["--algo", "TNsnv"] + names
    if fault == "other-options":
        words += ["--min_base_qual", "20"]
    if fault == "callback-defaults":
        words += ["--max_alt_mapq", "20", "--min_normal_lod", "2.2", "--power_allele_frac", "0.3"]
    return words + ["--call_stats_out", part + ".cs.txt", "--stdcov_out", part + ".wig", part + ".vcf.gz"]


def rt_sv_merge_run(opt, driver, folder, algo, fault):
    """One merge case of the evidence parts: (class, detail)."""
    log = os.path.join(folder, "stderr.log")
    contigs = [l.split("\t")[0] for l in open(os.path.join(folder, "sref.fa.fai"))]
    runs = [("p1", contigs[0], algo, None), ("p2", ",".join(contigs[1:]), algo, None)]
    if fault == "other-sample":
        runs[1] = ("p2", runs[1][1], algo, fault)
    elif fault == "with-mutaris":
        runs[1] = ("p2", runs[1][1], "mutaris-sv", None)
    for part, shard, how, case in runs:
        r = subprocess.run([driver] + rt_merge_part(how, part, shard, case), cwd=folder, capture_output=True)
        if r.returncode != 0:
            return "wrong-status", "part %s: exit %d: %s" % (part, r.returncode,
                                                             first_error(r.stderr.decode("utf-8", "replace")))
    kind = "data" if fault in ("untouched-data", "cut-data") else "mat"
    parts = ["p1.%s.vcf.gz" % kind, "p2.%s.vcf.gz" % kind]
    named = parts
    if fault.startswith("cut-"):
        path = os.path.join(folder, parts[1])
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)  # a link to the part made in this folder is not replaced in place
        with open(path, "wb") as f:
            f.write(data[:bgzf_line_boundary(data)])
        named = [parts[1]]
    elif fault == "anchor-outside":
        # One mate line of p1's own reads (on its first contig) said to be
        # a read of the other contig, re-indexed: the line's place (its
        # mate's) is unchanged.
        path = os.path.join(folder, parts[0])
        lines = gzip.open(path, "rt").read().splitlines(True)
        at = next((i for i, l in enumerate(lines) if ";aprrname=%s;" % contigs[0] in l), None)
        if at is None:
            return "wrong-status", "p1 holds no mate line to move"
        lines[at] = lines[at].replace(";aprrname=%s;" % contigs[0], ";aprrname=%s;" % contigs[1])
        os.remove(path)
        plain = path[:-3]
        with open(plain, "w") as f:
            f.writelines(lines)
        subprocess.run(["bgzip", "-f", plain], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", path], check=True)
        named = [parts[0], "%s:" % contigs[1]]
    elif fault == "other-sample" or fault == "with-mutaris":
        named = parts
    # Parts named in reverse order: the merge puts them in genome order.
    merge = ["--algo", "Mutaris", "--merge_sv_data" if kind == "data" else "--merge_sv_mate", "out.vcf.gz"]
    before = rt_snapshot(folder)
    with open(log, "wb") as err:
        try:
            rc = subprocess.run([driver] + merge + parts[::-1], cwd=folder, stdout=subprocess.DEVNULL, stderr=err,
                                timeout=opt.timeout).returncode
        except subprocess.TimeoutExpired:
            rc = None
    text = open(log, "rb").read().decode("utf-8", "replace")
    if rc is None:
        return "timeout", "the merge hung"
    if fault in RT_MERGE_HEALTHY:
        if rc != 0:
            return "wrong-status", "healthy parts: exit %d: %s" % (rc, first_error(text))
        # One TNsv run's file: both algos write the same evidence.
        r = subprocess.run([driver, "-t", "2", "-r", "sref.fa", "-i", "tumor.bam", "-i", "normal.bam", "--algo", "TNsv"]
                           + SOMATIC + ["one"], cwd=folder, capture_output=True)
        if r.returncode != 0:
            return "wrong-status", "the one run: exit %d" % r.returncode
        body = lambda name: [l for l in gzip.open(os.path.join(folder, name), "rt") if not l.startswith("#")]
        if body("out.vcf.gz") != body("one.%s.vcf.gz" % kind):
            return "merged-other", "the merged file differs from one run's"
        return "merged-same", ""
    if rc == 0:
        return "accepted", "exit 0"
    changed = rt_changes(before, rt_snapshot(folder))
    if changed:
        return "leftover", "changed: " + ",".join(changed[:5])
    if rc == 1 and all(n in text for n in named):
        return "refused-named", ""
    return "wrong-status", "exit %s: %s" % (rc, first_error(text))


def rt_merge_run(opt, driver, folder, recipe):
    """One merge case: (class, detail)."""
    _, algo, fault = recipe
    if algo in RT_SV_ALGOS:
        return rt_sv_merge_run(opt, driver, folder, algo, fault)
    log = os.path.join(folder, "stderr.log")
    contigs = [l.split("\t") for l in open(os.path.join(folder, "sref.fa.fai"))]
    first, second = contigs[0][0], contigs[1][0]
    half = int(contigs[1][1]) // 2
    runs = [("p1", first, None), ("p2", second, None)]
    if fault == "staged-input":
        os.makedirs(os.path.join(folder, "stage"), exist_ok=True)
        for f in ("tumor.bam", "tumor.bam.bai"):
            shutil.copyfile(os.path.join(folder, f), os.path.join(folder, "stage", f))
    if fault == "other-input":
        subprocess.run(["samtools", "view", "-b", "-s", "7.9", "-o", "tumor.sub.bam", "tumor.bam"], cwd=folder,
                       check=True)
        subprocess.run(["samtools", "index", "tumor.sub.bam"], cwd=folder, check=True)
    if fault in ("other-sample", "other-options", "other-input") or fault in RT_MERGE_ONE_RUN:
        runs.append(("pf", second, fault))
    elif fault == "narrower-interval":
        runs.append(("pf", "%s:%d-%s" % (second, half + 1, contigs[1][1]), fault))
    for part, shard, how in runs:
        how = how or (fault if fault == "edited-region" or fault.startswith("gz-") else None)
        r = subprocess.run([driver] + rt_merge_part(algo, part, shard, how, folder), cwd=folder, capture_output=True)
        if r.returncode != 0:
            return "wrong-status", "part %s: exit %d: %s" % (part, r.returncode,
                                                             first_error(r.stderr.decode("utf-8", "replace")))
    # TNsnv's call-stats tables of this slice may hold no rows; its coverage
    # track has a value at every base, so an edited track has records to lose.
    suffix = ".vcf" if algo == "genotyper" else ".wig" if fault == "edited-region" or fault.startswith(
        "cut-") else ".cs.txt"
    if fault.startswith("gz-"):
        suffix = ".vcf.gz"
    merge = ["--algo", "Genotyper" if algo == "genotyper" else "TNsnv", "--merge"]
    if algo == "tnsnv":
        merge.append("--merge_txt")
    merge.append("out" + suffix)
    stdin = feeder = None
    if fault == "stdin":
        parts, named = ["p1" + suffix, "/dev/stdin"], ["/dev/stdin"]
        # A pipe, as `cat p2 | driver ...` gives it.
        feeder = subprocess.Popen(["cat", os.path.join(folder, "p2" + suffix)], stdout=subprocess.PIPE)
        stdin = feeder.stdout
    elif fault == "fifo":
        os.mkfifo(os.path.join(folder, "fifo" + suffix))
        parts, named = ["p1" + suffix, "fifo" + suffix], ["fifo" + suffix]
    elif fault == "other-kind":
        parts, named = ["p1" + suffix, "p2.wig"], ["p1" + suffix, "p2.wig"]
    elif fault in ("stdin-file", "gz-stdin-file"):
        # `driver ... /dev/stdin < p2`: a regular file, read as p2.
        parts, named = ["p1" + suffix, "/dev/stdin"], ["/dev/stdin"]
        stdin = open(os.path.join(folder, "p2" + suffix), "rb")
    elif fault == "gz-renamed":
        shutil.copy(os.path.join(folder, "p2" + suffix), os.path.join(folder, "p2.vcf"))
        parts, named = ["p1" + suffix, "p2.vcf"], ["p2.vcf"]
    elif fault in ("gz-block-added", "gz-block-outside", "gz-cut"):
        # p2 with a block of its last record again (or that record moved to
        # a contig outside its shard) before its end-of-file block, its index
        # kept; or p2 without that block.
        path = os.path.join(folder, "p2" + suffix)
        last = record_lines(path)[-1]
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)  # a link to the part made in this folder is not replaced in place
        if fault == "gz-cut":
            data = data[:-BGZF_EOF_SIZE]
        else:
            line = last if fault == "gz-block-added" else first + last[last.index("\t"):]
            data = data[:-BGZF_EOF_SIZE] + bgzf_block(line.encode()) + data[-BGZF_EOF_SIZE:]
        with open(path, "wb") as f:
            f.write(data)
        parts, named = ["p1" + suffix, "p2" + suffix], ["p2" + suffix]
    elif fault.startswith("cut-"):
        # p2 cut short: at the last line end before its middle, 5 bytes
        # short of its end, or in half.
        path = os.path.join(folder, "p2" + suffix)
        with open(path, "rb") as f:
            data = f.read()
        keep = {"cut-line": data.rfind(b"\n", 0, len(data) // 2) + 1, "cut-mid": len(data) - 5,
                "cut-half": len(data) // 2}[fault]
        os.remove(path)
        with open(path, "wb") as f:
            f.write(data[:keep])
        parts, named = ["p1" + suffix, "p2" + suffix], ["p2" + suffix]
    elif fault == "edited-region":
        # p2's stamp narrowed to the first base of its contig, padded by a
        # field of the same length so that the part's index still fits.
        path = os.path.join(folder, "p2" + suffix)
        with open(path) as f:
            text = f.read()
        stamp = next(l for l in text.splitlines() if l.startswith("##korvantaPart="))
        region = "/%s:1-%s" % (second, contigs[1][1].strip())
        edited = stamp.replace(region, "/%s:1-1" % second)
        edited += " x=" + "x" * (len(stamp) - len(edited) - 3)
        os.remove(path)  # a link to the part made in this folder is not replaced in place
        with open(path, "w") as f:
            f.write(text.replace(stamp, edited))
        parts, named = ["p1" + suffix, "p2" + suffix], ["p2" + suffix]
    else:
        parts, named = ["p1" + suffix, "pf" + suffix], ["p1" + suffix, "pf" + suffix]
    if fault in RT_MERGE_ONE_RUN:
        outs = []
        for out, given in (("base", ["p1" + suffix, "p2" + suffix]), ("spelled", parts)):
            r = subprocess.run([driver] + merge[:-1] + [out + suffix] + given, cwd=folder, capture_output=True,
                               timeout=opt.timeout)
            if r.returncode != 0:
                return "refused-healthy", "%s merge: exit %d: %s" % (
                    out, r.returncode, first_error(r.stderr.decode("utf-8", "replace")))
            with open(os.path.join(folder, out + suffix), "rb") as f:
                outs.append(f.read())
        return ("merged-one-run", "") if outs[0] == outs[1] else ("refused-healthy", "merged to other records")
    before = rt_snapshot(folder)
    with open(log, "wb") as err:
        try:
            rc = subprocess.run([driver] + merge + parts, cwd=folder, stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=err, timeout=opt.timeout).returncode
        except subprocess.TimeoutExpired:
            rc = None
    if stdin:
        stdin.close()
    if feeder:
        feeder.wait()
    with open(log, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    if rc is None:
        return "timeout", "the merge hung"
    if rc == 0 and fault in RT_MERGE_WHOLE:
        # What the parts hold, p2's as read: the in-order merge of p1 and p2
        # by name, and for an added block that record with them.
        want = record_lines(os.path.join(folder, "p1" + suffix)) + record_lines(os.path.join(folder, "p2" + suffix))
        have = record_lines(os.path.join(folder, "out" + suffix))
        if sorted(have) != sorted(l for l in want if not l.startswith("#")):
            return "dropped", "%d records, the parts hold %d" % (len(have), len(want))
        return "merged-whole", ""
    if rc == 0:
        return "accepted", "exit 0"
    if fault in RT_MERGE_WHOLE and fault != "gz-block-added":
        return "wrong-status", "exit %s: %s" % (rc, first_error(text))
    changed = rt_changes(before, rt_snapshot(folder))
    if changed:
        return "leftover", "changed: " + ",".join(changed[:5])
    if rc == 1 and all(n in text for n in named):
        return "refused-named", ""
    return "wrong-status", "exit %s: %s" % (rc, first_error(text))


def rt_run(opt, driver, folder, case):
    """Runs one runtime case in `folder`: (class, detail)."""
    cid, group, recipe = case
    kind = recipe[0]
    if kind == "merge":
        return rt_merge_run(opt, driver, folder, recipe)
    log = os.path.join(folder, "stderr.log")
    env = {k: v for k, v in os.environ.items() if k not in ("KORVANTA_TMPDIR", "KORVANTA_JOB_TAG")}
    as_user = []
    if os.geteuid() == 0 and shutil.which("setpriv"):
        # A user of its own: root may write anything, and a process limit
        # counts the user's other processes too.
        user = str(40000 + (os.getpid() * 7 + len(cid)) % 20000)
        as_user = ["setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"]

    def start(args, prefix=(), stderr=None, temp=None, program=None):
        e = dict(env)
        if temp:
            e["KORVANTA_TMPDIR"] = temp
        err = stderr if stderr is not None else open(log, "wb")
        p = subprocess.Popen(list(prefix) + [program or driver] + args, cwd=folder, stdout=subprocess.DEVNULL, stderr=err,
                             env=e, start_new_session=True)
        if stderr is None:
            err.close()
        return p

    def finish(p, timeout):
        try:
            return p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            return None

    def err_text():
        with open(log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def refused(rc, before, *names):
        text = err_text()
        if rc is None:
            return "timeout", ""
        if rc == 0:
            return "accepted", "exit 0"
        changed = rt_changes(before, rt_snapshot(folder))
        if changed:
            return "leftover", "changed: " + ",".join(changed[:5])
        if rc == 1 and all(n in text for n in names):
            return "refused-named", ""
        return "wrong-status", "exit %s: %s" % (rc, first_error(text))

    if kind == "bound":
        before = rt_snapshot(folder)
        args = ["-t", recipe[1]] + RT_SIGNAL_COMMANDS["vuvizedaduve"][2:]
        return refused(finish(start(args), opt.timeout), before, "thread count")
    if kind == "nproc":
        if not as_user or not shutil.which("prlimit"):
            return None, "needs root, setpriv and prlimit"
        os.chmod(folder, 0o777)
        before = rt_snapshot(folder)
        args = ["-t", "100"] + RT_SIGNAL_COMMANDS["vuvizedaduve"][2:]
        return refused(finish(start(args, as_user + ["prlimit", "--nproc=16"]), opt.timeout), before, "-t 100")
    if kind == "readonly":
        out = os.path.join(folder, "out.vcf.gz")
        with open(out, "w") as f:
            f.write("an output of the user's\n")
        os.chmod(out, 0o444)
        os.chmod(folder, 0o777)
        before = rt_snapshot(folder)
        return refused(finish(start(RT_SIGNAL_COMMANDS["vuvizedaduve"], as_user), opt.timeout), before,
                       "out.vcf.gz", "Permission denied")
    if kind == "pre-output":
        with open(os.path.join(folder, "out.vcf.gz"), "w") as f:
            f.write("an output of the user's\n")
        before = rt_snapshot(folder)
        args = RT_SIGNAL_COMMANDS["mutaris"][:-1] + ["--pre_output", "./out.vcf.gz", "out.vcf.gz"]
        return refused(finish(start(args), opt.timeout), before, "./out.vcf.gz", "is also written by")
    if kind == "readback":
        option, form = recipe[1], recipe[2]
        path, reader = "/dev/null", None
        if form == "fifo-read":
            path = "fifo"
            os.mkfifo(os.path.join(folder, path))
            reader = subprocess.Popen(["cat", path], cwd=folder, stdout=subprocess.DEVNULL)
        elif form == "link-device":
            path = "null"
            os.symlink("/dev/null", os.path.join(folder, path))
        before = rt_snapshot(folder)
        args = RT_SIGNAL_COMMANDS["mutaris"][:-1] + [option, path, "out.vcf.gz"]
        rc = finish(start(args), opt.timeout)
        if reader:
            # A reader still waiting for a writer sees the end.
            fd = os.open(os.path.join(folder, path), os.O_RDWR | os.O_NONBLOCK)
            os.close(fd)
            reader.wait()
        beside = os.path.join(folder, path)  # /dev/null stays absolute
        if os.path.exists(beside + ".idx") or os.path.exists(beside + ".tbi"):
            return "leftover", "an index beside " + path
        return refused(rc, before, option + " " + path, "must be a regular file")
    if kind in ("copy-input", "split-inputs"):
        tumor = os.path.join(opt.inputs, "tumor.bam")
        if kind == "copy-input":
            shutil.copyfile(tumor, os.path.join(folder, "tcopy.bam"))
            shutil.copyfile(tumor + ".bai", os.path.join(folder, "tcopy.bam.bai"))
            extra = ["tumor.bam", "tcopy.bam"]
        else:
            contigs = [l.split("\t")[0] for l in open(os.path.join(opt.inputs, "sref.fa.fai"))]
            for part, regions in (("t1.bam", contigs[:1]), ("t2.bam", contigs[1:])):
                subprocess.run(["samtools", "view", "-b", "-o", part, tumor] + regions, cwd=folder, check=True)
                subprocess.run(["samtools", "index", part], cwd=folder, check=True)
            extra = ["t1.bam", "t2.bam"]
        args = ["-t", "2", "-r", "sref.fa"]
        for name in extra + ["normal.bam"]:
            args += ["-i", name]
        args += ["--algo", "VUvizedaduve"] + SOMATIC + ["out.vcf.gz"]
        before = rt_snapshot(folder)
        rc = finish(start(args), opt.timeout)
        if kind == "copy-input":
            return refused(rc, before, "tcopy.bam", "tumor.bam")
        if rc == 0:
            return "ran-together", ""
        return ("timeout", "") if rc is None else ("wrong-status", "exit %s: %s" % (rc, first_error(err_text())))
    if kind == "over":
        # The files at stake are copies of the case's own, so that a run
        # writing over one leaves the shared inputs whole.
        what, target = recipe[1], recipe[2]
        names = RT_SOLVER_INPUTS + [n + (".bai" if n.endswith(".bam") else ".tbi") for n in RT_SOLVER_INPUTS]
        for name in names:
            path = os.path.join(folder, name)
            os.unlink(path)
            shutil.copy2(os.path.join(opt.inputs, name), path)
        if what == "solver":
            args = ["-t", "2"] + RT_SOLVER + [target]
        elif what == "stem":
            # t.bam with its index as t.bai, r.fa with its index as r.fai.
            for src, dst in (("tumor.bam", "t.bam"), ("tumor.bam.bai", "t.bai"), ("sref.fa", "r.fa"),
                             ("sref.fa.fai", "r.fai")):
                shutil.copy2(os.path.join(opt.inputs, src), os.path.join(folder, dst))
            target = "t.bai" if target == "bai" else "r.fai"
            args = ["-t", "2", "-r", "r.fa", "-i", "t.bam", "-i", "normal.bam", "--algo", "TNsnv"] + SOMATIC + [target]
        else:
            part = target
            target = part + ".tbi"
            args = ["--algo", "Mutaris", what, target, part]
        before = rt_snapshot(folder)
        return refused(finish(start(args), opt.timeout), before, target, "is the same file as input")
    if kind == "commit":
        args, outputs = RT_COMMIT_COMMANDS[recipe[1]]
        sig = recipe[2]
        # The case folder links every input, the outputs' names and their
        # indexes among them: they become the case's own files, or the runs
        # of other cases would write through the links into one shared file.
        for name in outputs:
            for path in [os.path.join(folder, name)] + [os.path.join(folder, name + x) for x in (".bai", ".tbi")]:
                if os.path.islink(path):
                    os.unlink(path)
            with open(os.path.join(folder, name), "w") as f:
                f.write("previous output\n")
        env["KORVANTA_TEST_SIGNAL_AT_COMMIT"] = str(int(sig))
        rc = finish(start(list(args)), opt.timeout)
        if rc is None:
            return "timeout", ""
        if rc != -sig:
            return "wrong-status", "exit %s after SIG%s at the commit: %s" % (rc, signal.Signals(sig).name[3:],
                                                                            first_error(err_text()))
        old = [n for n in outputs if not os.path.exists(os.path.join(folder, n)) or
               open(os.path.join(folder, n), "rb").read() == b"previous output\n"]
        if old:
            return "mixed", "old: " + ",".join(old)
        temps = [n for n in os.listdir(folder) if n.startswith(".")]
        if temps:
            return "leftover", "left: " + ",".join(temps[:5])
        return "all-new", ""
    if kind == "hook":
        env["KORVANTA_TEST_SIGNAL_AT_COMMIT"] = recipe[1]
        before = rt_snapshot(folder)
        return refused(finish(start(RT_SIGNAL_COMMANDS["tnsnv"]), opt.timeout), before,
                       "KORVANTA_TEST_SIGNAL_AT_COMMIT=%s is not" % recipe[1])
    if kind in ("stall", "full"):
        for name, data in RT_SIDE_OUTPUTS.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        side = "/dev/full"
        if kind == "stall":
            side = "side.out"
            os.mkfifo(os.path.join(folder, side))
        before = rt_snapshot(folder)
        p = start(RT_SIDE_COMMAND + [recipe[1], side])
        if kind == "full":
            rc = finish(p, opt.timeout)
            if rc is None:
                return "timeout", ""
            changed = rt_changes(before, rt_snapshot(folder))
            if changed:
                return "leftover", "changed: " + ",".join(changed[:5])
            text = err_text()
            said = [l for l in text.splitlines() if "No space left on device" in l]
            if rc == 255 and len(said) == 1 and "/dev/full" in said[0]:
                return "failed-old", ""
            return "wrong-status", "exit %s: %s" % (rc, first_error(text))
        # The Genotyper is done once its index is written (under its
        # temporary name, or over the earlier one).
        sig = recipe[2]
        deadline = time.monotonic() + opt.timeout
        index = os.path.join(folder, "g.vcf.gz.tbi")
        while p.poll() is None and time.monotonic() < deadline:
            if any(n.endswith("_g.vcf.gz.tbi") for n in os.listdir(folder)):
                break
            with open(index, "rb") as f:
                if f.read() != RT_SIDE_OUTPUTS["g.vcf.gz.tbi"]:
                    break
            time.sleep(0.01)
        if p.poll() is not None:
            return "wrong-status", "exit %s before the stop: %s" % (p.returncode, first_error(err_text()))
        os.kill(p.pid, sig)
        try:
            rc = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            return "held", "SIG%s not honoured in 60 s" % signal.Signals(sig).name[3:]
        if rc != -sig:
            return "wrong-status", "exit %s after SIG%s: %s" % (rc, signal.Signals(sig).name[3:],
                                                                first_error(err_text()))
        changed = rt_changes(before, rt_snapshot(folder))
        if changed:
            return "leftover", "left or changed: " + ",".join(changed[:5])
        return "signal-clean", ""
    if kind in ("sigkill", "sigint"):
        # The driver's (or the harness's) process group killed outright, or
        # the run stopped by Ctrl-C, while its mapper sleeps.
        if len(recipe) > 2:
            harness = getattr(opt, "programs", {}).get("sv_call")
            if not harness:
                return None, "needs the harness"
            args = RT_HARNESS + ["--map_cmd", RT_MAPPER_SHAPES[recipe[1]], "out.vcf.gz"]
        else:
            args = list(RT_SIGNAL_COMMANDS["mutaris"])
            args[-1:-1] = ["--sv_map_cmd", RT_MAPPER_SHAPES[recipe[1]]]
        if recipe[1] in ("setsid", "daemon") and not shutil.which("setsid"):
            return None, "needs setsid"
        p = start(args, program=harness if len(recipe) > 2 else None)
        mapper = os.path.join(folder, "mapper.pid")
        deadline = time.monotonic() + opt.timeout
        text = ""
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(mapper):
                with open(mapper) as f:
                    text = f.read().strip()
                if text.isdigit():
                    break
            time.sleep(0.01)
        if not text.isdigit():
            finish(p, 0.01)
            return ("timeout", "") if p.returncode is None or p.returncode == -signal.SIGKILL else \
                ("wrong-status", "exit %s before the mapper started" % p.returncode)
        if kind == "sigkill":
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        else:
            os.kill(p.pid, signal.SIGINT)
            rc = finish(p, opt.timeout)
            if rc != -signal.SIGINT:
                if not rt_gone(int(text)):
                    os.kill(int(text), signal.SIGKILL)
                return ("timeout", "") if rc is None else ("wrong-status", "exit %s after SIGINT: %s" %
                                                           (rc, first_error(err_text())))
        # After SIGKILL the kernel tells the mapper's watcher; after Ctrl-C
        # the run has ended the mapper's tree before it died.
        deadline = time.monotonic() + (30 if kind == "sigkill" else 0)
        while not rt_gone(int(text)) and time.monotonic() < deadline:
            time.sleep(0.01)
        if not rt_gone(int(text)):
            os.kill(int(text), signal.SIGKILL)
            return "leftover", "the mapper %s outlived the %s run" % (text, "killed" if kind == "sigkill" else
                                                                      "stopped")
        return "helper-gone", ""
    if kind == "shuffler-stop":
        shuffler = getattr(opt, "programs", {}).get("shuffler")
        if not shuffler:
            return None, "needs the shuffler"
        return rt_shuffler_stop(shuffler, folder, recipe[1])
    # stop signals
    cmd = recipe[1]
    args = list(RT_SIGNAL_COMMANDS[cmd])
    if cmd == "mutaris":
        args[-1:-1] = ["--sv_map_cmd", RT_MAPPER]
    temp = None
    if kind == "signal" and recipe[4]:
        temp = os.path.join(folder, "tmp")
        os.mkdir(temp)
    before = rt_snapshot(folder)
    if kind == "head":
        # driver ... 2>&1 | head -3
        sig = signal.SIGPIPE
        p = start(args, stderr=subprocess.PIPE, temp=temp)
        for _ in range(3):
            p.stderr.readline()
        p.stderr.close()
        rc = finish(p, opt.timeout)
    else:
        sig, delay = recipe[2], recipe[3]
        p = start(args, temp=temp)
        try:
            rc = p.wait(timeout=delay)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, sig)
            rc = finish(p, opt.timeout)
    mapper = os.path.join(folder, "mapper.pid")
    if os.path.exists(mapper):
        with open(mapper) as f:
            text = f.read().strip()
        if text.isdigit() and not rt_gone(int(text)):
            os.kill(int(text), signal.SIGKILL)
            return "leftover", "the mapper %s outlived the run" % text
    if rc is None:
        return "timeout", ""
    if rc == 0:
        return "finished-first", ""
    if rc != -sig:
        return "wrong-status", "exit %s after SIG%s: %s" % (rc, signal.Signals(sig).name[3:],
                                                            first_error(err_text()) if kind != "head" else "")
    # An output the run had moved into place before the signal is a whole
    # output: it stays. Everything else must be as it was.
    after = rt_snapshot(folder)
    changed = [n for n in rt_changes(before, after)
               if n in before or n.startswith(".") or os.sep in n or not stat.S_ISREG(after[n][0])]
    if changed:
        return "leftover", "left or changed: " + ",".join(changed[:5])
    return "signal-clean", ""


def rt_stopping_receiver(port, point):
    """A receiver of group 0 that stops at `point` of the stream (one of
    RT_SHUFFLER_STOPS but the SIGSTOP ones): it keeps its connection open
    but reads and sends nothing more, as a receiver stopped by SIGSTOP does.
    Returns the socket."""
    c = None
    for _ in range(600):
        try:
            c = socket.create_connection(("127.0.0.1", port))
            break
        except ConnectionRefusedError:
            time.sleep(0.1)
    if c is None:
        raise RuntimeError("nothing listens on %d" % port)
    c.settimeout(120)
    c.sendall(struct.pack("<IHH", 0, 0, 65535))

    def frame():
        h = b""
        while len(h) < 8:
            got = c.recv(8 - len(h))
            if not got:
                raise RuntimeError("the sender closed early")
            h += got
        n = struct.unpack("<I", h[:4])[0]
        body = b""
        while len(body) < n:
            got = c.recv(n - len(body))
            if not got:
                raise RuntimeError("the sender closed early")
            body += got
        return h, body

    frame()  # the greeting
    if point == "message":
        while not frame()[1]:
            pass
    elif point == "last message":
        # Everything before the end mark: peeked at, left unread.
        while True:
            while len(c.recv(8, socket.MSG_PEEK)) < 8:
                time.sleep(0.01)
            if c.recv(8, socket.MSG_PEEK) == bytes(8):
                break
            frame()
    elif point in ("end mark", "keepalive"):
        while frame()[0] != bytes(8):
            pass
        if point == "keepalive":
            c.sendall(struct.pack("<IHH", 0, 0, 65535))
    return c


def rt_shuffler_stop(shuffler, folder, point):
    """A shuffler sender over a small FASTQ pair (it fits the kernel's
    buffers whole) whose one receiver stops at `point`: (class, detail)."""
    T = RT_SHUFFLER_T
    rng = random.Random(point)
    names = []
    for mate in (1, 2):
        path = os.path.join(folder, "stop%d.fq" % mate)
        with open(path, "w") as f:
            for i in range(2000):
                seq = "".join(rng.choice("ACGT") for _ in range(rng.randint(20, 150)))
                f.write("@p%d/%d\n%s\n+\n%s\n" % (i, mate, seq, "I" * len(seq)))
        names.append(path)
    lines = sum(open(n, "rb").read().count(b"\n") for n in names)
    port = free_port()
    t0 = time.monotonic()
    log = open(os.path.join(folder, "stderr.log"), "wb")
    sender = subprocess.Popen([shuffler, "-l", "127.0.0.1:%d" % port, "-t", str(T), "-O", "blksize=20000"] + names,
                              stdout=subprocess.DEVNULL, stderr=log, cwd=folder)
    log.close()
    peer = real = None
    stopped = None
    try:
        if point.startswith("SIGSTOP"):
            out = os.path.join(folder, "received.fq")
            real = subprocess.Popen([shuffler, "-c", "127.0.0.1:%d" % port, "-g", "0", "-t", "60", out],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)
            want = lines // 2 if point.endswith("half") else lines
            while time.monotonic() - t0 < 120 and real.poll() is None:
                if os.path.exists(out) and open(out, "rb").read().count(b"\n") >= want:
                    break
                time.sleep(0.01)
            real.send_signal(signal.SIGSTOP)
        else:
            peer = rt_stopping_receiver(port, point)
        stopped = time.monotonic() - t0
        try:
            rc = sender.wait(timeout=max(T, stopped) + T + 120)
        except subprocess.TimeoutExpired:
            sender.kill()
            sender.wait()
            return "timeout", "the sender still ran %.0f s after the receiver stopped" % (time.monotonic() - t0 -
                                                                                         stopped)
    except (OSError, RuntimeError) as e:
        sender.kill()
        sender.wait()
        return "wrong-status", "the receiver could not reach its point: %s" % e
    finally:
        if real:
            real.kill()
            real.wait()
        if peer:
            peer.close()
    took = time.monotonic() - t0
    with open(os.path.join(folder, "stderr.log"), "rb") as f:
        text = f.read().decode("utf-8", "replace")
    if rc != 255 or not re.search(r"group 0: the receiver (took no data|sent nothing) for %d seconds" % T, text):
        return "wrong-status", "exit %s: %s" % (rc, first_error(text))
    # -t past the later of the deadline and the stop, and slack for a busy
    # machine.
    if took > max(T, stopped) + T + 30:
        return "timeout", "the sender took %.1f s, stopped at %.1f s" % (took, stopped)
    return "group-failed", ""


def runtime_sweep(opt, driver, runs, linked):
    """Runs the runtime family: its report lines and failing count."""
    rt_reset_stop_signals()
    cases = rt_plan(opt)

    def one(case):
        folder = os.path.join(runs, case[0])
        link_inputs(folder, opt.inputs, linked)
        cls, detail = rt_run(opt, driver, folder, case)
        if cls is not None and cls not in RUNTIME_FAILING:
            shutil.rmtree(folder)
        return case, cls, detail

    with concurrent.futures.ThreadPoolExecutor(opt.jobs) as pool:
        results = list(pool.map(one, cases))
    table = collections.OrderedDict((g, collections.Counter())
                                    for g in ("thread", "signal", "commit", "side", "helper", "shuffler-stop", "output",
                                              "over-index", "merge"))
    for (cid, group, _), cls, _ in results:
        if cls is not None:
            table[group][cls] += 1
    lines = ["%-16s %6s " % ("runtime", "total") + " ".join(RUNTIME_CLASSES)]
    for group, c in table.items():
        lines.append("%-16s %6d " % (group, sum(c.values())) +
                     " ".join("%*d" % (len(x), c[x]) for x in RUNTIME_CLASSES))
    skipped = [cid for (cid, _, _), cls, _ in results if cls is None]
    if skipped:
        lines.append("not run: " + ", ".join(skipped))
    with open(os.path.join(runs, "..", "runtime.tsv"), "w") as f:
        for (cid, group, recipe), cls, detail in results:
            f.write("\t".join([cid, group, str(cls), repr(recipe), detail]) + "\n")
    failing = sum(c[x] for c in table.values() for x in RUNTIME_FAILING)
    return lines, failing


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
