#!/usr/bin/env python3
"""Precision of a VQSLOD threshold at set recalls.

  bench/vqslod_thresholds.py REF.fa TRUTH.vcf.gz CALLS.vcf.gz
      [--recalls 0.90,0.95,0.98,0.99] [--at CLASS=RECALL ...] [--max-indel L]

Both files are split into biallelic records and left-aligned (bcftools norm
-f REF -m -any), as bench/call_accuracy.py does; calls match truth on CHROM,
POS, REF and ALT, and calls whose genotype carries no ALT are dropped. Per
class (SNP, INDEL), every call counts whatever its FILTER: the calls are
ranked by VQSLOD (a call without one ranks last) and, for each recall given
as a fraction of the true positives of all calls, the lowest threshold that
keeps that many true positives is taken. One line per class and recall:
threshold, calls, tp, fp, recall (of the truth set), precision, F1.
--at CLASS=RECALL adds a line at a recall of the truth set (a hard filter's).
Before them, one "ranking" line per class: the chance that a false call
outranks a true one (ties count half), by VQSLOD and by QD alone (a call
without the value ranks last), with the counts of true and false calls.
"""
import subprocess
import sys


def kind(ref, alt, max_indel):
    if len(ref) == 1 and len(alt) == 1:
        return "SNP"
    d = abs(len(ref) - len(alt))
    if len(ref) != len(alt) and 1 <= d <= max_indel and (len(ref) == 1 or len(alt) == 1):
        return "INDEL"
    return "OTHER"


def norm(ref, path, fmt):
    view = subprocess.run(["bcftools", "norm", "-f", ref, "-m", "-any", "-Ou", path],
                          check=True, capture_output=True).stdout
    out = subprocess.run(["bcftools", "query", "-f", fmt, "-"], input=view, check=True,
                         capture_output=True).stdout.decode()
    return [line.split("\t") for line in out.splitlines()]


def called(gt):
    alleles = [a for a in gt.replace("|", "/").split("/") if a not in (".", "")]
    return bool(alleles) and not all(a == "0" for a in alleles)


def outranked(scored):
    """P(score of a false call > score of a true call), ties half; NaN when
    either side is empty. `scored` holds (score, is_true) pairs."""
    scored = sorted(scored, key=lambda x: x[0])
    n_true = sum(1 for _, ok in scored if ok)
    n_false = len(scored) - n_true
    if n_true == 0 or n_false == 0:
        return float("nan")
    wins, below, i = 0.0, 0, 0
    while i < len(scored):
        j = i
        while j < len(scored) and scored[j][0] == scored[i][0]:
            j += 1
        tie_true = sum(1 for _, ok in scored[i:j] if ok)
        tie_false = (j - i) - tie_true
        wins += tie_false * (below + 0.5 * tie_true)
        below += tie_true
        i = j
    return wins / (n_true * n_false)


def main():
    args = sys.argv[1:]
    recalls, at, max_indel = [0.90, 0.95, 0.98, 0.99], {}, 10
    while "--recalls" in args:
        i = args.index("--recalls")
        recalls = [float(x) for x in args[i + 1].split(",")]
        del args[i:i + 2]
    while "--at" in args:
        i = args.index("--at")
        cls, value = args[i + 1].split("=")
        at[cls] = float(value)
        del args[i:i + 2]
    if "--max-indel" in args:
        i = args.index("--max-indel")
        max_indel = int(args[i + 1])
        del args[i:i + 2]
    ref, truth_path, calls_path = args
    truth = {tuple(r[:4]) for r in norm(ref, truth_path, "%CHROM\t%POS\t%REF\t%ALT\t[%GT]\n")
             if r[3] not in (".", "*") and called(r[4])}
    calls, qds = {}, {}
    number = lambda text: float(text) if text not in (".", "") else float("-inf")
    for r in norm(ref, calls_path, "%CHROM\t%POS\t%REF\t%ALT\t%INFO/VQSLOD\t%INFO/QD\t[%GT]\n"):
        if r[3] in (".", "*") or r[3].startswith("<") or (len(r) > 6 and r[6] and not called(r[6])):
            continue
        calls[tuple(r[:4])] = number(r[4])
        qds[tuple(r[:4])] = number(r[5])
    for cls in ("SNP", "INDEL"):
        t = {k for k in truth if kind(k[2], k[3], max_indel) == cls}
        keys = [k for k in calls if kind(k[2], k[3], max_indel) == cls]
        p = [outranked([(score[k], k in t) for k in keys]) for score in (calls, qds)]
        print(f"ranking\t{cls}\tP(false outranks true)\tVQSLOD={p[0]:.4f}\tQD={p[1]:.4f}\t"
              f"true={sum(1 for k in keys if k in t)}\tfalse={sum(1 for k in keys if k not in t)}")
    for cls in ("SNP", "INDEL"):
        t = {k for k in truth if kind(k[2], k[3], max_indel) == cls}
        ranked = sorted(((lod, k in t) for k, lod in calls.items() if kind(k[2], k[3], max_indel) == cls),
                        key=lambda x: -x[0])
        all_tp = sum(1 for _, ok in ranked if ok)
        wanted = [(f"{r:.2f} of unfiltered tp", max(1, round(r * all_tp))) for r in recalls]
        if cls in at:
            wanted.append((f"{at[cls]:.4f} of truth", max(1, round(at[cls] * len(t)))))
        for label, need in wanted:
            tp = n = 0
            threshold = None
            for lod, ok in ranked:
                n += 1
                tp += ok
                if tp >= need:
                    threshold = lod
                    break
            if threshold is None:
                print(f"vqslod\t{cls}\trecall {label}\tnot reached")
                continue
            # Calls tied with the threshold are kept too.
            while n < len(ranked) and ranked[n][0] == threshold:
                tp += ranked[n][1]
                n += 1
            rec = tp / len(t) if t else 0.0
            prec = tp / n if n else 0.0
            f1 = 2 * rec * prec / (rec + prec) if rec + prec else 0.0
            print(f"vqslod\t{cls}\trecall {label}\tVQSLOD>={threshold:.4f}\tcalls={n}\ttp={tp}\tfp={n - tp}\t"
                  f"recall={rec:.4f}\tprecision={prec:.4f}\tF1={f1:.4f}")


if __name__ == "__main__":
    main()
