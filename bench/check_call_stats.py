#!/usr/bin/env python3
"""Reads a TNsnv call-stats table back and checks every row's form.

    bench/check_call_stats.py calls.txt [more.txt ...]

Checks the "##korvnta <algo>" line, the 51 column names, and per row: 51
fields; integers where the table prints "%d"; six-decimal numbers where it
prints "%.6f"; the seven-character context with 'x' in the middle and '-'
only before the contig start; "(a,b,c,d)" strand counts; "n/a" in both
columns of a read-position pair or numbers in both; the dbSNP/COSMIC label;
known failure reasons in bit order, empty exactly when the judgement is
KEEP. Prints the rows read per file; exits 1 naming the first fault.
"""
import re
import sys

COLUMNS = (
    "contig position context ref_allele alt_allele tumor_name normal_name score dbsnp_site covered "
    "power tumor_power normal_power normal_power_nsp normal_power_wsp total_reads map_Q0_reads "
    "init_t_lod t_lod_fstar t_lod_fstar_forward t_lod_fstar_reverse tumor_f contaminant_fraction "
    "contaminant_lod t_q20_count t_ref_count t_alt_count t_ref_sum t_alt_sum t_ref_max_mapq "
    "t_alt_max_mapq t_ins_count t_del_count normal_best_gt init_n_lod normal_f n_q20_count "
    "n_ref_count n_alt_count n_ref_sum n_alt_sum power_to_detect_positive_strand_artifact "
    "power_to_detect_negative_strand_artifact strand_bias_counts tumor_alt_fpir_median "
    "tumor_alt_fpir_mad tumor_alt_rpir_median tumor_alt_rpir_mad observed_in_normals_count "
    "failure_reasons judgement").split()
REASONS = ["fstar_tumor_lod", "nearby_gap_events", "possible_contamination", "germline_risk", "normal_lod",
           "alt_allele_in_normal", "clustered_read_position", "strand_artifact", "poor_mapping_region_mapq0",
           "poor_mapping_region_alternate_allele_mapq", "seen_in_panel_of_normals", "triallelic_site"]
INTS = {"position", "score", "total_reads", "map_Q0_reads", "t_q20_count", "t_ref_count", "t_alt_count",
        "t_ref_sum", "t_alt_sum", "t_ref_max_mapq", "t_alt_max_mapq", "t_ins_count", "t_del_count",
        "n_q20_count", "n_ref_count", "n_alt_count", "n_ref_sum", "n_alt_sum", "observed_in_normals_count"}
FLOATS = {"power", "tumor_power", "normal_power", "normal_power_nsp", "normal_power_wsp", "init_t_lod",
          "t_lod_fstar", "t_lod_fstar_forward", "t_lod_fstar_reverse", "tumor_f", "contaminant_fraction",
          "contaminant_lod", "init_n_lod", "normal_f", "power_to_detect_positive_strand_artifact",
          "power_to_detect_negative_strand_artifact"}
INT_RE = re.compile(r"^-?\d+$")
FLOAT_RE = re.compile(r"^-?(\d+\.\d{6}|inf|nan)$")
CONTEXT_RE = re.compile(r"^(-{0,3})[ACGTN]{%d}x[ACGTN]{3}$")


def check(path):
    with open(path) as f:
        text = f.read()
    lines = text.split("\n")
    if lines[-1] != "":
        return "last line has no newline"
    lines.pop()
    if len(lines) < 2 or not re.match(r"^##korvnta \S+$", lines[0]):
        return "line 1 is not the ##korvnta line"
    if lines[1].split("\t") != COLUMNS:
        return "line 2 is not the 51 column names"
    for n, line in enumerate(lines[2:], start=3):
        f = line.split("\t")
        if len(f) != 51:
            return f"line {n}: {len(f)} fields"
        row = dict(zip(COLUMNS, f))
        for c in INTS:
            if not INT_RE.match(row[c]):
                return f"line {n}: {c} {row[c]!r} is no integer"
        for c in FLOATS:
            if not FLOAT_RE.match(row[c]):
                return f"line {n}: {c} {row[c]!r} is no %.6f number"
        ctx = row["context"]
        dashes = len(ctx) - len(ctx.lstrip("-"))
        if len(ctx) != 7 or ctx[3] != "x" or not re.match(CONTEXT_RE.pattern % (3 - dashes), ctx):
            return f"line {n}: context {ctx!r}"
        if dashes and int(row["position"]) > 3:
            return f"line {n}: '-' in the context away from the contig start"
        if row["ref_allele"] not in "ACGT" or row["alt_allele"] not in "ACGT" or row["ref_allele"] == row["alt_allele"]:
            return f"line {n}: alleles {row['ref_allele']} {row['alt_allele']}"
        if row["dbsnp_site"] not in ("DBSNP+COSMIC", "COSMIC", "DBSNP", "NOVEL"):
            return f"line {n}: dbsnp_site {row['dbsnp_site']!r}"
        if row["covered"] not in ("COVERED", "UNCOVERED"):
            return f"line {n}: covered {row['covered']!r}"
        if not re.match(r"^[ACGT]{2}$", row["normal_best_gt"]):
            return f"line {n}: normal_best_gt {row['normal_best_gt']!r}"
        if not re.match(r"^\(\d+,\d+,\d+,\d+\)$", row["strand_bias_counts"]):
            return f"line {n}: strand_bias_counts {row['strand_bias_counts']!r}"
        for a, b in (("tumor_alt_fpir_median", "tumor_alt_fpir_mad"),
                     ("tumor_alt_rpir_median", "tumor_alt_rpir_mad")):
            pair = (row[a], row[b])
            if pair != ("n/a", "n/a") and not (FLOAT_RE.match(pair[0]) and FLOAT_RE.match(pair[1])):
                return f"line {n}: {a}/{b} {pair}"
        reasons = row["failure_reasons"].split(",") if row["failure_reasons"] else []
        if any(r not in REASONS for r in reasons) or reasons != sorted(reasons, key=REASONS.index):
            return f"line {n}: failure_reasons {row['failure_reasons']!r}"
        if row["judgement"] != ("REJECT" if reasons else "KEEP"):
            return f"line {n}: judgement {row['judgement']!r} with reasons {row['failure_reasons']!r}"
    print(f"{path}: {len(lines) - 2} rows")
    return None


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for path in sys.argv[1:]:
        fault = check(path)
        if fault:
            print(f"{path}: {fault}", file=sys.stderr)
            sys.exit(1)


if __name__ == "__main__":
    main()
