#!/usr/bin/env python3
"""Compares two SAM texts record by record, as the CRAM reader's oracle
tests do:

    scripts/tools/compare_sam_records.py [--drop-tag XX]... [--star-seq-any] EXPECTED.sam ACTUAL.sam

Header lines are ignored; tags named with --drop-tag are left out of both.
With --star-seq-any, a mapped expected record with SEQ '*' matches any
SEQ (a CRAM 2.1 reader gives the reference's bases there). Records must come in the same order with the same
eleven fields; their tags are compared as sets (their order may differ).
Prints the first differences and exits 1 when there are any, else prints
the number of records and exits 0.
"""
import sys


def records(path, dropped):
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.startswith("@"):
                continue
            fields = line.rstrip("\n").split("\t")
            yield fields[:11], sorted(t for t in fields[11:] if t[:2] not in dropped)


def main():
    args = sys.argv[1:]
    dropped = set()
    star_any = False
    while args and args[0] in ("--drop-tag", "--star-seq-any"):
        if args[0] == "--star-seq-any":
            star_any = True
            args = args[1:]
            continue
        dropped.add(args[1])
        args = args[2:]
    exp = list(records(args[0], dropped))
    act = list(records(args[1], dropped))
    shown = 0
    for i, (e, a) in enumerate(zip(exp, act)):
        if star_any and e[0][9] == "*" and not int(e[0][1]) & 4 and len(a[0]) > 9:
            e = (e[0][:9] + [a[0][9]] + e[0][10:], e[1])
        if e != a:
            shown += 1
            if shown <= 5:
                print(f"record {i + 1} differs:\n  expected {e}\n  actual   {a}")
    if len(exp) != len(act):
        print(f"record counts differ: expected {len(exp)}, actual {len(act)}")
        shown += 1
    if shown:
        sys.exit(1)
    print(len(exp))


if __name__ == "__main__":
    main()
