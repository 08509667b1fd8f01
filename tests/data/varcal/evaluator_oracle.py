#!/usr/bin/env python3
"""Checks VariantEvaluator's report on simulated calls against bcftools.

  evaluator_oracle.py DRIVER WORK THREADS

WORK is an out-dir of bench/vorodazivu_accuracy.sh: sim/ref.fa and the
normalised pair score/truth.norm.vcf.gz and score/calls.norm.vcf.gz
(bcftools norm -m -any -f ref.fa). Builds a dbSNP-like known file from
every other truth record, runs the evaluator with the calls as the eval
track "eval", a perturbed copy of them as the eval track "perturbed"
(some SNP ALTs changed, some records moved one base on), the truth as
comp track "truth" and the known file (-t THREADS,
-t 1, -t 8 and --traverse_param 20000/1000, which must give the same
bytes), and compares:
  (truth, <eval track>, all) rows  with  bcftools isec / stats of the
  same files;
  known + novel = all for every count column of every table;
  the known rows with bcftools isec -c both of the calls against known.
Prints the compared figures; exits 1 on any difference.
"""
import os
import subprocess
import sys

driver, work, threads = sys.argv[1], sys.argv[2], sys.argv[3]
ref = os.path.join(work, "sim", "ref.fa")
truth = os.path.join(work, "score", "truth.norm.vcf.gz")
calls = os.path.join(work, "score", "calls.norm.vcf.gz")
out = os.path.join(work, "oracle")
os.makedirs(out, exist_ok=True)
failures = []


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True).stdout


def records(path):
    return [l for l in sh("bcftools view -H %s" % path).splitlines() if l]


def check(what, ours, theirs):
    print("%-58s evaluator %-10s bcftools %s" % (what, ours, theirs))
    if str(ours) != str(theirs):
        failures.append(what)


# One record per position in each file, so that position matching and
# bcftools' record matching see the same pairs.
for path in (truth, calls):
    seen = set()
    for line in records(path):
        key = tuple(line.split("\t")[:2])
        if key in seen:
            failures.append("two records at %s:%s in %s" % (key + (path,)))
        seen.add(key)

# The dbSNP-like file: every other truth record.
header = [l for l in sh("bcftools view -h %s" % truth).splitlines()]
known = os.path.join(out, "known.vcf")
with open(known, "w") as f:
    f.write("\n".join(header) + "\n")
    for i, line in enumerate(records(truth)):
        if i % 2 == 0:
            f.write(line + "\n")
sh("bgzip -f %s && tabix -f -p vcf %s.gz" % (known, known))
known += ".gz"


# The perturbed calls: every 7th SNP gets another ALT base (still at the
# comp, no longer concordant), every 11th record moves one base on (a miss).
perturbed = os.path.join(out, "perturbed.vcf")
with open(perturbed, "w") as f:
    f.write(sh("bcftools view -h %s" % calls))
    for i, line in enumerate(records(calls)):
        c = line.split("\t")
        if i % 11 == 5:
            c[1] = str(int(c[1]) + 1)
        elif i % 7 == 3 and len(c[3]) == 1 and len(c[4]) == 1:
            c[4] = [b for b in "ACGT" if b not in (c[3], c[4])][0]
        f.write("\t".join(c) + "\n")
sh("bgzip -f %s && tabix -f -p vcf %s.gz" % (perturbed, perturbed))
perturbed += ".gz"


def evaluate(name, driver_args):
    report = os.path.join(out, name)
    sh("%s %s -r %s --algo VariantEvaluator --eval %s --name truth --comp %s --name perturbed --eval %s "
       "--known %s %s 2>%s.log" % (driver, driver_args, ref, calls, truth, perturbed, known, report, report))
    with open(report) as f:
        return f.read()


text = evaluate("report.txt", "-t %s" % threads)
for name, args in (("t1.txt", "-t 1"), ("t8.txt", "-t 8"),
                   ("shards.txt", "-t %s --traverse_param 20000/1000" % threads)):
    check("same report with %s" % args, "same" if evaluate(name, args) == text else "differs", "same")

# Report rows by table, keyed by (comp, eval, novelty), as column -> text.
tables = {}
columns = {}
for line in text.splitlines():
    f = line.split("\t")
    if len(f) < 6:
        continue
    if f[1] == "CompRod":
        columns[f[0]] = f
        continue
    rows = tables.setdefault(f[0], {})
    key = (f[1], f[2], f[4])
    row = dict(zip(columns[f[0]], f))
    if f[0] == "IndelLengthHistogram":
        rows.setdefault(key, {})[row["Length"]] = row["Freq"]
    else:
        rows[key] = row


def cell(table, key, column):
    row = tables.get(table, {}).get(key)
    return int(row[column]) if row else 0


def isec_count(collapse, a, b, n="=2"):
    return len([l for l in sh("bcftools isec -c %s -n%s -w1 %s %s" % (collapse, n, a, b)).splitlines()
                if l and not l.startswith("#")])


for track, evalfile in (("eval", calls), ("perturbed", perturbed)):
    key = ("truth", track, "all")
    n_calls = len(records(evalfile))
    shared = isec_count("both", truth, evalfile)
    check(track + ": CompOverlap nEvalVariants = records", cell("CompOverlap", key, "nEvalVariants"), n_calls)
    check(track + ": CompOverlap nVariantsAtComp = isec -c both", cell("CompOverlap", key, "nVariantsAtComp"), shared)
    check(track + ": CompOverlap nConcordant = isec -c none", cell("CompOverlap", key, "nConcordant"),
          isec_count("none", truth, evalfile))
    check(track + ": ValidationReport TP = isec -c both shared", cell("ValidationReport", key, "TP"), shared)
    check(track + ": ValidationReport FN = isec -c both truth-only", cell("ValidationReport", key, "FN"),
          isec_count("both", truth, evalfile, "~10"))
    check(track + ": ValidationReport FP = 0 (truth all Poly)", cell("ValidationReport", key, "FP"), 0)

    stats = sh("bcftools stats -s - %s" % evalfile).splitlines()
    sn = {l.split("\t")[2]: int(l.split("\t")[3]) for l in stats if l.startswith("SN\t")}
    idd = {int(l.split("\t")[2]): int(l.split("\t")[3]) for l in stats if l.startswith("IDD\t")}
    tstv = [l.split("\t") for l in stats if l.startswith("TSTV\t")][0]
    psc = [l.split("\t") for l in stats if l.startswith("PSC\t")]
    # PSC counts the genotypes of SNPs, PSI those of indels.
    psi = [l.split("\t") for l in stats if l.startswith("PSI\t")]
    check(track + ": CountVariants nSNPs = stats SNPs", cell("CountVariants", key, "nSNPs"), sn["number of SNPs:"])
    check(track + ": CountVariants nInsertions = stats IDD > 0", cell("CountVariants", key, "nInsertions"),
          sum(c for d, c in idd.items() if d > 0))
    check(track + ": CountVariants nDeletions = stats IDD < 0", cell("CountVariants", key, "nDeletions"),
          sum(c for d, c in idd.items() if d < 0))
    check(track + ": CountVariants nHets = PSC nHets + PSI nInsHets + nDelHets", cell("CountVariants", key, "nHets"),
          sum(int(p[5]) for p in psc) + sum(int(p[7]) + int(p[8]) for p in psi))
    check(track + ": CountVariants nHomVar = PSC nNonRefHom + PSI AltHoms", cell("CountVariants", key, "nHomVar"),
          sum(int(p[4]) for p in psc) + sum(int(p[9]) + int(p[10]) for p in psi))
    check(track + ": TiTvVariantEvaluator nTi = stats ts", cell("TiTvVariantEvaluator", key, "nTi"), int(tstv[2]))
    check(track + ": TiTvVariantEvaluator nTv = stats tv", cell("TiTvVariantEvaluator", key, "nTv"), int(tstv[3]))
    short = {d: c for d, c in idd.items() if 1 <= abs(d) <= 10}
    hist = tables.get("IndelLengthHistogram", {}).get(key, {})
    check(track + ": IndelLengthHistogram -10..10 = stats IDD",
          " ".join(hist.get(str(d), "-") for d in range(-10, 11) if d),
          " ".join("%.2f" % (short.get(d, 0) / max(1, sum(short.values()))) for d in range(-10, 11) if d))

# Novelty: known + novel = all in every count column.
additive = {
    "CompOverlap": ["nEvalVariants", "novelSites", "nVariantsAtComp", "nConcordant"],
    "CountVariants": ["nCalledLoci", "nRefLoci", "nVariantLoci", "nSNPs", "nMNPs", "nInsertions", "nDeletions",
                      "nComplex", "nSymbolic", "nMixed", "nNoCalls", "nHets", "nHomRef", "nHomVar", "nSingletons"],
    "IndelSummary": ["n_SNPs", "n_singleton_SNPs", "n_indels", "n_singleton_indels", "n_novel_indels",
                     "n_insertions", "n_deletions", "n_large_deletions", "n_large_insertions"],
    "MultiallelicSummary": ["nSNPs", "nMultiSNPs", "nIndels", "nMultiIndels", "nTi", "nTv"],
    "TiTvVariantEvaluator": ["nTi", "nTv", "nTiInComp", "nTvInComp"],
    "ValidationReport": ["nComp", "TP", "FP", "FN", "TN", "CompPolyEvalNoCall", "CompPolyEvalPoly",
                         "CompFiltered"],
    "VariantSummary": ["nSNPs", "nIndels", "nSVs"],
}
bad = 0
checked = 0
for table, cols in additive.items():
    for comp, track in ((c, t) for c in ("known", "truth") for t in ("eval", "perturbed")):
        k = lambda nov: (comp, track, nov)
        for c in cols:
            checked += 1
            if cell(table, k("all"), c) != cell(table, k("known"), c) + cell(table, k("novel"), c):
                bad += 1
                failures.append("%s %s %s: known + novel != all" % (table, comp, c))
check("known + novel = all (count columns checked)", "%d/%d" % (checked - bad, checked),
      "%d/%d" % (checked, checked))
check("CompOverlap (known, perturbed, known) = isec -c both vs known",
      cell("CompOverlap", ("known", "perturbed", "known"), "nEvalVariants"), isec_count("both", perturbed, known))
check("CompOverlap (truth, eval, known) = 0 (truth is not known)",
      cell("CompOverlap", ("truth", "eval", "known"), "nEvalVariants"), 0)

if failures:
    print("evaluator_oracle: differences: " + "; ".join(failures), file=sys.stderr)
    sys.exit(1)
