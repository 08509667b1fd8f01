#!/usr/bin/python3
"""The messages a user meets first, as a table: each fault row is a command
a new user could type, the exit status it must end with, the lines its
standard error must hold (whole, each once) and texts it must not hold.
Each fault sits beside a healthy look-alike that must still pass, so a
refusal is never bought by refusing good input.

  diagnostics_test.py DRIVER SHUFFLER

The data is small and made here: a reference with RefSeq-style contig
names, a BAM of sample NORMAL1 aligned to it, a BAM of the same reads
aligned to a reference of other names, a VCF, BED files and a coverage
table. samtools, bgzip and tabix make the side files.
"""
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile

DRIVER, SHUFFLER = (os.path.abspath(p) for p in sys.argv[1:3])


def sh(*args):
    subprocess.run(args, check=True, capture_output=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def make_data(d):
    rnd = random.Random(7)
    contigs = {"NC_060925.1": 6000, "NC_060926.1": 5000}
    seqs = {c: "".join(rnd.choice("ACGT") for _ in range(n)) for c, n in contigs.items()}
    fasta = "".join(">%s\n%s\n" % (c, "\n".join(s[i:i + 60] for i in range(0, len(s), 60)))
                    for c, s in seqs.items())
    write(d + "/GRCh38.fna", fasta)
    sh("samtools", "faidx", d + "/GRCh38.fna")
    # The same sequences under UCSC names: a reference the BAM was not
    # aligned to.
    write(d + "/hg38.fa", fasta.replace(">NC_060925.1", ">chr1").replace(">NC_060926.1", ">chr2"))
    sh("samtools", "faidx", d + "/hg38.fa")
    for name, sample in (("NORMAL1", "NORMAL1"), ("TUMOR9", "TUMOR9")):
        sam = "@HD\tVN:1.6\tSO:coordinate\n"
        sam += "".join("@SQ\tSN:%s\tLN:%d\n" % (c, n) for c, n in contigs.items())
        sam += "@RG\tID:rg1\tSM:%s\tPL:ILLUMINA\tLB:lib1\n" % sample
        k = 0
        for c, s in seqs.items():
            for p in range(0, len(s) - 100, 25):
                k += 1
                sam += "r%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (k, c, p + 1, s[p:p + 100], "I" * 100)
        write(d + "/%s.sam" % name, sam)
        sh("samtools", "view", "-b", "-o", d + "/%s.bam" % name, d + "/%s.sam" % name)
        sh("samtools", "index", d + "/%s.bam" % name)
    vcf = ("##fileformat=VCFv4.2\n##contig=<ID=NC_060925.1,length=6000>\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
           "NC_060925.1\t100\t.\t%s\t%s\t50\tPASS\t.\n" % (seqs["NC_060925.1"][99], "T" if seqs["NC_060925.1"][99] != "T" else "G"))
    write(d + "/calls.vcf", vcf)
    sh("bgzip", "-f", d + "/calls.vcf")
    sh("tabix", "-p", "vcf", d + "/calls.vcf.gz")
    # The same VCF beside an index of another file, named as a BAM index.
    shutil.copy(d + "/calls.vcf.gz", d + "/called.vcf.gz")
    shutil.copy(d + "/NORMAL1.bam.bai", d + "/called.vcf.gz.bai")
    targets = "NC_060925.1\t100\t600\tt1\nNC_060925.1\t1000\t1500\tt2\nNC_060926.1\t200\t900\tt3\n"
    write(d + "/targets.bed", targets)
    write(d + "/typo.bed", "NC_060925.1\t100\t600\tt1\nNC_060925.1\t1O00\t1500\tt2\n")
    write(d + "/reads.fq", "@r1\nACGT\n+\nIIII\n")
    sh("sh", "-c", "gzip -c '%s/GRCh38.fna' > '%s/GRCh38.fna.gz'" % (d, d))
    # Stale indexes: the data rewritten after its index was made.
    for name, index in (("stale.bam", "stale.bam.bai"), ("stale.fa", "stale.fa.fai"),
                        ("stale.vcf.gz", "stale.vcf.gz.tbi")):
        src = {"stale.bam": "NORMAL1.bam", "stale.fa": "GRCh38.fna", "stale.vcf.gz": "calls.vcf.gz"}[name]
        shutil.copy(d + "/" + src, d + "/" + name)
        shutil.copy(d + "/" + src + index[len(name):], d + "/" + index)
        old = os.stat(d + "/" + name).st_mtime - 100
        os.utime(d + "/" + index, (old, old))
    # A really stale index: the VCF grew by a record after it was made.
    ref200 = seqs["NC_060925.1"][199]
    write(d + "/grown.vcf", vcf + "NC_060925.1\t200\t.\t%s\t%s\t50\tPASS\t.\n" % (ref200, "T" if ref200 != "T" else "G"))
    sh("bgzip", "-f", d + "/grown.vcf")
    shutil.copy(d + "/calls.vcf.gz.tbi", d + "/grown.vcf.gz.tbi")
    old = os.stat(d + "/grown.vcf.gz").st_mtime - 100
    os.utime(d + "/grown.vcf.gz.tbi", (old, old))
    # Copies made as `cp -r` of a folder makes them, index first and file
    # second within one second: not stale, whatever the nanoseconds say.
    os.mkdir(d + "/copy")
    second = int(os.stat(d + "/calls.vcf.gz").st_mtime) - 50
    for name, index in (("calls.vcf.gz", "calls.vcf.gz.tbi"), ("NORMAL1.bam", "NORMAL1.bam.bai")):
        shutil.copy(d + "/" + index, d + "/copy/" + index)
        shutil.copy(d + "/" + name, d + "/copy/" + name)
        os.utime(d + "/copy/" + index, ns=(second * 10**9 + 200000000,) * 2)
        os.utime(d + "/copy/" + name, ns=(second * 10**9 + 700000000,) * 2)
    # The same sequences in the other order, and a CRAM of the reads.
    write(d + "/swapped.fna", "".join(">%s\n%s\n" % (c, "\n".join(seqs[c][i:i + 60] for i in range(0, len(seqs[c]), 60)))
                                      for c in reversed(list(seqs))))
    sh("samtools", "faidx", d + "/swapped.fna")
    sh("samtools", "view", "-C", "-T", d + "/GRCh38.fna", "-o", d + "/NORMAL1.cram", d + "/NORMAL1.bam")
    sh("samtools", "index", d + "/NORMAL1.cram")
    # The fix the contig-order message gives, run as it is written.
    r = subprocess.run([DRIVER, "-r", d + "/swapped.fna", "-i", d + "/NORMAL1.bam", "--algo", "ReadWriter",
                        d + "/swapped.bam"], cwd=d, capture_output=True, text=True)
    fix = [line.split("and use that: ", 1)[1] for line in r.stderr.split("\n") if "and use that: " in line]
    if len(fix) != 1:
        sys.exit("diagnostics_test: no fix in the contig-order message:\n" + r.stderr)
    sh("sh", "-c", "cd '%s' && %s" % (d, fix[0]))
    # A coverage table with a column of the BAM's sample, and one without.
    r = subprocess.run([DRIVER, "-r", d + "/GRCh38.fna", "-i", d + "/NORMAL1.bam", "--algo", "CNV",
                        "--target", d + "/targets.bed", "--create_coverage", d + "/normal1_cov.tsv"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("diagnostics_test: could not make the coverage table:\n" + r.stderr)
    with open(d + "/normal1_cov.tsv") as f:
        write(d + "/normal2_cov.tsv", f.read().replace("\tNORMAL1\n", "\tNORMAL2\n"))


# The step of the contig-order fix that lists the header's contig names.
ORDER_AWK = ("LC_ALL=C awk -F '\\t' '$1 == \"@SQ\" { for (i = 2; i <= NF; i++) if (substr($i, 1, 3) == \"SN:\") "
             "{ print substr($i, 4); next } }'")


def order_fix(reads, d):
    """The contig-order fix for `reads` against d/swapped.fna, whose index
    is swapped.fna.fai, when the names reordered.* are taken."""
    return ("{ samtools view -H " + reads + " > reordered-2.header.sam && " + ORDER_AWK +
            " reordered-2.header.sam > reordered-2.contigs.txt && samtools faidx --fai-idx " + d +
            "/swapped.fna.fai -r reordered-2.contigs.txt " + d + "/swapped.fna > reordered-2.fa.part && ln "
            "reordered-2.fa.part reordered-2.fa && rm -- reordered-2.fa.part reordered-2.header.sam "
            "reordered-2.contigs.txt && { { samtools faidx reordered-2.fa; } || { rm -f -- reordered-2.fa "
            "reordered-2.fa.fai; false; }; }; } || { rm -f -- reordered-2.fa.part reordered-2.header.sam "
            "reordered-2.contigs.txt; false; }")


def rows(d):
    """(what, program, args, exit, lines, absent)."""
    ref, bam = d + "/GRCh38.fna", d + "/NORMAL1.bam"
    fix = "; use the reference the BAM was aligned to"
    vcf_warn = "use the reference the BAM was aligned to"
    older = ("Warning: index %s/%s is older than %s/%s but fits it, so it is used; if %s/%s changed after the "
             "index was made, remake it with: %s %s/%s")
    stale_bai = older % (d, "stale.bam.bai", d, "stale.bam", d, "stale.bam", "samtools index", d, "stale.bam")
    stale_fai = older % (d, "stale.fa.fai", d, "stale.fa", d, "stale.fa", "samtools faidx", d, "stale.fa")
    stale_tbi = older % (d, "stale.vcf.gz.tbi", d, "stale.vcf.gz", d, "stale.vcf.gz", "tabix -f -p vcf", d,
                         "stale.vcf.gz")
    cnv = ["--algo", "CNV", "--target", d + "/targets.bed"]
    return [
        # A BAM aligned to another reference: one line naming both files.
        ("contigs the reference lacks", DRIVER, ["-r", d + "/hg38.fa", "-i", bam, "--algo", "ReadWriter", d + "/o1.bam"], 1,
         ["BAM file %s has 2 contigs that the reference %s/hg38.fa lacks: NC_060925.1, NC_060926.1%s" % (bam, d, fix)],
         ["from the bam files"]),
        ("the reference it was aligned to", DRIVER, ["-r", ref, "-i", bam, "--algo", "ReadWriter", d + "/o2.bam"], 0,
         [], [vcf_warn, "Warning"]),
        # A VCF given as reads.
        ("a VCF as -i", DRIVER, ["-r", ref, "-i", d + "/calls.vcf.gz", "--algo", "ReadWriter", d + "/o3.bam"], 1,
         ["%s/calls.vcf.gz: not a BAM or CRAM file" % d], ["samtools index", "make it with"]),
        ("a VCF as -i, a .bai beside it", DRIVER,
         ["-r", ref, "-i", d + "/called.vcf.gz", "--algo", "ReadWriter", d + "/o4.bam"], 1,
         ["%s/called.vcf.gz: not a BAM or CRAM file" % d], ["truncated"]),
        # A BED coordinate that is no number: file and line.
        ("a BED coordinate with a letter", DRIVER,
         ["-r", ref, "-i", bam, "--interval", d + "/typo.bed", "--algo", "ReadWriter", d + "/o5.bam"], 1,
         ["BED: Invalid locus value 1O00 at line 2", "Failed to load BED file %s/typo.bed" % d], []),
        ("a BED of numbers", DRIVER,
         ["-r", ref, "-i", bam, "--interval", d + "/targets.bed", "--algo", "ReadWriter", d + "/o6.bam"], 0, [], []),
        # An unknown option: the scanner's line and the algo's, nothing else.
        ("an unknown TNsv option", DRIVER,
         ["-r", ref, "-i", bam, "--algo", "TNsv", "--tumor_sample", "NORMAL1", "--bogus_option", d + "/ev"], 1,
         ["TNsv: unrecognized option '--bogus_option'", "TNsv: unknown option "], ["option ?", "Success"]),
        # The shuffler's sender checks its inputs before it listens.
        ("a sender with a missing FASTQ", SHUFFLER,
         ["--listen", "127.0.0.1:%d" % free_port(), "-G", "1", "-t", "30", d + "/missing.fq"], 1,
         ["Failed to open input %s/missing.fq: No such file or directory" % d], ["pipe command", "status"]),
        ("a sender with a FASTQ directory", SHUFFLER,
         ["--listen", "127.0.0.1:%d" % free_port(), "-G", "1", "-t", "30", d], 1,
         ["Failed to open input %s: Is a directory" % d], []),
        # CNV's two modes, each with its output as the pages write them.
        ("CNV --create_pon x.h5 --create_coverage x.tsv", DRIVER,
         ["-r", ref, "-i", bam] + cnv + ["--create_pon", d + "/x.h5", "--create_coverage", d + "/x.tsv"], 1,
         ["CNV: --create_pon and --create_coverage cannot be combined: a run either creates a Panel of Normals or "
          "writes a coverage table; run CNV once for each."], ["extra argument"]),
        ("CNV --create_coverage x.tsv", DRIVER, ["-r", ref, "-i", bam] + cnv + ["--create_coverage", d + "/x.tsv"], 0,
         [], []),
        # A sample both in the BAM and in the table: refused from the
        # headers, before the run counts a read.
        ("CNV: the BAM's sample is a column of the table", DRIVER,
         ["-r", ref, "-i", bam] + cnv + ["--coverage", d + "/normal1_cov.tsv", "--create_coverage", d + "/y.tsv"], 1,
         ["ERROR: Sample NORMAL1 is both counted from the input BAM files and a column of the coverage table: each "
          "sample may be given once.", bam, d + "/normal1_cov.tsv"], ["progress", "Sample list"]),
        ("CNV: a table of other samples", DRIVER,
         ["-r", ref, "-i", bam] + cnv + ["--coverage", d + "/normal2_cov.tsv", "--create_coverage", d + "/z.tsv"], 0,
         [], []),
        # A compressed reference.
        # The plain copy's own name is the reference's, which is there: the
        # fix writes a name that is free.
        ("a gzip FASTA", DRIVER, ["-r", ref + ".gz", "-i", bam, "--algo", "ReadWriter", d + "/o7.bam"], 1,
         ["FASTA file %s.gz is gzip-compressed; the reference must be an uncompressed FASTA (make it with: { gzip -dc "
          "%s.gz > %s/GRCh38-2.fna && samtools faidx %s/GRCh38-2.fna; } || { rm -f -- %s/GRCh38-2.fna "
          "%s/GRCh38-2.fna.fai; false; })" % (ref, ref, d, d, d, d)], ["Invalid FASTA header"]),
        # The shard floor.
        ("--traverse_param 40/40", DRIVER,
         ["-r", ref, "-i", bam, "--traverse_param", "40/40", "--algo", "ReadWriter", d + "/o8.bam"], 1,
         ["Invalid traverse_param 40/40: SIZE[/STEP] takes a shard size of 50 to 4294967295 bases and a step of "
          "1 or more"], []),
        ("--traverse_param 50/50", DRIVER,
         ["-r", ref, "-i", bam, "--traverse_param", "50/50", "--algo", "ReadWriter", d + "/o9.bam"], 0, [], []),
        # Indexes an earlier second than their files that fit them: the
        # driver reads on, saying how to remake them; a VCF's index that
        # does not fit is refused.
        ("a .bai older than its BAM", DRIVER, ["-r", ref, "-i", d + "/stale.bam", "--algo", "ReadWriter", d + "/oa.bam"],
         0, [stale_bai], []),
        ("a .fai older than its FASTA", DRIVER,
         ["-r", d + "/stale.fa", "-i", bam, "--algo", "ReadWriter", d + "/ob.bam"], 0, [stale_fai], []),
        ("a .tbi older than its VCF", DRIVER,
         ["-r", ref, "-i", bam, "--algo", "Genotyper", "--dbsnp", d + "/stale.vcf.gz", d + "/oc.vcf.gz"], 0,
         [stale_tbi], []),
        # Judged before the run, as a missing index is.
        ("a .tbi older than its VCF that grew since", DRIVER,
         ["-r", ref, "-i", bam, "--algo", "Genotyper", "--dbsnp", d + "/grown.vcf.gz", d + "/ol.vcf.gz"], 1,
         ["Stale index for vcf file %s/grown.vcf.gz: %s/grown.vcf.gz.tbi is older than the file and does not fit "
          "it (its records do not end where the file's records end); remake it with: tabix -f -p vcf "
          "%s/grown.vcf.gz" % (d, d, d)], []),
        ("fresh indexes", DRIVER,
         ["-r", ref, "-i", bam, "--algo", "Genotyper", "--dbsnp", d + "/calls.vcf.gz", d + "/od.vcf.gz"], 0, [],
         ["stale", "Stale"]),
        ("a VCF and its index copied the cp way", DRIVER,
         ["-r", ref, "-i", bam, "--algo", "Genotyper", "--dbsnp", d + "/copy/calls.vcf.gz", d + "/oj.vcf.gz"], 0, [],
         ["stale", "Stale"]),
        ("a BAM and its index copied the cp way", DRIVER,
         ["-r", ref, "-i", d + "/copy/NORMAL1.bam", "--algo", "ReadWriter", d + "/ok.bam"], 0, [],
         ["stale", "Warning"]),
        # A reference of the same contigs in another order: the input's
        # kind, the FASTA and a fix that works; once per input.
        ("a reference in another contig order", DRIVER,
         ["-r", d + "/swapped.fna", "-i", bam, "--algo", "ReadWriter", d + "/ol.bam"], 1,
         ["Contigs in bam file %s are not in the same order as the reference contigs. The input bam file need be "
          "sorted in the reference order." % bam,
          ("BAM file %s lists its contigs in another order than the reference %s/swapped.fna; use the reference the "
           "BAM was aligned to, or write the reference in the BAM header's order and use that: " +
           order_fix(bam, d)) % (bam, d)], []),
        ("the reference rewritten as the fix says", DRIVER,
         ["-r", d + "/reordered.fa", "-i", bam, "--algo", "ReadWriter", d + "/om.bam"], 0, [], ["order"]),
        ("a CRAM and a reference in another contig order", DRIVER,
         ["-r", d + "/swapped.fna", "-i", d + "/NORMAL1.cram", "--algo", "ReadWriter", d + "/on.bam"], 1,
         ["Contigs in cram file %s/NORMAL1.cram are not in the same order as the reference contigs. The input cram "
          "file need be sorted in the reference order." % d,
          ("CRAM file %s/NORMAL1.cram lists its contigs in another order than the reference %s/swapped.fna; use the "
           "reference the CRAM was aligned to, or write the reference in the CRAM header's order and use that: " +
           order_fix(d + "/NORMAL1.cram", d)) % (d, d)], ["bam file"]),
        ("a CRAM and its reference", DRIVER,
         ["-r", ref, "-i", d + "/NORMAL1.cram", "--algo", "ReadWriter", d + "/oo.bam"], 0, [], ["order"]),
        # A value missing at the end of the line: the option is known.
        ("--score_info as the last word", DRIVER, ["-i", bam, "--algo", "Dedup", "--score_info"], 1,
         ["Dedup: option '--score_info' requires an argument"], ["unknown option", "unrecognized"]),
        ("a driver option as the last word", DRIVER, ["-i", bam, "--thread_count"], 1,
         ["driver: option '--thread_count' requires an argument"], ["Unknown option", "unrecognized"]),
        # Near names.
        ("--score-info", DRIVER, ["-i", bam, "--algo", "Dedup", "--score-info", d + "/s.txt", d + "/oe.bam"], 1,
         ["Dedup: unrecognized option '--score-info'", "Dedup: unknown option (did you mean --score_info?)"], []),
        ("an option near none", DRIVER, ["-i", bam, "--algo", "Dedup", "--colour", d + "/s.txt", d + "/of.bam"], 1,
         ["Dedup: unknown option"], ["did you mean"]),
        ("--algo dedup", DRIVER, ["-i", bam, "--algo", "dedup", d + "/og.bam"], 1,
         ["Unknown algo dedup (did you mean Dedup?)"], []),
        ("--algo Nonsense", DRIVER, ["-i", bam, "--algo", "Nonsense", d + "/oh.bam"], 1,
         ["Unknown algo Nonsense"], ["did you mean"]),
        ("a driver option with '-'", DRIVER, ["-i", bam, "--thread-count", "2", "--algo", "Dedup", d + "/oi.bam"], 1,
         ["Unknown option (did you mean --thread_count?)"], []),
    ]


def main():
    for tool in ("samtools", "bgzip", "tabix"):
        if not shutil.which(tool):
            # ctest reads this status as a skip (SKIP_RETURN_CODE).
            print("diagnostics_test: skipped: %s is not installed; it is needed as an oracle "
                  "(see korv_packages in scripts/setup-env)" % tool)
            return 77
    failures = []
    with tempfile.TemporaryDirectory(prefix="diagnostics.") as d:
        make_data(d)
        for what, program, args, status, lines, absent in rows(d):
            try:
                # Generous: the bound only tells a hang (a sender listening
                # for a receiver) from an answer.
                r = subprocess.run([program] + args, cwd=d, capture_output=True, text=True, timeout=300)
            except subprocess.TimeoutExpired:
                failures.append("%s: did not end" % what)
                continue
            err_lines = r.stderr.split("\n")
            problems = []
            if r.returncode != status:
                problems.append("exit %d, expected %d" % (r.returncode, status))
            for line in lines:
                n = err_lines.count(line)
                if n != 1:
                    problems.append("line %r found %d times" % (line, n))
            for text in absent:
                if text in r.stderr:
                    problems.append("holds %r" % text)
            if problems:
                failures.append("%s: %s\n  %s\n%s" % (what, "; ".join(problems), " ".join(args), r.stderr[-3000:]))
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    print("diagnostics_test: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
