#!/usr/bin/env python3
"""Keeps the manual (README.md and docs/) true to the programs.

  manual_test.py algos SOURCE_DIR DRIVER
      every `--algo NAME` in the manual names an algo the driver knows
      (listed in its usage, or answering `--help --algo NAME`); every
      program the manual names in the build tree (`build/tests/sv_call`)
      is there, in DRIVER's build tree, after a default build; README names
      the two set-up commands in its first 30 lines and links every page;
      every family page has its Command, Outputs, Merge mode, Figures (with
      a bench/ command) and Limits; no sentence calls the system unfinished.
  manual_test.py pipeline NAME SOURCE_DIR DRIVER SHUFFLER WORK_DIR
      runs the blocks of docs/pipelines.md for NAME as written, after the
      data block each needs, on a small slice of the simulation (the slice
      is the only change: each substitution must find its text); what a
      block uses that an earlier block also makes is removed first. A data set
      is made once per work directory and reused while its block is the
      same. The shuffler block's FASTQ pairs, and what its workers got,
      must be mates; its FASTQ part runs again on a BAM cut to a region.
  manual_test.py renamed NAME SOURCE_DIR DRIVER SHUFFLER WORK_DIR
      the same blocks again on a copy of that slice (WORK_DIR/renamed)
      whose contigs have other names, without the side files the page
      marks optional, and with every file its variables name given
      through a folder whose name holds a blank: a block that names a
      contig or a simulation file, or that leaves a variable unquoted,
      fails here.
"""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys

PLACEHOLDERS = {"NAME", "X", "...", "<algo_name>"}
FAMILY_PAGES = ["preprocessing", "cram", "metrics", "germline", "recalibration", "somatic", "sv", "cnv",
                "shuffler"]
SECTIONS = ["## Command", "## Outputs", "## Merge mode", "## Figures", "## Limits"]
UNFINISHED = re.compile(r"being built|not done yet|built so far|does not exist yet|will (be )?(built|added)",
                        re.IGNORECASE)

# Which blocks a pipeline runs, in order, and what makes its data a slice.
PIPELINES = {
    "germline": ["data: germline", "pipeline: germline", "pipeline: sharded", "pipeline: shuffler"],
    "somatic": ["data: somatic", "pipeline: somatic"],
    "cnv": ["data: cnv", "pipeline: cnv"],
    "sv": ["data: sv", "pipeline: sv"],
}
SLICES = {
    "data: germline": [("--ref-size 2000000", "--ref-size 600000 --threads 2")],
    "data: somatic": [("scripts/simulate-somatic somatic", "scripts/simulate-somatic --slice --threads 2 somatic")],
    "data: cnv": [("scripts/simulate-cnv --bams cnv", "scripts/simulate-cnv --bams --pairs 8000 --threads 2 cnv")],
    "data: sv": [("scripts/simulate-sv sv", "scripts/simulate-sv --slice --threads 2 sv")],
}
# The simulation's directory each pipeline's blocks work in.
DATA_DIRS = {"germline": "germ", "somatic": "somatic", "cnv": "cnv", "sv": "sv"}
# Side files the renamed run leaves out: their variables must be marked
# optional in the block, which then runs with them empty.
OPTIONAL = {"pipeline: somatic": ["dbsnp", "cosmic", "pon"]}
# Files made again from the renamed copy (indexes) or by the blocks.
REMADE = (".fai", ".bai", ".tbi", ".csi", ".amb", ".ann", ".bwt", ".pac", ".sa")
# The renamed run names every input file of a block through this folder,
# a link to the data directory itself: a blank in a name must survive.
BLANK_DIR = "in put"
# Bumped when the copy changes, so that a copy made before is made again.
RENAMING = "1"
# Files removed before a block runs, where an earlier block makes them too:
# the block must make what it uses.
FRESH = {"pipeline: shuffler": ["germ/whole.vcf.gz", "germ/whole.vcf.gz.tbi"]}
# Outputs each pipeline block must leave, non-empty.
OUTPUTS = {
    "pipeline: germline": ["germ/final.vcf.gz", "germ/recal.table", "germ/dedup_metrics.txt",
                           "germ/vcmetrics.variant_calling_summary_metrics", "germ/evaluation.txt"],
    "pipeline: sharded": ["germ/sharded.vcf.gz"],
    # Which FASTQ worker claims a block is a race, so any one may be empty;
    # the block itself checks that the workers got every record.
    "pipeline: shuffler": ["germ/shuffled.vcf.gz"],
    "pipeline: somatic": ["somatic/normal.pon.vcf.gz", "somatic/vuvizedaduve.vcf.gz", "somatic/tnsnv.vcf.gz",
                          "somatic/mutaris.vcf.gz"],
    "pipeline: cnv": ["cnv/pon.h5", "cnv/case_cnv.tsv"],
    "pipeline: sv": ["sv/sharded.vcf.gz", "sv/t.sv.vcf.gz"],
}


# The shuffler block's FASTQ part (its text up to this line), run again on
# a BAM cut to half its first contig: some pairs lose a mate there.
FASTQ_PART_END = "\n# SAM by contig"


def fail(msg):
    print("manual_test: " + msg, file=sys.stderr)
    sys.exit(1)


def manual(src):
    pages = {"README.md": open(os.path.join(src, "README.md")).read()}
    for name in sorted(os.listdir(os.path.join(src, "docs"))):
        if name.endswith(".md"):
            pages["docs/" + name] = open(os.path.join(src, "docs", name)).read()
    return pages


def known_algos(driver):
    usage = subprocess.run([driver], capture_output=True, text=True)
    text = usage.stdout + usage.stderr
    if "Available algos:" not in text:
        fail("no algo list in the driver's usage:\n" + text)
    return set(text.split("Available algos:", 1)[1].split())


def check_algos(src, driver):
    pages = manual(src)
    listed = known_algos(driver)
    errors = []
    unlisted_ok = {}
    for path, text in pages.items():
        for m in re.finditer(r"--algo\s+([^\s`,;)]+)", text):
            name = m.group(1)
            if name in PLACEHOLDERS or name in listed:
                continue
            if name not in unlisted_ok:
                r = subprocess.run([driver, "--help", "--algo", name], capture_output=True, text=True)
                unlisted_ok[name] = r.returncode == 0 and "Unknown algo" not in r.stdout + r.stderr
            if not unlisted_ok[name]:
                line = text.count("\n", 0, m.start()) + 1
                errors.append(f"{path}:{line}: --algo {name} is no algo of the driver")
    build = os.path.dirname(os.path.dirname(os.path.abspath(driver)))
    for path, text in pages.items():
        for m in re.finditer(r"\bbuild/((?:src|tests)/[A-Za-z0-9_]+)(?![A-Za-z0-9_/.])", text):
            if not os.access(os.path.join(build, m.group(1)), os.X_OK):
                line = text.count("\n", 0, m.start()) + 1
                errors.append(f"{path}:{line}: build/{m.group(1)} is no program of the build tree {build}")
    readme = pages["README.md"]
    head = "\n".join(readme.split("\n")[:30])
    for command in ("scripts/test", "scripts/demo"):
        if command not in head:
            errors.append(f"README.md: {command} is not in the first 30 lines")
    for path, text in pages.items():
        for m in UNFINISHED.finditer(text):
            errors.append(f"{path}:{text.count(chr(10), 0, m.start()) + 1}: reads as unfinished: {m.group(0)!r}")
    for page in pages:
        if page.startswith("docs/") and f"({page})" not in readme:
            errors.append(f"README.md: no link to {page}")
    for family in FAMILY_PAGES:
        path = f"docs/{family}.md"
        text = pages.get(path)
        if text is None:
            errors.append(f"{path}: missing")
            continue
        for section in SECTIONS:
            if not re.search("^" + re.escape(section), text, re.MULTILINE):
                errors.append(f"{path}: no section '{section}'")
        figures = re.search(r"^## Figures\n(.*?)^## ", text, re.MULTILINE | re.DOTALL)
        if figures and "bench/" not in figures.group(1):
            errors.append(f"{path}: its Figures name no bench/ command")
    if errors:
        fail("\n".join(errors))
    print(f"manual_test: {sum(len(re.findall(r'--algo', t)) for t in pages.values())} --algo mentions, "
          f"{len(pages)} pages checked")


def blocks(src):
    text = open(os.path.join(src, "docs", "pipelines.md")).read()
    found = {}
    for m in re.finditer(r"^```sh\n# ((?:data|pipeline): \S+)\n(.*?)^```$", text, re.MULTILINE | re.DOTALL):
        found[m.group(1)] = m.group(2)
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_block(label, body, work, env):
    print(f"== {label}", flush=True)
    r = subprocess.run(["/bin/bash", "-euo", "pipefail", "-c", body], cwd=work, env=env)
    if r.returncode != 0:
        fail(f"block '{label}' of docs/pipelines.md ended with status {r.returncode}")


def contig_renamer(fai):
    """A function that renames the contigs of `fai` in one line of SAM,
    VCF, BED or table text, where a contig stands between separators."""
    names = [line.split("\t", 1)[0] for line in open(fai) if line.strip()]
    new = {n: f"ctg{i + 1}.v2" for i, n in enumerate(names)}
    alternation = "|".join(re.escape(n) for n in sorted(names, key=len, reverse=True))
    pattern = re.compile(r"(^|(?<=[\t:;,=]))(" + alternation + r")(?=[\t,:>\n]|$)")
    return lambda line: pattern.sub(lambda m: m.group(1) + new[m.group(2)], line)


def sh(cmd, **kw):
    subprocess.run(cmd, shell=True, check=True, **kw)


def rename_copy(src_dir, dst_dir, rename, leave_out, made_by):
    """Copies a simulation's directory with every contig renamed: FASTA
    headers, BAM headers with the SA/XA tags, VCF and text files; indexes
    are made anew, `leave_out` (relative paths) is not copied, nor is what
    the pipelines wrote after the data block (files newer than `made_by`)."""
    made = os.path.getmtime(made_by)
    for root, _, files in os.walk(src_dir):
        rel_root = os.path.relpath(root, src_dir)
        os.makedirs(os.path.join(dst_dir, rel_root), exist_ok=True)
        for name in files:
            rel = os.path.normpath(os.path.join(rel_root, name))
            src, dst = os.path.join(root, name), os.path.join(dst_dir, rel)
            if rel in leave_out or name.endswith(REMADE) or os.path.getmtime(src) > made:
                continue
            if name.endswith((".fa", ".fasta")):
                with open(src) as fi, open(dst, "w") as fo:
                    for line in fi:
                        fo.write(">" + rename(line[1:]) if line.startswith(">") else line)
                sh(f"samtools faidx '{dst}'")
            elif name.endswith(".bam"):
                text = subprocess.run(["samtools", "view", "-h", src], check=True, capture_output=True,
                                      text=True).stdout
                sam = "".join(rename(line) for line in text.splitlines(keepends=True))
                subprocess.run(["samtools", "view", "-b", "-o", dst, "-"], input=sam, text=True, check=True)
                if os.path.exists(src + ".bai"):
                    sh(f"samtools index '{dst}'")
            elif name.endswith(".vcf.gz"):
                text = subprocess.run(["bgzip", "-dc", src], check=True, capture_output=True, text=True).stdout
                vcf = "".join(rename(line) for line in text.splitlines(keepends=True))
                subprocess.run(["bgzip", "-c"], input=vcf.encode(), stdout=open(dst, "wb"), check=True)
                if os.path.exists(src + ".tbi"):
                    sh(f"tabix -f -p vcf '{dst}'")
            elif name.endswith((".bed", ".tsv", ".txt", ".vcf", ".interval_list")):
                with open(src) as fi, open(dst, "w") as fo:
                    fo.writelines(rename(line) for line in fi)
            else:
                shutil.copyfile(src, dst)


def prepared(work, label, body, make):
    """Runs `make` unless a stamp says it ran before on the same `body`."""
    stamp = os.path.join(work, "." + label.replace(": ", "-") + ".done")
    digest = hashlib.sha256(body.encode()).hexdigest()
    if os.path.exists(stamp) and open(stamp).read() == digest:
        print(f"== {label} (made before)")
        return
    make()
    with open(stamp, "w") as f:
        f.write(digest)


def link_trees(src, work, build):
    """The source trees the blocks use, and `build`: the driver's build
    tree, where the blocks find build/tests/sv_call as in a source tree
    built by scripts/test."""
    os.makedirs(work, exist_ok=True)
    for tree, target in (("scripts", os.path.join(src, "scripts")), ("bench", os.path.join(src, "bench")),
                         ("build", build)):
        link = os.path.join(work, tree)
        if not os.path.islink(link):
            os.symlink(target, link)


def without_optional(label, body):
    """The block with its optional side files set empty; returns the block
    and the files it named there."""
    files = []
    for var in OPTIONAL.get(label, []):
        m = re.search(r"^" + var + r"=(\S*)([^\n]*)$", body, re.MULTILINE)
        if not m or "optional" not in m.group(2):
            fail(f"block '{label}': no line '{var}=FILE' marked optional")
        files.append(m.group(1))
        body = body[:m.start()] + var + "=" + m.group(2) + body[m.end():]
    return body, files


def through_blank(label, body):
    """The block with each file its top lines assign (a value with a file
    extension, alone or in an array) named through BLANK_DIR, quoted."""
    lines = body.split("\n")
    value = re.compile(r"^(?!\$)[^\s'\"()=]+\.[A-Za-z][A-Za-z0-9]*$")
    changed = 0
    for n, line in enumerate(lines):
        if not re.match(r"^\w+=", line):
            if changed or n > 2:
                break
            continue
        code, hash_, comment = line.partition("#")

        def quote(word):
            return f"'{BLANK_DIR}/{word}'" if value.match(word) else word

        def assignment(m):
            items = m.group(2)
            if items.startswith("("):
                items = "(" + " ".join(quote(w) for w in items[1:-1].split()) + ")"
            else:
                items = quote(items)
            return m.group(1) + "=" + items
        new = re.sub(r"(\w+)=(\([^)]*\)|\S*)", assignment, code)
        if new != code:
            changed += 1
        lines[n] = new + hash_ + comment
    if not changed:
        fail(f"block '{label}': no variable at its top names a file")
    return "\n".join(lines)


def fastq_names(path):
    """The first word of each record's name line."""
    with open(path) as f:
        return [line.split(None, 1)[0] if line.strip() else "" for n, line in enumerate(f) if n % 4 == 0]


def check_fastq_pairs(label, data):
    """r1.fq and r2.fq hold mates at the same place, and each worker's file
    holds whole pairs, a read then its mate."""
    r1, r2 = fastq_names(os.path.join(data, "r1.fq")), fastq_names(os.path.join(data, "r2.fq"))
    if len(r1) != len(r2):
        fail(f"block '{label}': r1.fq holds {len(r1)} records, r2.fq {len(r2)}")
    strangers = [(a, b) for a, b in zip(r1, r2) if a != b]
    if strangers:
        fail(f"block '{label}': {len(strangers)} of {len(r1)} records of r1.fq and r2.fq at the same place are not "
             f"mates, the first {strangers[0]}")
    received = 0
    for name in sorted(os.listdir(data)):
        if re.fullmatch(r"worker\d+\.fq", name):
            names = fastq_names(os.path.join(data, name))
            received += len(names)
            bad = [i for i in range(0, len(names), 2) if names[i:i + 2] != [names[i]] * 2]
            if bad:
                fail(f"block '{label}': {name} record {bad[0] + 1} is not followed by its mate")
    if received != 2 * len(r1):
        fail(f"block '{label}': the workers received {received} records of {2 * len(r1)}")
    return len(r1)


def run_fastq_part_on_slice(label, body, run_dir, env):
    """The block's FASTQ part on a BAM cut to half of the first contig:
    reads whose mate the cut left out are set aside, the rest stay mates."""
    end = body.find(FASTQ_PART_END)
    if end < 0:
        fail(f"block '{label}': the slice run expects the text {FASTQ_PART_END!r}")
    part = body[:end]
    if "bam=deduped.bam" not in part:
        fail(f"block '{label}': the slice run expects the text 'bam=deduped.bam'")
    part = re.sub(r"^port=\d+", f"port={free_port()}", part.replace("bam=deduped.bam", "bam=slice.bam", 1),
                  flags=re.MULTILINE)
    data = os.path.join(run_dir, "germ")
    first, length = open(os.path.join(data, "ref.fa.fai")).readline().split("\t")[:2]
    sh(f"samtools view -b -o slice.bam deduped.bam '{first}:1-{int(length) // 2}'", cwd=data)
    run_block(label + " (FASTQ part, on a BAM cut to a region)", part, run_dir, env)
    pairs = check_fastq_pairs(label + " on slice.bam", data)
    single = len(fastq_names(os.path.join(data, "single.fq")))
    if single == 0:
        fail(f"block '{label}': no read lost its mate in slice.bam, so the cut pairs were not tried")
    print(f"manual_test: slice.bam gave {pairs} pairs of mates and {single} reads without their mate")


def after_shuffler(label, body, run_dir, env, renamed):
    check_fastq_pairs(label, os.path.join(run_dir, "germ"))
    if not renamed:
        run_fastq_part_on_slice(label, body, run_dir, env)


# Checks of a block's outputs beyond the block's own.
AFTER = {"pipeline: shuffler": after_shuffler}


def run_pipeline(name, src, driver, shuffler, work, renamed=False):
    if name not in PIPELINES:
        fail("unknown pipeline " + name)
    found = blocks(src)
    build = os.path.dirname(os.path.dirname(os.path.abspath(driver)))
    link_trees(src, work, build)
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(driver)),
                                   os.path.dirname(os.path.abspath(shuffler)), env.get("PATH", "")])
    run_dir = os.path.join(work, "renamed") if renamed else work
    leave_out = []
    for label in PIPELINES[name]:
        if label not in found:
            fail(f"docs/pipelines.md has no block '# {label}'")
        body = found[label]
        for old, new in SLICES.get(label, []):
            if old not in body:
                fail(f"block '{label}': the slice expects the text {old!r}")
            body = body.replace(old, new)
        # Lighter on a shared machine; the commands are otherwise as written.
        body = body.replace("driver -t 8 ", "driver -t 2 ")
        if "port=9000" in body:
            body = body.replace("port=9000", f"port={free_port()}")
        if label.startswith("data: "):
            prepared(work, label, body, lambda: run_block(label, body, work, env))
            continue
        if renamed:
            body, files = without_optional(label, body)
            leave_out += [os.path.normpath(f) for f in files]
            body = through_blank(label, body)
        if renamed and label == PIPELINES[name][1]:
            data = DATA_DIRS[name]
            fai = os.path.join(work, data, "ref.fa.fai")
            data_stamp = os.path.join(work, "." + PIPELINES[name][0].replace(": ", "-") + ".done")

            def copy():
                print(f"== renaming the contigs of {data}/ into renamed/{data}/", flush=True)
                shutil.rmtree(run_dir, ignore_errors=True)
                link_trees(src, run_dir, build)
                rename_copy(os.path.join(work, data), os.path.join(run_dir, data), contig_renamer(fai),
                            set(leave_out), data_stamp)

            prepared(work, "renamed: " + name,
                     RENAMING + "\n" + "\n".join(leave_out) + "\n" + open(data_stamp).read(), copy)
        if renamed:
            link = os.path.join(run_dir, DATA_DIRS[name], BLANK_DIR)
            if not os.path.lexists(link):
                os.symlink(".", link)
        for path in FRESH.get(label, []):
            if os.path.exists(os.path.join(run_dir, path)):
                os.remove(os.path.join(run_dir, path))
        run_block(label, body, run_dir, env)
        for out in OUTPUTS.get(label, []):
            path = os.path.join(run_dir, out)
            if not os.path.exists(path) or os.path.getsize(path) == 0:
                fail(f"block '{label}' left no {out}")
        if label in AFTER:
            AFTER[label](label, body, run_dir, env, renamed)
    print(f"manual_test: pipeline {name} ran" + (" on renamed contigs" if renamed else ""))


def main(argv):
    if len(argv) == 4 and argv[1] == "algos":
        check_algos(argv[2], argv[3])
    elif len(argv) == 7 and argv[1] in ("pipeline", "renamed"):
        run_pipeline(argv[2], argv[3], argv[4], argv[5], argv[6], renamed=argv[1] == "renamed")
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
