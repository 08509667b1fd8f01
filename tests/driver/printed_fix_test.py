#!/usr/bin/python3
"""The commands the driver's messages print for a user to run, run as
printed. The catalogue of printed commands is read from the sources: every
message text under src/ that holds a command (samtools, bcftools, tabix,
bgzip, gzip, sed, mv) is one printed fix, and each must have a row here and
name its files through shell_quote. Each row makes one fault, runs the
driver on it (as a user names files: relative paths), takes the command
that follows the row's lead text in standard error, runs it through
/bin/sh -c in the same folder under a UTF-8 locale, checks that it made
the file it is for, and runs the driver again as the row says: it must
then pass, without the message.

Every row runs over three sets of names: names in "my data/" holding a
blank and a single quote; names in the working folder starting with "-o"
(which a command would take for its output option); names in a folder
whose name, like theirs, holds bytes that are no UTF-8 (a CRAM's header
then holds them in its reference path).

The contig-order fix must also write no reordered.fa when one of its steps
fails.

  printed_fix_test.py DRIVER

Exits 77 (a skip) when samtools, bgzip or tabix is missing.
"""
import collections
import gzip
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

DRIVER = os.path.abspath(sys.argv[1])
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
CONTIGS = {"c1": 6000, "c2": 5000}

# Name sets: a relative file name (bytes) for a stem.
NAME_SETS = [
    ("blank and quote", lambda stem: b"my data/" + stem + b"'s copy"),
    ("leading dash", lambda stem: b"-o" + stem),
    ("bytes that are no UTF-8", lambda stem: b"d\xe9\xff/" + stem + b"\xe9\xff"),
]

# A command a message prints: its words as they start a command.
COMMAND = re.compile(rb"\b(samtools (?:faidx|index|view|sort|dict)|bcftools [a-z]+|tabix -|bgzip -|gzip -|"
                     rb"(?:LC_ALL=C )?sed -|mv |sort -)")
LITERAL = re.compile(rb'"((?:[^"\\\n]|\\.)*)"')
# Folders whose commands the program runs itself: nothing there is printed
# for a user to run.
RUN_NOT_PRINTED = ("shuffler",)


def catalogue():
    """The printed fixes of the sources, as "file: command, command, ..."
    (one entry per message; a message's commands lie on neighbouring
    lines), and the entries whose file names do not go through
    shell_quote."""
    fixes, unquoted = [], []
    for folder, dirs, files in os.walk(SOURCES):
        dirs[:] = sorted(d for d in dirs if d not in RUN_NOT_PRINTED)
        for name in sorted(files):
            if not name.endswith((".cc", ".h")):
                continue
            with open(os.path.join(folder, name), "rb") as f:
                lines = f.read().split(b"\n")
            found = []  # (line index, command)
            for i, line in enumerate(lines):
                if line.lstrip().startswith(b"//"):
                    continue
                for literal in LITERAL.finditer(line):
                    found += [(i, m.group(1).decode().strip()) for m in COMMAND.finditer(literal.group(1))]
            groups = []
            for i, command in found:
                if groups and i - groups[-1][-1][0] <= 2:
                    groups[-1].append((i, command))
                else:
                    groups.append([(i, command)])
            for group in groups:
                key = "%s: %s" % (name, ", ".join(c for _, c in group))
                fixes.append(key)
                around = b"\n".join(lines[max(0, group[0][0] - 3):group[-1][0] + 4])
                if b"shell_quote(" not in around:
                    unquoted.append("%s, line %d" % (key, group[0][0] + 1))
    return fixes, unquoted


def dot(path):
    """`path` as a word no tool takes for an option."""
    return b"./" + path if path.startswith(b"-") else path


def sh(*args, cwd):
    subprocess.run(args, check=True, capture_output=True, cwd=cwd)


def write(path, text):
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)


def fasta(seqs, order, width=60, names=None):
    return "".join(">%s\n%s\n" % ((names or {}).get(c, c),
                                  "\n".join(seqs[c][i:i + width] for i in range(0, len(seqs[c]), width)))
                   for c in order)


def age(path, seconds=100):
    """Dates `path` back, as an index made before its file changed."""
    t = os.stat(path).st_mtime - seconds
    os.utime(path, (t, t))


class Data:
    """The files of one name set under `root`."""

    def __init__(self, root, name):
        self.root = os.fsencode(root)
        self.name = name
        self.ref = name(b"ref") + b".fa"
        self.swapped = name(b"swapped") + b".fa"
        self.bam = name(b"sample") + b".bam"
        self.cram = name(b"sample") + b".cram"
        folder = os.path.dirname(self.ref)
        if folder:
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        rnd = random.Random(11)
        self.seqs = {c: "".join(rnd.choice("ACGT") for _ in range(n)) for c, n in CONTIGS.items()}
        write(self.at(self.ref), fasta(self.seqs, CONTIGS))
        write(self.at(self.swapped), fasta(self.seqs, reversed(list(CONTIGS))))
        sam = "@HD\tVN:1.6\tSO:coordinate\n" + "".join("@SQ\tSN:%s\tLN:%d\n" % c for c in CONTIGS.items())
        sam += "@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\tLB:lib1\n"
        k = 0
        for c, s in self.seqs.items():
            for p in range(0, len(s) - 100, 30):
                k += 1
                sam += "r%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (k, c, p + 1, s[p:p + 100], "I" * 100)
        write(self.at(b"reads.sam"), sam)
        for ref in (self.ref, self.swapped):
            self.sh("samtools", "faidx", dot(ref))
        self.sh("samtools", "view", "-b", "-o", self.bam, "reads.sam")
        self.sh("samtools", "index", dot(self.bam))
        # The CRAM's header holds the reference's full path.
        self.sh("samtools", "view", "-C", "-T", self.ref, "-o", self.cram, dot(self.bam))
        self.sh("samtools", "index", dot(self.cram))

    def at(self, path):
        return os.path.join(self.root, path)

    def sh(self, *args):
        sh(*args, cwd=self.root)

    def copy(self, src, dst, *suffixes):
        for s in (b"",) + suffixes:
            shutil.copy(self.at(src + s), self.at(dst + s))

    def vcf_text(self, positions):
        s = self.seqs["c1"]
        return ("##fileformat=VCFv4.2\n##contig=<ID=c1,length=6000>\n##contig=<ID=c2,length=5000>\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                "".join("c1\t%d\trs%d\t%s\t%s\t50\tPASS\t.\n" % (p, p, s[p - 1], "T" if s[p - 1] != "T" else "G")
                        for p in positions))


Row = collections.namedtuple("Row", "what make args lead after makes claims")


def rows(d):
    """The rows for one name set. `makes` is the file the printed command
    must make (or remake); `claims` the catalogue entry the row runs, or
    None when another row runs the same message."""
    n = d.name

    def no_fai():
        d.copy(d.ref, n(b"noindex") + b".fa")

    def gz():
        with open(d.at(d.ref), "rb") as f, gzip.open(d.at(n(b"zipped") + b".fa.gz"), "wb") as g:
            g.write(f.read())

    def rewrapped():
        # The same sequences in lines of 50: the index of lines of 60 does
        # not fit them.
        write(d.at(n(b"rewrapped") + b".fa"), fasta(d.seqs, CONTIGS, 50))
        shutil.copy(d.at(d.ref + b".fai"), d.at(n(b"rewrapped") + b".fa.fai"))

    def described():
        # A description after the first contig's name: the index's offsets
        # land inside that header line.
        write(d.at(n(b"described") + b".fa"), fasta(d.seqs, CONTIGS, names={"c1": "c1 first contig"}))
        shutil.copy(d.at(d.ref + b".fai"), d.at(n(b"described") + b".fa.fai"))

    def no_index(ext):
        return lambda: d.copy(d.bam[:-4] + ext, n(b"noindex") + ext)

    def stale(src, dst, index):
        def make():
            d.copy(src, dst, index)
            age(d.at(dst + index))
        return make

    known = n(b"known") + b".vcf"

    def stale_tbi():
        # Indexed with one record, then rewritten with two: the index does
        # not fit, whatever its date says.
        write(d.at(known), d.vcf_text([100]))
        d.sh("bgzip", "-f", dot(known))
        d.sh("tabix", "-f", "-p", "vcf", dot(known + b".gz"))
        write(d.at(known), d.vcf_text([100, 200]))
        d.sh("bgzip", "-f", dot(known))
        age(d.at(known + b".gz.tbi"))

    plain = n(b"plain") + b".vcf"

    def stale_idx():
        # A plain VCF and its .idx, as the driver writes them.
        d.sh(DRIVER, "-r", d.ref, "-i", d.bam, "--algo", "Genotyper", dot(plain))
        age(d.at(plain + b".idx"))

    def out(k):
        return ["--algo", "ReadWriter", "out %d.bam" % k]

    order = "input_header.cc: samtools view, LC_ALL=C sed -, samtools faidx, mv, samtools faidx"
    noindex_fa, zipped, rewrapped_fa = n(b"noindex") + b".fa", n(b"zipped") + b".fa", n(b"rewrapped") + b".fa"
    described_fa, stale_fa = n(b"described") + b".fa", n(b"stale") + b".fa"
    noindex_bam, noindex_cram = n(b"noindex") + b".bam", n(b"noindex") + b".cram"
    stale_bam, stale_cram = n(b"stale") + b".bam", n(b"stale") + b".cram"
    return [
        Row("a BAM whose contigs are in another order than the reference", lambda: None,
            ["-r", d.swapped, "-i", d.bam] + out(1), b"and use that: ", ["-r", b"reordered.fa", "-i", d.bam] + out(1),
            b"reordered.fa", None),
        Row("a CRAM whose contigs are in another order than the reference", lambda: None,
            ["-r", d.swapped, "-i", d.cram] + out(2), b"and use that: ",
            ["-r", b"reordered.fa", "-i", d.cram] + out(2), b"reordered.fa", order),
        Row("a FASTA without its .fai", no_fai, ["-r", noindex_fa, "-i", d.bam] + out(3), b"make it with: ", None,
            noindex_fa + b".fai", "fasta_handle.cc: samtools faidx"),
        Row("a gzip FASTA", gz, ["-r", zipped + b".gz", "-i", d.bam] + out(4), b"make it with: ",
            ["-r", zipped, "-i", d.bam] + out(4), zipped + b".fai", "fasta_handle.cc: gzip -, samtools faidx"),
        Row("a .fai whose line width does not fit its FASTA", rewrapped, ["-r", rewrapped_fa, "-i", d.bam] + out(5),
            b"remake the index with: ", None, rewrapped_fa + b".fai", "fasta_handle.cc: samtools faidx"),
        Row("a .fai whose contig does not start after its name line", described,
            ["-r", described_fa, "-i", d.bam] + out(6), b"remake the index with: ", None, described_fa + b".fai",
            "fasta_handle.cc: samtools faidx"),
        Row("a .fai older than its FASTA", stale(d.ref, stale_fa, b".fai"), ["-r", stale_fa, "-i", d.bam] + out(7),
            b"remake it with: ", None, stale_fa + b".fai", "fasta_handle.cc: samtools faidx"),
        Row("a BAM without its index", no_index(b".bam"), ["-r", d.ref, "-i", noindex_bam] + out(8),
            b"make it with: ", None, noindex_bam + b".bai", "bam_index.cc: samtools index"),
        Row("a .bai older than its BAM", stale(d.bam, stale_bam, b".bai"), ["-r", d.ref, "-i", stale_bam] + out(9),
            b"remake it with: ", None, stale_bam + b".bai", "bam_registration.cc: samtools index"),
        Row("a CRAM without its index", no_index(b".cram"), ["-r", d.ref, "-i", noindex_cram] + out(10),
            b"make it with: ", None, noindex_cram + b".crai", "cram_index.cc: samtools index"),
        Row("a .crai older than its CRAM", stale(d.cram, stale_cram, b".crai"),
            ["-r", d.ref, "-i", stale_cram] + out(11), b"remake it with: ", None, stale_cram + b".crai",
            "cram_index.cc: samtools index"),
        Row("a .tbi older than its VCF, made for less of it", stale_tbi,
            ["-r", d.ref, "-i", d.bam, "--algo", "Genotyper", "--dbsnp", known + b".gz", "calls 13.vcf.gz"],
            b"remake it with: ", None, known + b".gz.tbi", "vcf_cache.cc: tabix -"),
        Row("an .idx older than its plain VCF", stale_idx,
            ["-r", d.ref, "-i", d.bam, "--algo", "Genotyper", "--dbsnp", plain, "calls 14.vcf.gz"],
            b"give it compressed instead: ",
            ["-r", d.ref, "-i", d.bam, "--algo", "Genotyper", "--dbsnp", plain + b".gz", "calls 14.vcf.gz"],
            plain + b".gz.tbi", "vcf_cache.cc: bgzip -, tabix -"),
    ]


def printed_command(stderr, lead):
    """The command after `lead` on the one line that holds it, without the
    ")" that closes a parenthesis or the "(or ...)" that follows it."""
    found = [line for line in stderr.split(b"\n") if lead in line]
    if len(found) != 1:
        return None
    text = found[0].split(lead, 1)[1]
    m = re.fullmatch(rb"(.*?)(?:\)| \(or [^()]*\))?", text, re.S)
    return m.group(1)


def utf8_locale():
    try:
        names = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    except OSError:
        names = []
    for name in ("C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"):
        if name in names:
            return name
    return None


def run_fix(command, cwd, env):
    return subprocess.run(["/bin/sh", "-c", command], cwd=cwd, capture_output=True, env=env)


def stamp(path):
    try:
        return os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return None


def check_order_fix_steps(d, command, env):
    """The contig-order fix with its first step failing (the input gone),
    then a later one (the reference gone): it fails and writes no
    reordered.fa."""
    problems = []
    for what, gone in (("the input", d.bam), ("the reference", d.swapped)):
        reordered = d.at(b"reordered.fa")
        if os.path.exists(reordered):
            os.remove(reordered)
        os.rename(d.at(gone), d.at(gone + b".away"))
        try:
            fix = run_fix(command, d.root, env)
        finally:
            os.rename(d.at(gone + b".away"), d.at(gone))
        if fix.returncode == 0 or os.path.exists(reordered):
            problems.append("the contig-order fix without %s: exit %d, reordered.fa %s" %
                            (what, fix.returncode, "written" if os.path.exists(reordered) else "not written"))
    return problems


def main():
    for tool in ("samtools", "bgzip", "tabix"):
        if not shutil.which(tool):
            print("printed_fix_test: skipped: %s is not installed; the fixes the messages print run it" % tool)
            return 77
    failures = []
    fixes, unquoted = catalogue()
    failures += ["a printed command whose file names do not go through shell_quote: %s" % u for u in unquoted]
    env = dict(os.environ)
    locale = utf8_locale()
    if locale:
        env["LC_ALL"] = locale
    else:
        print("printed_fix_test: no UTF-8 locale; the fixes run in the environment's own")
    for set_name, name in NAME_SETS:
        with tempfile.TemporaryDirectory(prefix="printed_fix.") as root:
            d = Data(root, name)
            table = rows(d)
            claimed = collections.Counter(r.claims for r in table if r.claims)
            if set_name == NAME_SETS[0][0] and claimed != collections.Counter(fixes):
                for key in sorted((collections.Counter(fixes) - claimed).elements()):
                    failures.append("a printed fix in the sources without a row: %s" % key)
                for key in sorted((claimed - collections.Counter(fixes)).elements()):
                    failures.append("a row for a printed fix the sources do not hold: %s" % key)
            for row in table:
                what = "%s (%s)" % (row.what, set_name)
                row.make()
                r = subprocess.run([DRIVER] + row.args, cwd=root, capture_output=True)
                command = printed_command(r.stderr, row.lead)
                if command is None:
                    failures.append("%s: no line holding %r (exit %d)\n%s" % (what, row.lead, r.returncode,
                                                                            r.stderr.decode(errors="replace")))
                    continue
                shown = command.decode(errors="backslashreplace")
                before = stamp(d.at(row.makes))
                fix = run_fix(command, root, env)
                if fix.returncode != 0:
                    failures.append("%s: the printed command failed with status %d:\n  %s\n%s" %
                                    (what, fix.returncode, shown, fix.stderr.decode(errors="replace")))
                    continue
                after = stamp(d.at(row.makes))
                if after is None or after == before:
                    failures.append("%s: the printed command made no %s:\n  %s" %
                                    (what, row.makes.decode(errors="backslashreplace"), shown))
                    continue
                again = subprocess.run([DRIVER] + (row.after or row.args), cwd=root, capture_output=True)
                if again.returncode != 0 or row.lead in again.stderr:
                    failures.append("%s: after the printed command (%s) the driver still fails or says it "
                                    "(exit %d):\n%s" % (what, shown, again.returncode,
                                                        again.stderr.decode(errors="replace")))
                    continue
                if row.makes == b"reordered.fa" and row.args[3] == d.bam:
                    failures += ["%s: %s" % (what, p) for p in check_order_fix_steps(d, command, env)]
                print("ok  %s: %s" % (what, shown))
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    print("printed_fix_test: %d fixes in the sources, %d failures" % (len(fixes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
