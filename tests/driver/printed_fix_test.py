#!/usr/bin/python3
"""The commands the driver's messages print for a user to run, run as
printed. Each row makes one fault with files in "my data/" whose names hold
a blank and a single quote, runs the driver on them from the folder above
(as a user names them: relative paths), takes the command that follows the
row's lead text in standard error, runs it through /bin/sh -c in the same
folder, and runs the driver again as the row says: it must then pass,
without the message.

  printed_fix_test.py DRIVER

Exits 77 (a skip) when samtools, bgzip or tabix is missing.
"""
import gzip
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

DRIVER = os.path.abspath(sys.argv[1])
DATA = "my data"
REF = DATA + "/ref's copy.fa"
SWAPPED = DATA + "/ref's other order.fa"
BAM = DATA + "/my sample's.bam"
CRAM = DATA + "/my sample's.cram"
CONTIGS = {"c1": 6000, "c2": 5000}


def sh(*args, cwd):
    subprocess.run(args, check=True, capture_output=True, cwd=cwd)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def fasta(seqs, order, width=60):
    return "".join(">%s\n%s\n" % (c, "\n".join(seqs[c][i:i + width] for i in range(0, len(seqs[c]), width)))
                   for c in order)


def age(path, seconds=100):
    """Dates `path` back, as an index made before its file changed."""
    t = os.stat(path).st_mtime - seconds
    os.utime(path, (t, t))


def make_data(root):
    d = os.path.join(root, DATA)
    os.mkdir(d)
    rnd = random.Random(11)
    seqs = {c: "".join(rnd.choice("ACGT") for _ in range(n)) for c, n in CONTIGS.items()}
    write(os.path.join(root, REF), fasta(seqs, CONTIGS))
    write(os.path.join(root, SWAPPED), fasta(seqs, reversed(list(CONTIGS))))
    sam = "@HD\tVN:1.6\tSO:coordinate\n" + "".join("@SQ\tSN:%s\tLN:%d\n" % c for c in CONTIGS.items())
    sam += "@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\tLB:lib1\n"
    k = 0
    for c, s in seqs.items():
        for p in range(0, len(s) - 100, 30):
            k += 1
            sam += "r%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (k, c, p + 1, s[p:p + 100], "I" * 100)
    write(os.path.join(root, DATA, "reads.sam"), sam)
    for ref in (REF, SWAPPED):
        sh("samtools", "faidx", ref, cwd=root)
    sh("samtools", "view", "-b", "-o", BAM, DATA + "/reads.sam", cwd=root)
    sh("samtools", "index", BAM, cwd=root)
    sh("samtools", "view", "-C", "-T", REF, "-o", CRAM, BAM, cwd=root)
    sh("samtools", "index", CRAM, cwd=root)
    return seqs


def copy(root, src, dst, *suffixes):
    for s in ("",) + suffixes:
        shutil.copy(os.path.join(root, src + s), os.path.join(root, dst + s))


def vcf_text(seqs, positions):
    s = seqs["c1"]
    return ("##fileformat=VCFv4.2\n##contig=<ID=c1,length=6000>\n##contig=<ID=c2,length=5000>\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
            "".join("c1\t%d\trs%d\t%s\t%s\t50\tPASS\t.\n" % (p, p, s[p - 1], "T" if s[p - 1] != "T" else "G")
                    for p in positions))


def rows(root, seqs):
    """(what, make the fault, driver arguments, lead text, arguments of the
    run after the fix or None for the same)."""
    def no_fai():
        copy(root, REF, DATA + "/no index's.fa")

    def gz():
        with open(os.path.join(root, REF), "rb") as f, gzip.open(os.path.join(root, DATA, "zipped ref's.fa.gz"),
                                                                "wb") as g:
            g.write(f.read())

    def unfit_fai():
        # The same sequences in lines of 50: the index of lines of 60 does
        # not fit them.
        write(os.path.join(root, DATA, "rewrapped ref's.fa"), fasta(seqs, CONTIGS, 50))
        shutil.copy(os.path.join(root, REF + ".fai"), os.path.join(root, DATA, "rewrapped ref's.fa.fai"))

    def no_index(kind):
        return lambda: copy(root, DATA + "/my sample's." + kind, DATA + "/no index's." + kind)

    def stale(src, dst, index):
        def make():
            copy(root, src, dst, index)
            age(os.path.join(root, dst + index))
        return make

    def stale_tbi():
        # Indexed with one record, then rewritten with two: the index does
        # not fit, whatever its date says.
        path = os.path.join(root, DATA, "known sites'.vcf")
        write(path, vcf_text(seqs, [100]))
        sh("bgzip", "-f", path, cwd=root)
        sh("tabix", "-f", "-p", "vcf", path + ".gz", cwd=root)
        write(path, vcf_text(seqs, [100, 200]))
        sh("bgzip", "-f", path, cwd=root)
        age(path + ".gz.tbi")

    def stale_idx():
        # A plain VCF and its .idx, as the driver writes them.
        path = DATA + "/plain calls'.vcf"
        sh(DRIVER, "-r", REF, "-i", BAM, "--algo", "Genotyper", path, cwd=root)
        age(os.path.join(root, path + ".idx"))

    out = lambda n: ["--algo", "ReadWriter", "out %d.bam" % n]  # noqa: E731
    return [
        ("a BAM whose contigs are in another order than the reference", lambda: None,
         ["-r", SWAPPED, "-i", BAM] + out(1), "and use that: ", ["-r", "reordered.fa", "-i", BAM] + out(1)),
        ("a CRAM whose contigs are in another order than the reference", lambda: None,
         ["-r", SWAPPED, "-i", CRAM] + out(2), "and use that: ", ["-r", "reordered.fa", "-i", CRAM] + out(2)),
        ("a FASTA without its .fai", no_fai, ["-r", DATA + "/no index's.fa", "-i", BAM] + out(3), "make it with: ",
         None),
        ("a gzip FASTA", gz, ["-r", DATA + "/zipped ref's.fa.gz", "-i", BAM] + out(4), "make it with: ",
         ["-r", DATA + "/zipped ref's.fa", "-i", BAM] + out(4)),
        ("a .fai that does not fit its FASTA", unfit_fai, ["-r", DATA + "/rewrapped ref's.fa", "-i", BAM] + out(5),
         "remake the index with: ", None),
        ("a BAM without its index", no_index("bam"), ["-r", REF, "-i", DATA + "/no index's.bam"] + out(6),
         "make it with: ", None),
        ("a CRAM without its index", no_index("cram"), ["-r", REF, "-i", DATA + "/no index's.cram"] + out(7),
         "make it with: ", None),
        ("a .bai older than its BAM", stale(BAM, DATA + "/stale's.bam", ".bai"),
         ["-r", REF, "-i", DATA + "/stale's.bam"] + out(8), "remake it with: ", None),
        ("a .crai older than its CRAM", stale(CRAM, DATA + "/stale's.cram", ".crai"),
         ["-r", REF, "-i", DATA + "/stale's.cram"] + out(9), "remake it with: ", None),
        ("a .fai older than its FASTA", stale(REF, DATA + "/stale's.fa", ".fai"),
         ["-r", DATA + "/stale's.fa", "-i", BAM] + out(10), "remake it with: ", None),
        ("a .tbi older than its VCF, made for less of it", stale_tbi,
         ["-r", REF, "-i", BAM, "--algo", "Genotyper", "--dbsnp", DATA + "/known sites'.vcf.gz", "calls 11.vcf.gz"],
         "remake it with: ", None),
        ("an .idx older than its plain VCF", stale_idx,
         ["-r", REF, "-i", BAM, "--algo", "Genotyper", "--dbsnp", DATA + "/plain calls'.vcf", "calls 12.vcf.gz"],
         "give it compressed instead: ",
         ["-r", REF, "-i", BAM, "--algo", "Genotyper", "--dbsnp", DATA + "/plain calls'.vcf.gz", "calls 12.vcf.gz"]),
    ]


def printed_command(stderr, lead):
    """The command after `lead` on the one line that holds it, without the
    ")" that closes a parenthesis or the "(or ...)" that follows it."""
    found = [line for line in stderr.split("\n") if lead in line]
    if len(found) != 1:
        return None
    text = found[0].split(lead, 1)[1]
    m = re.fullmatch(r"(.*?)(?:\)| \(or [^()]*\))?", text)
    return m.group(1)


def main():
    for tool in ("samtools", "bgzip", "tabix"):
        if not shutil.which(tool):
            print("printed_fix_test: skipped: %s is not installed; the fixes the messages print run it" % tool)
            return 77
    failures = []
    with tempfile.TemporaryDirectory(prefix="printed_fix.") as root:
        seqs = make_data(root)
        for what, make, args, lead, after in rows(root, seqs):
            make()
            r = subprocess.run([DRIVER] + args, cwd=root, capture_output=True, text=True)
            command = printed_command(r.stderr, lead)
            if command is None:
                failures.append("%s: no line holding %r (exit %d)\n%s" % (what, lead, r.returncode, r.stderr))
                continue
            fix = subprocess.run(["/bin/sh", "-c", command], cwd=root, capture_output=True, text=True)
            if fix.returncode != 0:
                failures.append("%s: the printed command failed with status %d:\n  %s\n%s" %
                                (what, fix.returncode, command, fix.stderr))
                continue
            again = subprocess.run([DRIVER] + (after or args), cwd=root, capture_output=True, text=True)
            if again.returncode != 0 or lead in again.stderr:
                failures.append("%s: after the printed command (%s) the driver still fails or says it "
                                "(exit %d):\n%s" % (what, command, again.returncode, again.stderr))
                continue
            print("ok  %s: %s" % (what, command))
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    print("printed_fix_test: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
