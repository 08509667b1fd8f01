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

Each printed command runs in dash and in bash (those installed).

The contig-order fix must also write no reordered.fa when one of its steps
fails, and take each @SQ line's SN field itself: a fourth name set puts
the files in a folder whose name holds a blank followed by "SN:" (a CRAM's
header then holds it in its reference path).

A printed command writes only names that do not exist yet: for each fix
that makes a new file (the contig order's reference, the gzip FASTA's
plain copy, a plain VCF's compressed copy), each name the command writes
in a clean folder is taken in turn, by a file, by a link to a file
elsewhere and by a dangling link (and the contig-order fix is also run on
a reference of that name): the command printed then runs, leaves each of
them as it was (nothing is written through a link), and makes a file the
driver then takes.

  printed_fix_test.py DRIVER

Exits 77 (a skip) when samtools, bgzip or tabix is missing.
"""
import collections
import gzip
import os
import random
import re
import shlex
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
    ("a blank and SN: in a folder's name", lambda stem: b"x SN:y/" + stem),
]
SHELLS = [sh for sh in ("dash", "bash") if shutil.which(sh)]

# A command a message prints: its words as they start a command.
COMMAND = re.compile(rb"\b(samtools (?:faidx|index|view|sort|dict)|bcftools [a-z]+|tabix -|bgzip -|gzip -|"
                     rb"(?:LC_ALL=C )?(?:sed|awk) -|mv |ln |rm |sort -)")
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


Row = collections.namedtuple("Row", "what make args lead after makes claims made", defaults=(None,))


def rows(d):
    """The rows for one name set. `makes` is the file the printed command
    must make (or remake); `claims` the catalogue entry the row runs, or
    None when another row runs the same message; `made` the new file a fix
    makes for the driver to take instead of the faulty one, named by the
    command's last word (None: the fix makes the file the driver looks
    for). In a clean folder the command names `made`; where that name is
    taken it names another, which stands for `made` in `after` and
    `makes`."""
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

    def by_name(src, dst, index, *form):
        # Sorted by name behind the index of the coordinate-sorted file:
        # remaking the index cannot help, sorting first does.
        def make():
            d.sh("samtools", "sort", "-n", *form, "-o", dot(dst), dot(src))
            shutil.copy(d.at(src + index), d.at(dst + index))
            age(d.at(dst + index))
        return make

    def out(k):
        return ["--algo", "ReadWriter", "out %d.bam" % k]

    order = "input_header.cc: samtools view, LC_ALL=C awk -, samtools faidx, ln, rm, samtools faidx"
    noindex_fa, zipped, rewrapped_fa = n(b"noindex") + b".fa", n(b"zipped") + b".fa", n(b"rewrapped") + b".fa"
    described_fa, stale_fa = n(b"described") + b".fa", n(b"stale") + b".fa"
    noindex_bam, noindex_cram = n(b"noindex") + b".bam", n(b"noindex") + b".cram"
    stale_bam, stale_cram = n(b"stale") + b".bam", n(b"stale") + b".cram"
    byname_bam, byname_cram = n(b"byname") + b".bam", n(b"byname") + b".cram"
    sorted_bam, sorted_cram = n(b"byname") + b".sorted.bam", n(b"byname") + b".sorted.cram"
    return [
        Row("a BAM sorted by name behind an index", by_name(d.bam, byname_bam, b".bai"),
            ["-r", d.ref, "-i", byname_bam] + out(15), b"index that: ", ["-r", d.ref, "-i", sorted_bam] + out(15),
            sorted_bam + b".bai", "bam_registration.cc: samtools sort, samtools index", sorted_bam),
        Row("a CRAM sorted by name behind an index",
            by_name(d.cram, byname_cram, b".crai", "-O", "cram", "--reference", d.ref),
            ["-r", d.ref, "-i", byname_cram] + out(16), b"index that: ", ["-r", d.ref, "-i", sorted_cram] + out(16),
            sorted_cram + b".crai", "cram_index.cc: samtools sort, samtools index", sorted_cram),
        Row("a BAM whose contigs are in another order than the reference", lambda: None,
            ["-r", d.swapped, "-i", d.bam] + out(1), b"and use that: ", ["-r", b"reordered.fa", "-i", d.bam] + out(1),
            b"reordered.fa", None, b"reordered.fa"),
        Row("a CRAM whose contigs are in another order than the reference", lambda: None,
            ["-r", d.swapped, "-i", d.cram] + out(2), b"and use that: ",
            ["-r", b"reordered.fa", "-i", d.cram] + out(2), b"reordered.fa", order, b"reordered.fa"),
        Row("a FASTA without its .fai", no_fai, ["-r", noindex_fa, "-i", d.bam] + out(3), b"make it with: ", None,
            noindex_fa + b".fai", "fasta_handle.cc: samtools faidx"),
        Row("a gzip FASTA", gz, ["-r", zipped + b".gz", "-i", d.bam] + out(4), b"make it with: ",
            ["-r", zipped, "-i", d.bam] + out(4), zipped + b".fai", "fasta_handle.cc: gzip -, samtools faidx", zipped),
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
            plain + b".gz.tbi", "vcf_cache.cc: bgzip -, tabix -", plain + b".gz"),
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


def run_fix(command, cwd, env, shell):
    return subprocess.run([shell, "-c", command], cwd=cwd, capture_output=True, env=env)


def stamp(path):
    try:
        return os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return None


def snapshot(root):
    """Every name under `root` (relative, bytes) with what it is: a link's
    text, a file's inode, size and time, a folder."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                seen[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                seen[rel] = ("folder",)
            else:
                seen[rel] = ("file", st.st_ino, st.st_size, st.st_mtime_ns)
    return seen


def restore(root, before):
    """Removes every name under `root` made since `before` (a snapshot)."""
    for rel in sorted(set(snapshot(root)) - set(before), key=len, reverse=True):
        path = os.path.join(root, rel)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)


def last_word(command):
    """The command's last word as the shell reads it, without the "./" a
    name starting with "-" is given."""
    word = shlex.split(command.decode("utf-8", "surrogateescape"))[-1].encode("utf-8", "surrogateescape")
    return word[2:] if word.startswith(b"./-") else word


def named(row, command):
    """`makes` and `after` of the row for the file `command` makes."""
    if not row.made:
        return row.makes, row.after
    made = last_word(command)
    makes = made + row.makes[len(row.made):] if row.makes.startswith(row.made) else row.makes
    after = [made if a == row.made else a for a in row.after] if row.after else None
    return makes, after


def check_order_fix_steps(d, command, fasta, env, shell):
    """The contig-order fix with its first step failing (the input gone),
    then a later one (the reference gone): it fails and writes no FASTA."""
    problems = []
    for what, gone in (("the input", d.bam), ("the reference", d.swapped)):
        before = snapshot(d.root)
        os.rename(d.at(gone), d.at(gone + b".away"))
        try:
            fix = run_fix(command, d.root, env, shell)
        finally:
            os.rename(d.at(gone + b".away"), d.at(gone))
        written = os.path.lexists(d.at(fasta))
        if fix.returncode == 0 or written:
            problems.append("the contig-order fix without %s: exit %d, %s %s" %
                            (what, fix.returncode, fasta.decode(errors="backslashreplace"),
                             "written" if written else "not written"))
        restore(d.root, before)
    return problems


def run_row(d, row, args, env, what, failures, kept=()):
    """Runs the driver on the row's fault (with `args`), then the command it
    prints in each shell, each from the same folder, and the driver as the
    row says. `kept` are names (relative) the command must leave as they
    are. Returns the names the command wrote in the first shell (the new
    ones, and the words of the command that name a file beside the one it
    makes), or None when it failed."""
    r = subprocess.run([DRIVER] + args, cwd=d.root, capture_output=True)
    command = printed_command(r.stderr, row.lead)
    if command is None:
        failures.append("%s: no line holding %r (exit %d)\n%s" % (what, row.lead, r.returncode,
                                                                r.stderr.decode(errors="replace")))
        return None
    shown = command.decode(errors="backslashreplace")
    makes, after = named(row, command)
    wrote = None
    for shell in SHELLS:
        label = "%s, %s" % (what, shell)
        before_fix = snapshot(d.root)
        before = stamp(d.at(makes))
        fix = run_fix(command, d.root, env, shell)
        made = snapshot(d.root)
        try:
            changed = [k for k in kept if before_fix.get(k) != made.get(k)]
            if changed:
                failures.append("%s: the printed command changed %s:\n  %s" % (
                    label, ", ".join(k.decode(errors="backslashreplace") for k in changed), shown))
            if fix.returncode != 0:
                failures.append("%s: the printed command failed with status %d:\n  %s\n%s" %
                                (label, fix.returncode, shown, fix.stderr.decode(errors="replace")))
                continue
            after_stamp = stamp(d.at(makes))
            if after_stamp is None or after_stamp == before:
                failures.append("%s: the printed command made no %s:\n  %s" %
                                (label, makes.decode(errors="backslashreplace"), shown))
                continue
            again = subprocess.run([DRIVER] + (after or args), cwd=d.root, capture_output=True)
            if again.returncode != 0 or row.lead in again.stderr:
                failures.append("%s: after the printed command (%s) the driver still fails or says it "
                                "(exit %d):\n%s" % (label, shown, again.returncode,
                                                    again.stderr.decode(errors="replace")))
                continue
            if wrote is None:
                wrote = set(made) - set(before_fix)
                if row.made:
                    stem = makes[:len(makes) - len(os.path.basename(makes))] + \
                        os.path.basename(makes).split(b".")[0]
                    for word in shlex.split(command.decode("utf-8", "surrogateescape")):
                        w = word.encode("utf-8", "surrogateescape")
                        if w.startswith(stem) and w not in before_fix:
                            wrote.add(w)
            print("ok  %s: %s" % (label, shown))
        finally:
            restore(d.root, before_fix)
        if row.made == b"reordered.fa" and not kept and args[3] == d.bam:
            failures += ["%s: %s" % (label, p) for p in check_order_fix_steps(d, command, makes, env, shell)]
    return wrote


def check_taken_names(d, row, wrote, env, failures):
    """The row's fix with each name it writes taken beforehand, by a file, a
    link to a file elsewhere and a dangling link (and, for the contig-order
    fix, by the reference itself): the command leaves each as it was and
    still makes a file the driver takes."""
    elsewhere = d.at(b"elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    victim = os.path.join(elsewhere, b"victim")
    write(victim, b"a file elsewhere\n")
    gone = os.path.join(elsewhere, b"none")
    for name in sorted(wrote):
        forms = [("a file", lambda p: write(p, b"the user's own file\n")),
                 ("a link to a file elsewhere", lambda p: os.symlink(victim, p)),
                 ("a dangling link", lambda p: os.symlink(gone, p))]
        if row.made == b"reordered.fa" and name == row.made:
            forms.append(("the reference", None))
        for form, make in forms:
            what = "%s, %s taken by %s" % (row.what, name.decode(errors="backslashreplace"), form)
            path = d.at(name)
            args = row.args
            if make:
                make(path)
                kept = [name]
            else:
                d.copy(d.swapped, name, b".fai")
                args = [name if a == d.swapped else a for a in row.args]
                kept = [name, name + b".fai"]
            victim_before = open(victim, "rb").read()
            run_row(d, row, args, env, what, failures, kept)
            if open(victim, "rb").read() != victim_before or os.path.lexists(gone):
                failures.append("%s: the printed command wrote through the link" % what)
                write(victim, victim_before)
                if os.path.lexists(gone):
                    os.remove(gone)
            # A command that wrote over a taken name may have moved it away
            # (said above, as a name it changed).
            for k in kept:
                if os.path.lexists(d.at(k)):
                    os.remove(d.at(k))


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
    if len(SHELLS) < 2:
        print("printed_fix_test: the fixes run only in %s (dash and bash are not both installed)" %
              (SHELLS or ["no shell"])[0])
    if not SHELLS:
        return 77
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
                row.make()
                what = "%s (%s)" % (row.what, set_name)
                wrote = run_row(d, row, row.args, env, what, failures)
                # Taken names, on the first name set: its names need quoting.
                if row.made and wrote and set_name == NAME_SETS[0][0]:
                    check_taken_names(d, row, wrote, env, failures)
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    print("printed_fix_test: %d fixes in the sources, %d failures" % (len(fixes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
