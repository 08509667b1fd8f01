#!/usr/bin/python3
"""Damaged-input runs of bench/damaged_input_sweep.sh (which builds the
undamaged inputs and documents the options). Two modes:

  damaged_input_sweep.py sweep --driver D --inputs DIR --out DIR --lib identity_lib.sh
                               [--count N] [--seed S] [--jobs J] [--timeout SEC]
  damaged_input_sweep.py damage SRC DST RECIPE     (rewrites one damaged file)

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
Damage RECIPEs (offsets 0-based): "flip:OFF:XOR[,OFF:XOR...]" (each byte at
OFF XORed with XOR, hex), "trunc:LEN", "empty", "junk-bin:SEED:LEN"
(random bytes), "junk-text:SEED:LINES" (random tab-separated lines),
"foreign:NAME" (another input's bytes under this name). The same --seed
gives the same cases.
"""
import argparse
import collections
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

CLASSES = ["exit0-identical", "clean-error", "silent-wrong", "error-without-filename", "crash", "timeout"]
FAILING = {"silent-wrong", "error-without-filename", "crash", "timeout"}

# Inputs by local name; every case folder links them all.
# The dup sample (ref.fa, reads.bam, its CRAM copies and Dedup files) and
# the qc sample (qref.fa, qreads.bam, known sites, QualCal files).
INPUTS = [
    "ref.fa", "ref.fa.fai", "reads.bam", "reads.bam.bai",
    "reads21.cram", "reads21.cram.crai", "reads30.cram", "reads30.cram.crai",
    "score.gz", "score.gz.tbi", "dedup-p1.txt", "dedup-p2.txt",
    "qref.fa", "qref.fa.fai", "qreads.bam", "qreads.bam.bai",
    "known1.vcf.gz", "known1.vcf.gz.tbi", "qc.table", "qc-p1.part", "qc-p2.part",
]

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

# Input kinds: (share of the cases, [(command, damaged file), ...]). The
# cases of a kind take its pairs in turn.
KINDS = collections.OrderedDict([
    ("bam", (0.17, [("rw-metrics", "reads.bam"), ("coverage", "reads.bam"), ("locus-collector", "reads.bam"),
                    ("dedup", "reads.bam"), ("realigner", "reads.bam"), ("qualcal", "qreads.bam"),
                    ("qualcal-apply", "qreads.bam")])),
    ("bai", (0.06, [("rw-interval", "reads.bam.bai"), ("coverage-interval", "reads.bam.bai"),
                    ("qualcal-shard", "qreads.bam.bai")])),
    ("cram2.1", (0.12, [("cram21-rw-metrics", "reads21.cram"), ("cram21-coverage", "reads21.cram"),
                        ("cram21-interval", "reads21.cram")])),
    ("cram3.0", (0.12, [("cram30-rw-metrics", "reads30.cram"), ("cram30-dedup", "reads30.cram"),
                        ("cram30-interval", "reads30.cram")])),
    ("crai", (0.08, [("cram30-interval", "reads30.cram.crai"), ("cram21-interval", "reads21.cram.crai"),
                     ("cram30-rw-metrics", "reads30.cram.crai")])),
    ("score", (0.09, [("dedup", "score.gz"), ("dedup-shard", "score.gz")])),
    ("score-index", (0.05, [("dedup-shard", "score.gz.tbi"), ("dedup", "score.gz.tbi")])),
    ("dedup-part", (0.08, [("dedup-merge", "dedup-p1.txt"), ("dedup-merge", "dedup-p2.txt")])),
    ("qualcal-table", (0.08, [("qualcal-apply", "qc.table"), ("qualcal-plot", "qc.table")])),
    ("qualcal-part", (0.08, [("qualcal-merge", "qc-p1.part"), ("qualcal-merge", "qc-p2.part")])),
    ("fai", (0.04, [("ref-metrics", "ref.fa.fai"), ("qref-qualcal", "qref.fa.fai")])),
])

FOREIGN = ["qc.table", "dedup-p1.txt", "reads.bam", "score.gz", "reads30.cram.crai", "ref.fa"]


# --- damage --------------------------------------------------------------

def plan_damage(rng, j, size, name):
    """The damage RECIPE of the kind's j-th case for a file of `size` bytes."""
    if j == 0 or size < 2:
        return "empty"
    if j == 1:
        return "junk-bin:%d:%d" % (rng.randrange(1 << 30), rng.randint(1, 4096))
    if j == 2:
        return "junk-text:%d:%d" % (rng.randrange(1 << 30), rng.randint(1, 40))
    if j == 3:
        return "foreign:" + next(f for f in FOREIGN if f != name and not name.startswith(f))
    if rng.random() < 0.6:
        flips = sorted(rng.sample(range(size), min(size, rng.choice((1, 1, 1, 2, 3)))))
        return "flip:" + ",".join("%d:%02x" % (o, rng.randint(1, 255)) for o in flips)
    return "trunc:%d" % rng.randint(1, size - 1)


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

def link_inputs(folder, inputs):
    os.makedirs(folder, exist_ok=True)
    for name in INPUTS:
        os.symlink(os.path.join(inputs, name), os.path.join(folder, name))


def run_driver(driver, folder, args, timeout):
    """(exit status, or -signal, or None for a timeout; standard error)."""
    with open(os.path.join(folder, "stderr.log"), "wb") as err:
        p = subprocess.Popen(["driver"] + args, executable=driver, cwd=folder, stdout=subprocess.DEVNULL,
                             stderr=err, start_new_session=True)
        try:
            rc = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            rc = None
    with open(os.path.join(folder, "stderr.log"), "rb") as f:
        return rc, f.read().decode("utf-8", "replace")


def outputs_of(folder):
    """The files a run wrote: not an input, not a log, not an index."""
    names = []
    for name in sorted(os.listdir(folder)):
        if name in INPUTS or name in ("stderr.log", "replay.sh") or os.path.islink(os.path.join(folder, name)):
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


def classify(rc, stderr, same, name, folder):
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
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.abspath(opt.out)
    runs = os.path.join(out, "runs")
    shutil.rmtree(runs, ignore_errors=True)
    os.makedirs(runs)
    driver = os.path.abspath(opt.driver)

    # Undamaged runs of every command.
    used = sorted({c for _, pairs in KINDS.values() for c, _ in pairs})
    base = {}

    def run_base(cmd):
        folder = os.path.join(runs, "undamaged", cmd)
        link_inputs(folder, opt.inputs)
        rc, err = run_driver(driver, folder, COMMANDS[cmd], opt.timeout * 4)
        if rc != 0 or SANITIZER.search(err):
            raise SystemExit("damaged_input_sweep: the undamaged run %s failed (exit %s; see %s/stderr.log)"
                             % (cmd, rc, folder))
        names = outputs_of(folder)
        return cmd, bodies(opt.lib, folder, names)

    with concurrent.futures.ThreadPoolExecutor(opt.jobs) as pool:
        for cmd, b in pool.map(run_base, used):
            base[cmd] = b

    # The plan: cases per kind by share, at least 6 each.
    total_share = sum(s for s, _ in KINDS.values())
    counts = {k: max(6, round(opt.count * s / total_share)) for k, (s, _) in KINDS.items()}
    while sum(counts.values()) > opt.count and max(counts.values()) > 6:
        counts[max(counts, key=counts.get)] -= 1
    while sum(counts.values()) < opt.count:
        counts[max(counts, key=counts.get)] += 1
    cases = []
    for kind, (_, pairs) in KINDS.items():
        for j in range(counts[kind]):
            cmd, name = pairs[j % len(pairs)]
            rng = random.Random("%d:%s:%d" % (opt.seed, kind, j))
            size = os.path.getsize(os.path.join(opt.inputs, name))
            # The first four rounds over the pairs: empty, junk, text junk and
            # a foreign file; then byte flips and truncations.
            recipe = plan_damage(rng, j // len(pairs) if j < len(pairs) * 4 else 4, size, name)
            cases.append(("%s-%03d" % (kind, j), kind, cmd, name, recipe))

    def run_case(case):
        cid, kind, cmd, name, recipe = case
        folder = os.path.join(runs, cid)
        link_inputs(folder, opt.inputs)
        os.unlink(os.path.join(folder, name))
        apply_damage(os.path.join(opt.inputs, name), os.path.join(folder, name), recipe, opt.inputs)
        started = time.time()
        rc, err = run_driver(driver, folder, COMMANDS[cmd], opt.timeout)
        seconds = time.time() - started
        same = False
        detail = ""
        if rc == 0:
            want = base[cmd]
            got = bodies(opt.lib, folder, [n for n in want if os.path.exists(os.path.join(folder, n))])
            diff = [n for n in want if got.get(n) != want[n]]
            same = not diff
            detail = "differs: " + ",".join(diff) if diff else ""
        cls = classify(rc, err, same, name, folder)
        if cls not in FAILING:
            shutil.rmtree(folder)
        else:
            with open(os.path.join(folder, "replay.sh"), "w") as f:
                f.write("#!/bin/sh\n# %s: %s damaged by %s\ncd \"$(dirname \"$0\")\" && exec \"${DRIVER:-%s}\" %s\n"
                        % (cid, name, recipe, driver, shell_quote(COMMANDS[cmd])))
            os.chmod(os.path.join(folder, "replay.sh"), 0o755)
        return cid, kind, cmd, name, recipe, rc, cls, detail or first_error(err), seconds

    results = []
    started = time.time()
    with concurrent.futures.ThreadPoolExecutor(opt.jobs) as pool:
        for r in pool.map(run_case, cases):
            results.append(r)
            if len(results) % 50 == 0:
                print("damaged_input_sweep: %d of %d cases, %.0f s" % (len(results), len(cases), time.time() - started),
                      file=sys.stderr, flush=True)

    # Report.
    table = collections.OrderedDict((k, collections.Counter()) for k in KINDS)
    for _, kind, _, _, _, _, cls, _, _ in results:
        table[kind][cls] += 1
    lines = ["%-14s %6s " % ("kind", "total") + " ".join("%s" % c for c in CLASSES)]
    total = collections.Counter()
    for kind, c in table.items():
        total.update(c)
        lines.append("%-14s %6d " % (kind, sum(c.values())) + " ".join("%*d" % (len(x), c[x]) for x in CLASSES))
    lines.append("%-14s %6d " % ("all", sum(total.values())) + " ".join("%*d" % (len(x), total[x]) for x in CLASSES))
    report = "\n".join(lines) + "\n"
    with open(os.path.join(out, "counts.txt"), "w") as f:
        f.write(report)
    with open(os.path.join(out, "failures.tsv"), "w") as f:
        f.write("case\tclass\tkind\tdamaged file\tdamage\texit\tcommand\twhat happened\n")
        for cid, kind, cmd, name, recipe, rc, cls, what, _ in results:
            if cls in FAILING:
                src = os.path.join(opt.inputs, name)
                f.write("\t".join([cid, cls, kind, name, describe(recipe, src), str(rc),
                                   "%s/runs/%s/replay.sh  (driver %s)" % (out, cid, shell_quote(COMMANDS[cmd])),
                                   what]) + "\n")
    with open(os.path.join(out, "cases.tsv"), "w") as f:
        for cid, kind, cmd, name, recipe, rc, cls, what, sec in results:
            f.write("\t".join([cid, kind, cmd, name, recipe, str(rc), cls, "%.1f" % sec, what]) + "\n")
    sys.stdout.write(report)
    failing = sum(total[c] for c in FAILING)
    print("damaged_input_sweep: %d damaged inputs in %.0f s; %d failing cases in %s/failures.tsv"
          % (len(results), time.time() - started, failing, out, ))
    return 1 if failing else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("sweep")
    s.add_argument("--driver", required=True)
    s.add_argument("--inputs", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--lib", required=True)
    s.add_argument("--count", type=int, default=600)
    s.add_argument("--seed", type=int, default=20261213)
    s.add_argument("--jobs", type=int, default=2)
    s.add_argument("--timeout", type=int, default=120)
    d = sub.add_parser("damage")
    d.add_argument("src")
    d.add_argument("dst")
    d.add_argument("recipe")
    d.add_argument("--inputs", default=".")
    opt = p.parse_args()
    if opt.mode == "damage":
        apply_damage(opt.src, opt.dst, opt.recipe, opt.inputs)
        return 0
    return sweep(opt)


if __name__ == "__main__":
    sys.exit(main())
