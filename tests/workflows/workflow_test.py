#!/usr/bin/env python3
"""The Snakemake workflow (workflows/Snakefile) on the local executor.

  workflow_test.py local SOURCE_DIR DRIVER WORK_DIR
      two germline samples sharing a reference (and as a tumour/normal
      pair, A's own variants read as somatic), cut into 4 shards: the
      first run has one Vorodazivu shard fail, which must leave no part of
      its own and no merged output while the other shards' parts stay; the
      second run must redo that shard alone (and what follows it); the
      outputs must then hold the records of one pass of the germline
      pipeline over the whole genome, sample by sample and for the cohort,
      and A's copy-number calls against a panel of B and C those of one
      pass.
  workflow_test.py config SOURCE_DIR DRIVER WORK_DIR
      configs with a mistake stop the workflow before any job, naming it.

Exits 77 (skipped) when snakemake, samtools or bwa is missing.
"""
import glob
import json
import os
import shutil
import subprocess
import sys

SKIP = 77


def fail(msg):
    print("workflow_test: " + msg, file=sys.stderr)
    sys.exit(1)


def need(*tools):
    for tool in tools:
        if not shutil.which(tool):
            print(f"workflow_test: skipped: {tool} is not installed")
            sys.exit(SKIP)


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    return r.returncode, r.stdout + r.stderr


def snakemake(src, work, config, *extra):
    return run(["snakemake", "-s", os.path.join(src, "workflows", "Snakefile"), "--configfile", config,
                "--cores", "4", *extra], cwd=work)


def write_config(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def records(path):
    """A VCF's lines but the ## header lines: the docs' "same records"."""
    if path.endswith(".gz"):
        text = subprocess.run(["gzip", "-dc", path], capture_output=True, check=True).stdout.decode()
    else:
        text = open(path).read()
    return [line for line in text.split("\n") if not line.startswith("##")]


def reads(path):
    return subprocess.run(["samtools", "view", path], capture_output=True, check=True).stdout


def simulate(src, data):
    """Two samples on one reference, with the paralogs and errors of the
    germline simulation so that the recalibrations have something to learn."""
    stamp = os.path.join(data, ".made-4")
    if os.path.exists(stamp):
        return
    shutil.rmtree(data, ignore_errors=True)
    for name, seed in (("A", "11"), ("B", "12")):
        code, out = run([os.path.join(src, "scripts", "simulate-reads"), "--ref-size", "300000", "--paralogs",
                         "0.05", "--error", "0.005", "--threads", "2", "--seed", seed, "--ref-seed", "7",
                         "--sample", name, os.path.join(data, name)])
        if code != 0:
            fail("simulate-reads failed:\n" + out)
    # Both simulations name their read group sim1: B's gets its own name,
    # so that the pair's two BAMs can be read together.
    b = os.path.join(data, "B", "reads.bam")
    code, out = run(["bash", "-o", "pipefail", "-c",
                     f"samtools view -h '{b}' | sed 's/\\tID:sim1\\t/\\tID:simB\\t/; s/\\tRG:Z:sim1$/\\tRG:Z:simB/;"
                     f" s/\\tRG:Z:sim1\\t/\\tRG:Z:simB\\t/' | samtools view -b -o '{b}.tmp' - && mv '{b}.tmp' '{b}'"
                     f" && samtools index '{b}'"])
    if code != 0:
        fail("renaming B's read group failed:\n" + out)
    # C, a normal for the copy-number panel beside B: part of B's reads
    # under a read group and sample name of their own.
    os.makedirs(os.path.join(data, "C"))
    c = os.path.join(data, "C", "reads.bam")
    code, out = run(["bash", "-o", "pipefail", "-c",
                     f"samtools view -h -s 11.7 '{b}' | sed 's/\\tID:simB\\t/\\tID:simC\\t/; s/\\tSM:B\\t/\\tSM:C\\t/;"
                     f" s/\\tSM:B$/\\tSM:C/; s/\\tRG:Z:simB$/\\tRG:Z:simC/; s/\\tRG:Z:simB\\t/\\tRG:Z:simC\\t/'"
                     f" | samtools view -b -o '{c}' - && samtools index '{c}'"])
    if code != 0:
        fail("making sample C failed:\n" + out)
    code, out = run([os.path.join(src, "scripts", "make-varcal-resources"), os.path.join(data, "A", "truth.vcf.gz"),
                     os.path.join(data, "res")])
    if code != 0:
        fail("make-varcal-resources failed:\n" + out)
    open(stamp, "w").close()


# A driver that fails the Vorodazivu run of one shard while the file
# FAIL exists beside it, and notes every run it is asked for.
WRAPPER = """#!/bin/sh
echo "$*" >> "{work}/driver-runs.txt"
case "$*" in
  *"--shard {region} "*"--algo Vorodazivu"*)
    if [ -e "{work}/FAIL" ]; then echo "failing on purpose" >&2; exit 3; fi ;;
esac
exec "{driver}" "$@"
"""


def write_targets(ref, path):
    """Named capture targets of 200 bases every 1500 on each contig."""
    with open(ref + ".fai") as fai, open(path, "w") as bed:
        n = 0
        for line in fai:
            name, length = line.split("\t")[:2]
            for start in range(1000, int(length) - 1000, 1500):
                n += 1
                bed.write(f"{name}\t{start}\t{start + 200}\tT{n}\n")


def one_pass(driver, data, ref, known, resources, targets, out):
    """The germline pipeline of the docs over the whole genome, the pair's
    somatic calls, and A's copy number against a panel of B and C."""
    os.makedirs(out, exist_ok=True)

    def drive(*args):
        code, text = run([driver, "-t", "2", *args])
        if code != 0:
            fail(f"one pass: driver {' '.join(args)} failed:\n{text[-3000:]}")

    for s in ("A", "B"):
        bam = os.path.join(data, s, "reads.bam")
        o = lambda name: os.path.join(out, f"{s}.{name}")
        drive("-i", bam, "--algo", "LocusCollector", "--fun", "score_info", o("score.txt.gz"))
        drive("-i", bam, "--algo", "Dedup", "--score_info", o("score.txt.gz"), "--metrics",
              o("dedup_metrics.txt"), o("deduped.bam"))
        drive("-r", ref, "-i", o("deduped.bam"), "--algo", "QualCal", "-k", known, o("recal.table"))
        drive("-r", ref, "-i", o("deduped.bam"), "-q", o("recal.table"), "--algo", "Vorodazivu", o("vcf.gz"),
              "--algo", "Vorodazivu", "--emit_mode", "gvcf", o("g.vcf.gz"))
    # A pair of the two samples (A's own variants read as somatic), with
    # the panel of B's artefacts.
    os.makedirs(os.path.join(out, "somatic"), exist_ok=True)
    pon = os.path.join(out, "somatic", "AB.normal.pon.vcf.gz")
    drive("-r", ref, "-i", os.path.join(out, "B.deduped.bam"), "--algo", "VUvizedaduve", "--tumor_sample", "B",
          "--detect_pon", pon)
    drive("-r", ref, "-i", os.path.join(out, "A.deduped.bam"), "-i", os.path.join(out, "B.deduped.bam"),
          "--algo", "VUvizedaduve", "--tumor_sample", "A", "--normal_sample", "B", "--pon", pon,
          os.path.join(out, "somatic", "AB.vuvizedaduve.vcf.gz"))
    os.makedirs(os.path.join(out, "cnv"), exist_ok=True)
    panel = os.path.join(out, "cnv", "pon.h5")
    c_bam = os.path.join(data, "C", "reads.bam")
    drive("-i", c_bam, "--algo", "LocusCollector", "--fun", "score_info", os.path.join(out, "C.score.txt.gz"))
    drive("-i", c_bam, "--algo", "Dedup", "--score_info", os.path.join(out, "C.score.txt.gz"),
          os.path.join(out, "C.deduped.bam"))
    drive("-r", ref, "-i", os.path.join(out, "B.deduped.bam"), "-i", os.path.join(out, "C.deduped.bam"), "--algo",
          "CNV", "--target", targets, "--create_pon", panel)
    drive("-r", ref, "-i", os.path.join(out, "A.deduped.bam"), "--algo", "CNV", "--target", targets,
          "--pon", panel, os.path.join(out, "cnv", "A_cnv.tsv"))
    c = lambda name: os.path.join(out, f"cohort.{name}")
    drive("-r", ref, "--algo", "DEREdudid", "-v", os.path.join(out, "A.g.vcf.gz"), "-v",
          os.path.join(out, "B.g.vcf.gz"), c("vcf.gz"))
    res = []
    for r in resources:
        res += ["--resource", r[0], "--resource_param", r[1]]
    snp = sum((["--annotation", a] for a in ("QD", "FS", "SOR", "MQ", "MQRankSum", "ReadPosRankSum")), [])
    indel = sum((["--annotation", a] for a in ("QD", "FS", "SOR", "MQRankSum", "ReadPosRankSum")), [])
    drive("-r", ref, "--algo", "VarCal", "-v", c("vcf.gz"), "--var_type", "SNP", *res, *snp, "--max_mq", "60",
          "--tranches_file", c("snp.tranches"), c("snp.recal.vcf.gz"))
    drive("-r", ref, "--algo", "ApplyVarCal", "-v", c("vcf.gz"), "--var_type", "SNP", "--recal",
          c("snp.recal.vcf.gz"), "--tranches_file", c("snp.tranches"), "--sensitivity", "99", c("snp.vcf.gz"))
    drive("-r", ref, "--algo", "VarCal", "-v", c("snp.vcf.gz"), "--var_type", "INDEL", *res, *indel,
          "--tranches_file", c("indel.tranches"), c("indel.recal.vcf.gz"))
    drive("-r", ref, "--algo", "ApplyVarCal", "-v", c("snp.vcf.gz"), "--var_type", "INDEL", "--recal",
          c("indel.recal.vcf.gz"), "--tranches_file", c("indel.tranches"), "--sensitivity", "99",
          c("final.vcf.gz"))


def local(src, driver, work):
    need("snakemake", "samtools", "bwa")
    sys.path.insert(0, os.path.join(src, "workflows"))
    import shards

    data = os.path.join(work, "data")
    simulate(src, data)
    run_dir = os.path.join(work, "run")
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    ref = os.path.join(data, "A", "ref.fa")
    known = os.path.join(data, "res", "known.vcf.gz")
    resources = [(os.path.join(data, "res", "training.vcf.gz"), "truthset,known=false,training=true,truth=true,prior=2"),
                 (known, "knownset,known=true,prior=2")]
    targets = os.path.join(run_dir, "targets.bed")
    write_targets(ref, targets)
    texts = shards.shard_texts(ref + ".fai", shards=4)
    if len(texts) != 4:
        fail(f"the reference was cut into {len(texts)} shards, not 4: {texts}")
    wrapper = os.path.join(run_dir, "driver")
    with open(wrapper, "w") as f:
        f.write(WRAPPER.format(work=run_dir, region=texts[2], driver=os.path.abspath(driver)))
    os.chmod(wrapper, 0o755)
    out = os.path.join(run_dir, "out")
    config = os.path.join(run_dir, "config.yaml")
    write_config(config, [
        f"reference: {ref}",
        "samples:",
        f"  A: {os.path.join(data, 'A', 'reads.bam')}",
        f"  B: {os.path.join(data, 'B', 'reads.bam')}",
        f"  C: {os.path.join(data, 'C', 'reads.bam')}",
        f"known_sites: {known}",
        "shards: 4",
        f"outdir: {out}",
        f"driver: {wrapper}",
        "germline:",
        "  samples: [A, B]",
        "  varcal:",
        "    resources:",
        *[f"      - {{file: {r[0]}, param: '{r[1]}'}}" for r in resources],
        "somatic:",
        "  pairs:",
        "    AB: {tumor: A, normal: B}",
        "cnv:",
        f"  targets: {targets}",
        "  normals: [B, C]",
        "  cases: [A]",
        "resources:",
        "  shard: {threads: 1}",
        "  whole: {threads: 2}",
    ])

    # First run: shard 2's Vorodazivu fails for both samples.
    open(os.path.join(run_dir, "FAIL"), "w").close()
    code, text = snakemake(src, run_dir, config, "--keep-going")
    if code == 0:
        fail("the run with a failing shard succeeded:\n" + text[-3000:])
    if "vorodazivu_shard" not in text:
        fail("the failure does not name the rule vorodazivu_shard:\n" + text[-3000:])
    parts = glob.glob(os.path.join(out, "parts", "*", "*", "calls.*"))
    names = sorted({os.path.basename(p) for p in parts})
    if names != sorted(f"calls.{i}.{kind}" for i in ("0000", "0001", "0003")
                       for kind in ("vcf.gz", "vcf.gz.tbi", "g.vcf.gz", "g.vcf.gz.tbi")):
        fail(f"after the failed shard the parts are {names}, expected every shard's but 0002's")
    for s in ("A", "B"):
        if os.path.exists(os.path.join(out, f"{s}.vcf.gz")):
            fail(f"{s}.vcf.gz was merged although a shard failed")
        log = os.path.join(out, "logs", "vorodazivu_shard", f"{s}.0002.log")
        if "failing on purpose" not in open(log).read():
            fail(f"{log} does not hold the failed job's messages")
    leftovers = [p for p in glob.glob(os.path.join(out, "**", ".*"), recursive=True) if "korv" in p or "parts_" in p]
    if leftovers:
        fail(f"the failed jobs left temporary files: {leftovers}")

    # Second run: only the failed shard is run again, then what follows.
    os.remove(os.path.join(run_dir, "FAIL"))
    os.remove(os.path.join(run_dir, "driver-runs.txt"))
    code, text = snakemake(src, run_dir, config)
    if code != 0:
        fail("the second run failed:\n" + text[-5000:])
    ran = open(os.path.join(run_dir, "driver-runs.txt")).read().split("\n")
    shard_runs = [line for line in ran if "--shard" in line and "--algo Vorodazivu" in line]
    if len(shard_runs) != 2 or any(f"--shard {texts[2]} " not in line for line in shard_runs):
        fail("the second run's Vorodazivu shards are not shard 2 of each sample alone:\n" + "\n".join(shard_runs))
    again = [line for line in ran if "--algo LocusCollector" in line or "--algo Dedup" in line
             or "--algo QualCal" in line]
    if again:
        fail("the second run redid steps that had finished:\n" + "\n".join(again))

    # The records of one pass.
    whole = os.path.join(work, "one-pass")
    shutil.rmtree(whole, ignore_errors=True)
    one_pass(driver, data, ref, known, resources, targets, whole)
    for s in ("A", "B"):
        if reads(os.path.join(out, f"{s}.deduped.bam")) != reads(os.path.join(whole, f"{s}.deduped.bam")):
            fail(f"{s}.deduped.bam: its reads differ from one Dedup pass")
        for name in ("dedup_metrics.txt", "recal.table"):
            if open(os.path.join(out, f"{s}.{name}")).read() != open(os.path.join(whole, f"{s}.{name}")).read():
                fail(f"{s}.{name} differs from one pass")
    compared = [f"{s}.{kind}" for s in ("A", "B") for kind in ("vcf.gz", "g.vcf.gz")]
    compared += ["cohort.vcf.gz", "cohort.final.vcf.gz"]
    compared += ["somatic/AB.normal.pon.vcf.gz", "somatic/AB.vuvizedaduve.vcf.gz"]
    for name in compared:
        mine, theirs = records(os.path.join(out, name)), records(os.path.join(whole, name))
        if mine != theirs:
            fail(f"{name}: {len(mine)} lines against {len(theirs)} in one pass; the records differ")
        if len(mine) < 20:
            fail(f"{name}: {len(mine)} lines, too few to have compared anything")
    # The panel is made from the joined table of the normals' counts, the
    # one pass's from their reads: the calls and the normalised ratios must
    # not tell them apart.
    for name in ("cnv/A_cnv.tsv", "cnv/A_cnv.tsv.tn.tsv"):
        mine, theirs = open(os.path.join(out, name)).read(), open(os.path.join(whole, name)).read()
        if mine != theirs:
            fail(f"{name} differs from one pass")
    if len(open(os.path.join(out, "cnv", "A_cnv.tsv")).read().split("\n")) < 3:
        fail("cnv/A_cnv.tsv holds no segment")
    if glob.glob(os.path.join(out, "parts", "*", "*", "*")):
        fail("shard parts remain after their merges")
    print(f"workflow_test: {len(compared)} VCFs, 2 BAMs, their tables and the CNV calls as one pass;"
          " shard 2 alone run again")


# Each config is the good one with one change; the message must name it.
BAD_CONFIGS = [
    ("no reference", {"reference": None}, "reference: give the reference FASTA"),
    ("missing reference", {"reference": "nowhere.fa"}, "reference: nowhere.fa is missing"),
    ("no .fai", {"reference": "{work}/bare.fa"}, "has no index {work}/bare.fa.fai: run samtools faidx"),
    ("missing BAM", {"samples": {"S": "missing.bam"}}, "samples.S: BAM missing.bam is missing"),
    ("sample named as an output", {"samples": {"cohort": "{work}/s.bam"}}, "name cohort is taken"),
    ("BAM without index", {"samples": {"S": "{work}/noindex.bam"}}, "has no index (.bai or .crai)"),
    ("no shard", {"shards": 0}, "shards: 0 must be a whole number, 1 or more"),
    ("shards not a number", {"shards": "many"}, "shards: 'many' must be a whole number"),
    ("misspelt key", {"shard": 4}, "unknown key shard"),
    ("missing driver", {"driver": "no-such-driver"}, "driver: no-such-driver is not a program"),
    ("unknown pair sample", {"somatic": {"pairs": {"p": {"tumor": "S", "normal": "T"}}}},
     "somatic.pairs.p.normal: T is not in samples"),
    ("empty .fai", {"reference": "{work}/bare.fa", "_fai": ""}, "bare.fa.fai: no contig"),
    ("missing known sites", {"known_sites": "known.vcf.gz"}, "known_sites: known.vcf.gz is missing"),
    ("local_merges not a switch", {"local_merges": "yes"}, "local_merges: 'yes' must be true or false"),
]


def config_cases(src, driver, work):
    os.makedirs(work, exist_ok=True)
    for name in ("ref.fa", "bare.fa", "s.bam", "s.bam.bai", "noindex.bam"):
        open(os.path.join(work, name), "w").close()
    with open(os.path.join(work, "ref.fa.fai"), "w") as f:
        f.write("c1\t100000\t4\t60\t61\n")
    good = {"reference": f"{work}/ref.fa", "samples": {"S": f"{work}/s.bam"}, "shards": 2,
            "outdir": f"{work}/out", "driver": os.path.abspath(driver)}
    # The checks themselves, case by case, as the workflow calls them.
    sys.path.insert(0, os.path.join(src, "workflows"))
    import settings
    import shards
    errors = []
    fai = os.path.join(work, "bare.fa.fai")
    for label, change, expected in BAD_CONFIGS:
        cfg = json.loads(json.dumps(good))
        if os.path.exists(fai):
            os.remove(fai)
        for key, value in change.items():
            if key == "_fai":
                open(fai, "w").close()
            elif value is None:
                del cfg[key]
            else:
                cfg[key] = json.loads(json.dumps(value).replace("{work}", work))
        try:
            checked = settings.load(cfg)
            shards.shard_texts(checked["reference"] + ".fai", shards=checked["shards"])
            message = None
        except (settings.ConfigError, ValueError) as e:
            message = str(e).replace(work, "{work}")
        if message is None or expected not in message:
            errors.append(f"{label}: expected a message holding {expected!r}, got {message!r}")
    if errors:
        fail("\n".join(errors))

    # Through snakemake: every mistake of a config named at once, before
    # any job; and the good config plans its jobs.
    need("snakemake")
    bad = dict(good, reference="nowhere.fa", samples={"S": "missing.bam"}, shards=0)
    path = os.path.join(work, "config.yaml")
    with open(path, "w") as f:
        json.dump(bad, f)  # JSON is YAML
    code, text = snakemake(src, work, path, "-n")
    for expected in ("reference: nowhere.fa is missing", "samples.S: BAM missing.bam is missing",
                     "shards: 0 must be a whole number"):
        if code == 0 or expected not in text:
            fail(f"snakemake with a bad config: status {code}, expected {expected!r} in:\n{text[-2000:]}")
    if os.path.exists(os.path.join(work, "out")):
        fail("the refused config made its outdir")
    with open(path, "w") as f:
        json.dump(good, f)
    code, text = snakemake(src, work, path, "-n")
    if code != 0 or "locus_collector" not in text:
        fail("the good config is not planned:\n" + text[-2000:])
    # The merges of calls run in snakemake's own process unless told not to.
    for local, block in ((True, "localrule vorodazivu_merge:"), (False, "\nrule vorodazivu_merge:")):
        with open(path, "w") as f:
            json.dump(dict(good, local_merges=local), f)
        code, text = snakemake(src, work, path, "-n")
        if code != 0 or block not in text:
            fail(f"local_merges {local}: no {block.strip()!r} in the plan:\n" + text[-2000:])
    print(f"workflow_test: {len(BAD_CONFIGS)} bad configs refused by name, the good one planned")


def main(argv):
    if len(argv) != 5 or argv[1] not in ("local", "config"):
        sys.exit(__doc__)
    mode, src, driver, work = argv[1:]
    if mode == "local":
        local(src, driver, work)
    else:
        config_cases(src, driver, os.path.abspath(work))


if __name__ == "__main__":
    main(sys.argv)
