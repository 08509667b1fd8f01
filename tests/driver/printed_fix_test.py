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

Every row runs over four sets of names: names in "my data/" holding a
blank and a single quote; names in the working folder starting with "-o"
(which a command would take for its output option); names in a folder
whose name, like theirs, holds bytes that are no UTF-8 (a CRAM's header
then holds them in its reference path); names in a folder whose name
holds a blank followed by "SN:" (which the contig-order fix must not take
for a contig's name).

Each printed command runs in dash and in bash (those installed). Around
each run the whole folder is checksummed (every name, what it is, a file's
bytes, a link's text; the files links lead to lie in it too): a command
may change only the index it remakes (an index fix) and may add only names
it writes, never a link's target.

A printed command writes only names that do not exist yet: on the first
name set, every name a row's command writes, and every index name beside
those (for an index fix, every index name of its data file), is taken in
turn by a file (for an index name, an older copy of another file's index),
a link to another file's index, a hard link to another file's index
(dated older), a dangling link and a folder; the driver
runs on that fault and the command it then prints runs as above, leaving
each taken name, and whatever a link leads to, as it was (an index fix
may replace its own index name: a link there, symbolic or hard, is
removed, never written through). A folder at an index name the driver reads is refused as one.

Where a fix cannot work the message says so and the failed command leaves
nothing behind: with samtools (or tabix, for a fix that runs no samtools)
missing from PATH, and, when not run as root (whom no mode stops), with
the folder the fix writes in made read-only.

The contig-order fix must also write no reordered.fa when one of its steps
fails.

  printed_fix_test.py DRIVER

Exits 77 (a skip) when samtools, bgzip, tabix or bcftools is missing.
"""
import collections
import gzip
import hashlib
import os
import random
import re
import shlex
import shutil
import stat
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
# Files that give printed fixes their form (a link removed first, what a
# failed fix made removed): parts of the fixes of others, no fix of theirs.
FIX_FORMS = ("fresh_name.cc",)
# The words a message puts before the command it prints.
LEADS = (b"index that: ", b"and use that: ", b"remake the index with: ", b"remake it with: ", b"make it with: ",
         b"give it compressed instead: ")


def catalogue():
    """The printed fixes of the sources, as "file: command, command, ..."
    (one entry per message; a message's commands lie on neighbouring
    lines), and the entries whose file names do not go through
    shell_quote."""
    fixes, unquoted = [], []
    for folder, dirs, files in os.walk(SOURCES):
        dirs[:] = sorted(d for d in dirs if d not in RUN_NOT_PRINTED)
        for name in sorted(files):
            if not name.endswith((".cc", ".h")) or name in FIX_FORMS:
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


def index_names_of(path):
    """Every name a reader or an indexing tool takes as the index of
    `path`, by its extension (as the driver's fresh-name maker counts
    them)."""
    if path.endswith(b".bam"):
        return [path + b".bai", path[:-4] + b".bai", path + b".csi", path[:-4] + b".csi"]
    if path.endswith(b".cram"):
        return [path + b".crai", path + b".bai"]
    if path.endswith(b".gz"):
        return [path + b".tbi", path + b".csi"]
    if path.endswith(b".vcf"):
        return [path + b".idx"]
    for ext in (b".fa", b".fasta", b".fna"):
        if path.endswith(ext):
            return [path + b".fai", path[:-len(ext)] + b".fai"]
    return []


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


def sam_text(seqs, order="coordinate", shuffle=False, step=30):
    sam = "@HD\tVN:1.6\tSO:%s\n" % order + "".join("@SQ\tSN:%s\tLN:%d\n" % (c, len(s)) for c, s in seqs.items())
    sam += "@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\tLB:lib1\n"
    lines, k = [], 0
    for c, s in seqs.items():
        for p in range(0, len(s) - 100, step):
            k += 1
            lines.append("r%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (k, c, p + 1, s[p:p + 100], "I" * 100))
    if shuffle:
        random.Random(5).shuffle(lines)
    return sam + "".join(lines)


class Data:
    """The files of one name set under `root`, and, in "elsewhere/", files
    of other data whose indexes links lead to."""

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
        write(self.at(b"reads.sam"), sam_text(self.seqs))
        for ref in (self.ref, self.swapped):
            self.sh("samtools", "faidx", dot(ref))
        self.sh("samtools", "view", "-b", "-o", self.bam, "reads.sam")
        self.sh("samtools", "index", dot(self.bam))
        # The CRAM's header holds the reference's full path.
        self.sh("samtools", "view", "-C", "-T", self.ref, "-o", self.cram, dot(self.bam))
        self.sh("samtools", "index", dot(self.cram))
        self.elsewhere()

    def elsewhere(self):
        """Other data with its indexes, of every kind a link may lead to."""
        os.makedirs(self.at(b"elsewhere"), exist_ok=True)
        seqs = {"c1": self.seqs["c1"][:3000]}
        e = b"elsewhere/"
        write(self.at(e + b"o.fa"), fasta(seqs, seqs, 70))
        self.sh("samtools", "faidx", e + b"o.fa")
        write(self.at(e + b"o.sam"), sam_text(seqs, step=70))
        self.sh("samtools", "view", "-b", "-o", e + b"o.bam", e + b"o.sam")
        self.sh("samtools", "index", e + b"o.bam")
        self.sh("samtools", "index", "-c", e + b"o.bam")
        self.sh("samtools", "view", "-C", "-T", e + b"o.fa", "-o", e + b"o.cram", e + b"o.bam")
        self.sh("samtools", "index", e + b"o.cram")
        write(self.at(e + b"o.vcf"), self.vcf_text([100, 300, 500]))
        self.sh("bgzip", "-k", e + b"o.vcf")
        self.sh("tabix", "-p", "vcf", e + b"o.vcf.gz")
        self.sh("bcftools", "index", e + b"o.vcf.gz")
        self.sh(DRIVER, "-r", e + b"o.fa", "-i", e + b"o.bam", "--algo", "Genotyper", e + b"calls.vcf")
        self.others = {b".bai": e + b"o.bam.bai", b".crai": e + b"o.cram.crai", b".fai": e + b"o.fa.fai",
                       b".tbi": e + b"o.vcf.gz.tbi", b".csi": e + b"o.vcf.gz.csi", b".idx": e + b"calls.vcf.idx"}

    def other_index(self, name):
        """Another file's index of the kind `name` names (a .bai for a name
        of no index kind)."""
        for suffix, other in self.others.items():
            if name.endswith(suffix):
                return other
        return self.others[b".bai"]

    def at(self, path):
        return os.path.join(self.root, path)

    def sh(self, *args):
        sh(*args, cwd=self.root)

    def copy(self, src, dst, *suffixes):
        for s in (b"",) + suffixes:
            shutil.copy(self.at(src + s), self.at(dst + s))

    def vcf_text(self, positions, contigs=("c1", "c2")):
        s = self.seqs["c1"]
        return ("##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % (c, CONTIGS[c]) for c in contigs) +
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                "".join("c1\t%d\trs%d\t%s\t%s\t50\tPASS\t.\n" % (p, p, s[p - 1], "T" if s[p - 1] != "T" else "G")
                        for p in positions))


# A row: `make` makes the fault, the driver runs with `args`, `lead` is the
# text before the command in its message. `makes` is the file the printed
# command must make (or remake); `claims` the catalogue entry the row runs,
# or None when another row runs the same message; `made` the new file a fix
# makes for the driver to take instead of the faulty one (None: the fix
# makes the file the driver looks for); `after` the driver's arguments
# then (None: `args`). In a clean folder the command names `made`; where
# that name is taken it names another, which stands for `made` in `after`
# and `makes`. `data` is, for an index fix, the file whose index it makes:
# the fix may replace that index (`makes`), and the data's other index
# names are taken in turn as well.
Row = collections.namedtuple("Row", "what make args lead after makes claims made data",
                             defaults=(None, None))

GENOTYPER = ["--algo", "Genotyper"]


def rows(d):
    """The rows for one name set."""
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

    def no_index(ext, stem=b"noindex"):
        return lambda: d.copy(d.bam[:-4] + ext, n(stem) + ext)

    def csi_only():
        # samtools index -c: a .csi, which the driver does not read.
        d.copy(d.bam, n(b"csi") + b".bam")
        d.sh("samtools", "index", "-c", dot(n(b"csi") + b".bam"))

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

    bcf = n(b"bcf") + b".vcf"

    def csi_vcf():
        # bcftools index writes a .csi by default.
        write(d.at(bcf), d.vcf_text([100, 200]))
        d.sh("bgzip", "-f", dot(bcf))
        d.sh("bcftools", "index", dot(bcf + b".gz"))

    plain = n(b"plain") + b".vcf"

    def stale_idx():
        # A plain VCF and its .idx, as the driver writes them; then a record
        # appended: the index records another size.
        d.sh(DRIVER, "-r", d.ref, "-i", d.bam, "--algo", "Genotyper", dot(plain))
        with open(d.at(plain), "ab") as f:
            f.write(b"c2\t4000\t.\tA\tG\t50\tPASS\t.\n")
        age(d.at(plain + b".idx"))

    def by_name(src, dst, index, *form):
        # Sorted by name behind the index of the coordinate-sorted file:
        # remaking the index cannot help, sorting first does.
        def make():
            d.sh("samtools", "sort", "-n", *form, "-o", dot(dst), dot(src))
            if index:
                shutil.copy(d.at(src + index), d.at(dst + index))
                age(d.at(dst + index))
        return make

    def shuffled(dst, order, index, *form):
        # Records out of coordinate order under a header that says `order`.
        def make():
            write(d.at(dst + b".sam"), sam_text(d.seqs, order, shuffle=True))
            d.sh("samtools", "view", *(form or ("-b",)), "-o", dot(dst), dot(dst + b".sam"))
            if index:
                shutil.copy(d.at(d.bam + b".bai"), d.at(dst + b".bai"))
        return make

    def out(k):
        return ["--algo", "ReadWriter", "out %d.bam" % k]

    order = "input_header.cc: samtools view, LC_ALL=C awk -, samtools faidx, ln, rm, samtools faidx"
    noindex_fa, zipped, rewrapped_fa = n(b"noindex") + b".fa", n(b"zipped") + b".fa", n(b"rewrapped") + b".fa"
    described_fa, stale_fa = n(b"described") + b".fa", n(b"stale") + b".fa"
    noindex_bam, noindex_cram = n(b"noindex") + b".bam", n(b"noindex") + b".cram"
    stale_bam, stale_cram, csi_bam = n(b"stale") + b".bam", n(b"stale") + b".cram", n(b"csi") + b".bam"
    byname_bam, byname_cram = n(b"byname") + b".bam", n(b"byname") + b".cram"
    sorted_bam, sorted_cram = n(b"byname") + b".sorted.bam", n(b"byname") + b".sorted.cram"
    nameonly_bam, nameonly_cram = n(b"nameonly") + b".bam", n(b"nameonly") + b".cram"
    unsorted_bam, disorder_bam = n(b"unsorted") + b".bam", n(b"disorder") + b".bam"
    disorder_cram = n(b"disorder") + b".cram"

    def sort_row(what, make, data, made, claims=None):
        return Row(what, make, ["-r", d.ref, "-i", data] + out(15), b"index that: ", ["-r", d.ref, "-i", made] + out(15),
                   made + (b".crai" if made.endswith(b".cram") else b".bai"), claims, made)

    dbsnp = ["-r", d.ref, "-i", d.bam] + GENOTYPER + ["--dbsnp"]
    return [
        sort_row("a BAM sorted by name behind an index", by_name(d.bam, byname_bam, b".bai"), byname_bam, sorted_bam,
                 "bam_registration.cc: samtools sort, samtools index"),
        sort_row("a CRAM sorted by name behind an index",
                 by_name(d.cram, byname_cram, b".crai", "-O", "cram", "--reference", d.ref), byname_cram, sorted_cram,
                 "cram_index.cc: samtools sort, samtools index"),
        sort_row("a BAM sorted by name without an index", by_name(d.bam, nameonly_bam, None), nameonly_bam,
                 n(b"nameonly") + b".sorted.bam"),
        sort_row("a CRAM sorted by name without an index",
                 by_name(d.cram, nameonly_cram, None, "-O", "cram", "--reference", d.ref), nameonly_cram,
                 n(b"nameonly") + b".sorted.cram"),
        sort_row("a BAM whose header says SO:unsorted, without an index", shuffled(unsorted_bam, "unsorted", False),
                 unsorted_bam, n(b"unsorted") + b".sorted.bam"),
        sort_row("a BAM whose header says SO:coordinate over records out of order, another file's index beside it",
                 shuffled(disorder_bam, "coordinate", True), disorder_bam, n(b"disorder") + b".sorted.bam"),
        sort_row("a CRAM whose header says SO:coordinate over records out of order, without an index",
                 shuffled(disorder_cram, "coordinate", False, "-C", "-T", d.ref), disorder_cram,
                 n(b"disorder") + b".sorted.cram"),
        Row("a BAM whose contigs are in another order than the reference", lambda: None,
            ["-r", d.swapped, "-i", d.bam] + out(1), b"and use that: ", ["-r", b"reordered.fa", "-i", d.bam] + out(1),
            b"reordered.fa", None, b"reordered.fa"),
        Row("a CRAM whose contigs are in another order than the reference", lambda: None,
            ["-r", d.swapped, "-i", d.cram] + out(2), b"and use that: ",
            ["-r", b"reordered.fa", "-i", d.cram] + out(2), b"reordered.fa", order, b"reordered.fa"),
        Row("a FASTA without its .fai", no_fai, ["-r", noindex_fa, "-i", d.bam] + out(3), b"make it with: ", None,
            noindex_fa + b".fai", "fasta_handle.cc: samtools faidx", None, noindex_fa),
        Row("a gzip FASTA", gz, ["-r", zipped + b".gz", "-i", d.bam] + out(4), b"make it with: ",
            ["-r", zipped, "-i", d.bam] + out(4), zipped + b".fai", "fasta_handle.cc: gzip -, samtools faidx", zipped),
        Row("a .fai whose line width does not fit its FASTA", rewrapped, ["-r", rewrapped_fa, "-i", d.bam] + out(5),
            b"remake the index with: ", None, rewrapped_fa + b".fai", "fasta_handle.cc: samtools faidx", None,
            rewrapped_fa),
        Row("a .fai whose contig does not start after its name line", described,
            ["-r", described_fa, "-i", d.bam] + out(6), b"remake the index with: ", None, described_fa + b".fai",
            None, None, described_fa),
        Row("a .fai older than its FASTA", stale(d.ref, stale_fa, b".fai"), ["-r", stale_fa, "-i", d.bam] + out(7),
            b"remake it with: ", None, stale_fa + b".fai", "fasta_handle.cc: samtools faidx", None, stale_fa),
        Row("a BAM without its index", no_index(b".bam"), ["-r", d.ref, "-i", noindex_bam] + out(8),
            b"make it with: ", None, noindex_bam + b".bai", "bam_index.cc: samtools index", None, noindex_bam),
        Row("a BAM with only a .csi", csi_only, ["-r", d.ref, "-i", csi_bam] + out(12), b"make it with: ", None,
            csi_bam + b".bai", None, None, csi_bam),
        Row("a .bai older than its BAM", stale(d.bam, stale_bam, b".bai"), ["-r", d.ref, "-i", stale_bam] + out(9),
            b"remake it with: ", None, stale_bam + b".bai", "bam_registration.cc: samtools index", None, stale_bam),
        Row("a CRAM without its index", no_index(b".cram"), ["-r", d.ref, "-i", noindex_cram] + out(10),
            b"make it with: ", None, noindex_cram + b".crai", "cram_index.cc: samtools index", None, noindex_cram),
        Row("a .crai older than its CRAM", stale(d.cram, stale_cram, b".crai"),
            ["-r", d.ref, "-i", stale_cram] + out(11), b"remake it with: ", None, stale_cram + b".crai",
            "cram_index.cc: rm, samtools index", None, stale_cram),
        Row("a .tbi older than its VCF, made for less of it", stale_tbi, dbsnp + [known + b".gz", "calls 13.vcf.gz"],
            b"remake it with: ", None, known + b".gz.tbi", "vcf_cache.cc: tabix -", None, known + b".gz"),
        Row("a VCF with only a .csi", csi_vcf, dbsnp + [bcf + b".gz", "calls 16.vcf.gz"], b"make it with: ", None,
            bcf + b".gz.tbi", "vcf_cache.cc: tabix -", None, bcf + b".gz"),
        Row("an .idx made for a plain VCF of another size", stale_idx, dbsnp + [plain, "calls 14.vcf.gz"],
            b"give it compressed instead: ", dbsnp + [plain + b".gz", "calls 14.vcf.gz"],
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


def any_printed_command(stderr):
    """The lead and command of the first lead a line holds."""
    for lead in LEADS:
        command = printed_command(stderr, lead)
        if command is not None:
            return lead, command
    return None, None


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
    text, a file's bytes (with its checksum), mode and time, a folder and
    its mode."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                seen[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                seen[rel] = ("folder", st.st_mode)
            else:
                with open(path, "rb") as f:
                    data = f.read()
                seen[rel] = ("file", hashlib.sha256(data).hexdigest(), st.st_mode, st.st_mtime_ns, data)
    return seen


def restore(root, before):
    """Puts `root` back as `before` (a snapshot) holds it: names made since
    removed, names changed or removed written back."""
    now = snapshot(root)
    for rel in sorted(set(now) - set(before), key=len, reverse=True):
        path = os.path.join(root, rel)
        if now[rel][0] == "folder":
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
    for rel in sorted(before, key=len):
        if now.get(rel) == before[rel]:
            continue
        path = os.path.join(root, rel)
        if os.path.lexists(path) and not os.path.isdir(path) or os.path.islink(path):
            os.remove(path)
        elif os.path.isdir(path) and before[rel][0] != "folder":
            shutil.rmtree(path)
        kind = before[rel]
        if kind[0] == "link":
            os.symlink(kind[1], path)
        elif kind[0] == "folder":
            os.makedirs(path, exist_ok=True)
            os.chmod(path, kind[1] & 0o7777)
        else:
            write(path, kind[4])
            os.chmod(path, kind[2] & 0o7777)
            os.utime(path, ns=(kind[3], kind[3]))


def words(command):
    """The command's words as the shell reads them, without the "./" a name
    starting with "-" is given."""
    out = []
    for word in shlex.split(command.decode("utf-8", "surrogateescape")):
        w = word.encode("utf-8", "surrogateescape")
        out.append(w[2:] if w.startswith(b"./-") else w)
    return out


def named(row, command, before):
    """`makes` and `after` of the row for the file `command` makes: the
    word of the command that ends as `made` does and names a file that was
    not there before."""
    if not row.made:
        return row.makes, row.after
    ext = row.made[row.made.rfind(b"."):]
    if row.made.endswith(b".gz"):
        ext = row.made[row.made.rfind(b".", 0, len(row.made) - 3):]
    candidates = [w for w in words(command) if w.endswith(ext) and w not in before]
    made = candidates[-1] if candidates else row.made
    makes = made + row.makes[len(row.made):] if row.makes.startswith(row.made) else row.makes
    after = [made if a == row.made else a for a in row.after] if row.after else None
    return makes, after


def link_targets(root, snap):
    """The names (relative) that the links of `snap` lead to."""
    targets = set()
    for rel, kind in snap.items():
        if kind[0] == "link":
            target = os.path.normpath(os.path.join(os.path.dirname(os.path.join(root, rel)), kind[1]))
            targets.add(os.path.relpath(target, root))
    return targets


def check_changes(d, row, command, before, after, label):
    """What the command changed beyond what it may: names that were there
    changed (an index fix may replace its own index), new names the
    command does not name (nor an index name of one it names), a link's
    target made."""
    problems = []
    allowed = {row.makes} if row.data else set()
    changed = [k for k in before if before[k] != after.get(k) and k not in allowed]
    if changed:
        problems.append("%s: the printed command changed %s" %
                        (label, ", ".join(k.decode(errors="backslashreplace") for k in changed)))
    named_words = set(words(command))
    fresh = named_words | {i for w in named_words for i in index_names_of(w)}
    stray = [k for k in set(after) - set(before) if k not in fresh and not any(k.startswith(w + b"/") for w in fresh)]
    if stray:
        problems.append("%s: the printed command made names it does not name: %s" %
                        (label, ", ".join(k.decode(errors="backslashreplace") for k in sorted(stray))))
    made_targets = [t for t in link_targets(d.root, before) if t not in before and t in after]
    if made_targets:
        problems.append("%s: the printed command wrote through a link, making %s" %
                        (label, ", ".join(t.decode(errors="backslashreplace") for t in made_targets)))
    return problems


def check_order_fix_steps(d, command, fasta_name, env, shell):
    """The contig-order fix with its first step failing (the input gone),
    then a later one (the reference gone): it fails and leaves nothing."""
    problems = []
    for what, gone in (("the input", d.bam), ("the reference", d.swapped)):
        os.rename(d.at(gone), d.at(gone + b".away"))
        before = snapshot(d.root)
        try:
            fix = run_fix(command, d.root, env, shell)
            left = sorted(set(snapshot(d.root)) - set(before))
        finally:
            restore(d.root, before)
            os.rename(d.at(gone + b".away"), d.at(gone))
        if fix.returncode == 0 or left:
            problems.append("the contig-order fix without %s: exit %d, left %s" %
                            (what, fix.returncode, b", ".join(left).decode(errors="backslashreplace") or "nothing"))
    return problems


def run_row(d, row, args, env, what, failures, taken=None):
    """Runs the driver on the row's fault (with `args`), then the command it
    prints in each shell, each from the same folder as it was, and the
    driver as the row says. With `taken` (a name taken beforehand), the
    command may follow any lead, and a folder at an index name the driver
    reads may be refused as one with no command. Returns the names the
    command wrote in the first shell (the new ones, and the words of the
    command naming a file that was not there), or None when it failed."""
    r = subprocess.run([DRIVER] + args, cwd=d.root, capture_output=True)
    lead = row.lead
    command = printed_command(r.stderr, lead)
    if command is None and taken:
        lead, command = any_printed_command(r.stderr)
        if command is None and taken[1] == "a folder" and b"is a directory" in r.stderr and \
                os.path.basename(taken[0]) in r.stderr:
            print("ok  %s: refused as a folder" % what)
            return set()
    if command is None:
        failures.append("%s: no line holding %r (exit %d)\n%s" % (what, lead, r.returncode,
                                                                r.stderr.decode(errors="replace")))
        return None
    shown = command.decode(errors="backslashreplace")
    wrote = None
    for shell in SHELLS:
        label = "%s, %s" % (what, shell)
        before = snapshot(d.root)
        makes, after_args = named(row, command, before)
        fix = run_fix(command, d.root, env, shell)
        after = snapshot(d.root)
        try:
            problems = check_changes(d, row, command, before, after, label)
            failures += [p + ":\n  " + shown for p in problems]
            if fix.returncode != 0:
                failures.append("%s: the printed command failed with status %d:\n  %s\n%s" %
                                (label, fix.returncode, shown, fix.stderr.decode(errors="replace")))
                continue
            if after.get(makes) is None or after.get(makes)[0] != "file" or after.get(makes) == before.get(makes):
                failures.append("%s: the printed command made no %s:\n  %s" %
                                (label, makes.decode(errors="backslashreplace"), shown))
                continue
            again = subprocess.run([DRIVER] + (after_args or args), cwd=d.root, capture_output=True)
            if again.returncode != 0 or lead in again.stderr:
                failures.append("%s: after the printed command (%s) the driver still fails or says it "
                                "(exit %d):\n%s" % (label, shown, again.returncode,
                                                    again.stderr.decode(errors="replace")))
                continue
            if wrote is None:
                wrote = {k for k in set(after) - set(before) if after[k][0] == "file"}
                stem = os.path.basename(makes).split(b".")[0].split(b"-")[0] or os.path.basename(makes)
                wrote |= {w for w in words(command) if w not in before and os.path.dirname(w) == os.path.dirname(makes)
                          and os.path.basename(w).startswith(stem)}
                if row.data:
                    wrote.add(row.makes)
            print("ok  %s: %s" % (label, shown))
        finally:
            restore(d.root, before)
        if row.made == b"reordered.fa" and not taken and args[3] == d.bam:
            failures += ["%s: %s" % (label, p) for p in check_order_fix_steps(d, command, makes, env, shell)]
    return wrote


FORMS = ("a file", "a link to another file's index", "a hard link to another file's index", "a dangling link",
         "a folder")


def take(d, name, form, row):
    """Takes `name` (relative) by `form`."""
    path = d.at(name)
    if form == "a file":
        if row.data and name in [row.makes] + index_names_of(row.data):
            # An index name: an older copy of another file's index.
            shutil.copy(d.at(d.other_index(name)), path)
            age(path, 1000)
        else:
            write(path, b"the user's own file\n")
    elif form == "a link to another file's index":
        os.symlink(os.path.relpath(d.at(d.other_index(name)), os.path.dirname(path)), path)
    elif form == "a hard link to another file's index":
        # Older than the data, as an index made before the file changed: a
        # fix rewriting it in place would rewrite the other file's index.
        os.link(d.at(d.other_index(name)), path)
        age(path, 1000)
    elif form == "a dangling link":
        os.symlink(os.path.relpath(d.at(b"elsewhere/forgotten"), os.path.dirname(path)), path)
    else:
        os.mkdir(path)


def check_taken_names(d, row, wrote, env, failures):
    """The row's fix with each name it writes, and each index name beside
    those, taken beforehand by each form in turn: the command the driver
    then prints leaves each as it was (but an index fix's own index), and
    makes what the driver takes."""
    names = set(wrote)
    for w in wrote:
        names |= set(index_names_of(w))
    if row.data:
        names |= set(index_names_of(row.data))
    for name in sorted(names):
        for form in FORMS:
            what = "%s, %s taken by %s" % (row.what, name.decode(errors="backslashreplace"), form)
            before = snapshot(d.root)
            if os.path.lexists(d.at(name)):
                if os.path.isdir(d.at(name)) and not os.path.islink(d.at(name)):
                    shutil.rmtree(d.at(name))
                else:
                    os.remove(d.at(name))
            take(d, name, form, row)
            try:
                run_row(d, row, row.args, env, what, failures, (name, form))
                if os.path.lexists(d.at(b"elsewhere/forgotten")):
                    failures.append("%s: a dangling link's target was made" % what)
            finally:
                restore(d.root, before)


def tool_dir(root, missing):
    """A folder of links to every program on PATH but `missing`."""
    folder = os.path.join(root, "bin-without-" + missing)
    os.makedirs(folder, exist_ok=True)
    for entry in os.environ.get("PATH", "").split(":"):
        if not os.path.isdir(entry):
            continue
        for name in os.listdir(entry):
            target = os.path.join(entry, name)
            if name != missing and not os.path.lexists(os.path.join(folder, name)) and os.access(target, os.X_OK):
                os.symlink(target, os.path.join(folder, name))
    return folder


def check_cannot_work(d, row, env, failures, bins):
    """The row's fault with a program of its fix missing from PATH: the
    message says so, and the command, run in that environment, fails and
    leaves the folder as it was."""
    r = subprocess.run([DRIVER] + row.args, cwd=d.root, capture_output=True)
    command = printed_command(r.stderr, row.lead)
    if command is None:
        return
    missing = "samtools" if b"samtools " in command else "tabix"
    what = "%s, %s missing" % (row.what, missing)
    path_env = dict(env, PATH=bins[missing])
    r = subprocess.run([DRIVER] + row.args, cwd=d.root, capture_output=True, env=path_env)
    said = ("%s is not found on PATH" % missing).encode()
    if said not in r.stderr:
        failures.append("%s: the message does not say %r:\n%s" % (what, said, r.stderr.decode(errors="replace")))
    command = printed_command(r.stderr, row.lead) or command
    for shell in SHELLS:
        before = snapshot(d.root)
        fix = run_fix(command, d.root, path_env, shell)
        after = snapshot(d.root)
        restore(d.root, before)
        left = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        if fix.returncode == 0 or left:
            failures.append("%s, %s: the command ended with status %d and changed %s" %
                            (what, shell, fix.returncode, b", ".join(left).decode(errors="backslashreplace")))
        else:
            print("ok  %s, %s: fails and leaves nothing" % (what, shell))


def check_read_only(d, row, env, failures, out_dir):
    """The row's fault in a folder that cannot be written (the fix's files
    go there): the message says so, and the command fails leaving nothing;
    but an index remade over its own file, which is rewritten in place, is
    remade. The driver's own output goes to a folder it can write."""
    args = row.args[:-1] + [os.path.join(os.fsencode(out_dir), os.path.basename(os.fsencode(row.args[-1])))]
    r = subprocess.run([DRIVER] + args, cwd=d.root, capture_output=True)
    command = printed_command(r.stderr, row.lead)
    if command is None:
        return
    target = row.made or row.makes
    folder = os.path.dirname(d.at(target))
    mode = os.stat(folder).st_mode
    what = "%s, its folder read-only" % row.what
    in_place = bool(row.data) and os.path.isfile(d.at(row.makes)) and not os.path.islink(d.at(row.makes))
    first = snapshot(d.root)
    os.chmod(folder, 0o555)
    try:
        r = subprocess.run([DRIVER] + args, cwd=d.root, capture_output=True)
        said = b"cannot be written, so this fix fails there" in r.stderr
        if said == in_place:
            failures.append("%s: the message %s the folder cannot be written:\n%s" %
                            (what, "says" if said else "does not say", r.stderr.decode(errors="replace")))
        command = printed_command(r.stderr, row.lead) or command
        for shell in SHELLS:
            before = snapshot(d.root)
            fix = run_fix(command, d.root, env, shell)
            after = snapshot(d.root)
            left = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            if in_place:
                if fix.returncode != 0 or left != [row.makes]:
                    failures.append("%s, %s: the remake over its own file ended with status %d and changed %s" %
                                    (what, shell, fix.returncode, b", ".join(left).decode(errors="backslashreplace")))
                else:
                    print("ok  %s, %s: the index remade in place" % (what, shell))
            elif fix.returncode == 0 or left:
                failures.append("%s, %s: the command ended with status %d and changed %s" %
                                (what, shell, fix.returncode, b", ".join(left).decode(errors="backslashreplace")))
            else:
                print("ok  %s, %s: fails and leaves nothing" % (what, shell))
    finally:
        os.chmod(folder, mode)
        restore(d.root, first)


def check_plain_copy(d, env, failures):
    """A plain VCF and its .idx copied with cp, index first, across a
    second: the index fits, so the run reads it, saying once what to do if
    the file changed since."""
    plain = b"copied.vcf"
    d.sh(DRIVER, "-r", d.ref, "-i", d.bam, "--algo", "Genotyper", plain)
    age(d.at(plain + b".idx"), 2)
    r = subprocess.run([DRIVER, "-r", d.ref, "-i", d.bam, "--algo", "Genotyper", "--dbsnp", plain, "c.vcf.gz"],
                       cwd=d.root, capture_output=True, env=env)
    warnings = [line for line in r.stderr.split(b"\n") if b"Warning" in line and plain in line]
    if r.returncode != 0 or len(warnings) != 1 or b"give it compressed instead: " not in warnings[0]:
        failures.append("a plain VCF copied with its .idx: exit %d, warnings %r" % (r.returncode, warnings))


def main():
    for tool in ("samtools", "bgzip", "tabix", "bcftools"):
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
    root_user = os.geteuid() == 0
    if root_user:
        print("printed_fix_test: the read-only folder checks are left out: run as root, whom no mode stops")
    with tempfile.TemporaryDirectory(prefix="printed_fix_bin.") as bin_root:
        bins = {m: tool_dir(bin_root, m) for m in ("samtools", "tabix")}
        for set_name, name in NAME_SETS:
            first = set_name == NAME_SETS[0][0]
            with tempfile.TemporaryDirectory(prefix="printed_fix.") as root:
                d = Data(root, name)
                table = rows(d)
                claimed = collections.Counter(r.claims for r in table if r.claims)
                if first and claimed != collections.Counter(fixes):
                    for key in sorted((collections.Counter(fixes) - claimed).elements()):
                        failures.append("a printed fix in the sources without a row: %s" % key)
                    for key in sorted((claimed - collections.Counter(fixes)).elements()):
                        failures.append("a row for a printed fix the sources do not hold: %s" % key)
                if first:
                    check_plain_copy(d, env, failures)
                for row in table:
                    row.make()
                    what = "%s (%s)" % (row.what, set_name)
                    wrote = run_row(d, row, row.args, env, what, failures)
                    # Taken names, and fixes that cannot work, on the first
                    # name set: its names need quoting.
                    if wrote and first:
                        check_taken_names(d, row, wrote, env, failures)
                        check_cannot_work(d, row, env, failures, bins)
                        if not root_user:
                            check_read_only(d, row, env, failures, bin_root)
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    print("printed_fix_test: %d fixes in the sources, %d failures" % (len(fixes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
