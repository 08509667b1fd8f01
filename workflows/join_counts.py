"""Joins CNV coverage tables of one target list side by side, as one
counting run over all their samples would write them (the panel is made
from one table):

    python3 join_counts.py out.tsv a.tsv b.tsv ...

Every table must hold the same target rows in the same order; a table
counted with other targets is refused, naming it and the row.
"""
import os
import sys


def read_table(path):
    with open(path) as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    meta = [line for line in lines if line.startswith("##")]
    rows = [line.split("\t") for line in lines if not line.startswith("##")]
    if not rows or rows[0][:4] != ["contig", "start", "stop", "name"]:
        raise ValueError(f"{path}: not a coverage table (no contig, start, stop, name column row)")
    return meta, rows


def join(out, paths):
    meta, joined = read_table(paths[0])
    for path in paths[1:]:
        _, rows = read_table(path)
        if len(rows) != len(joined):
            raise ValueError(f"{path}: {len(rows) - 1} targets, {paths[0]} has {len(joined) - 1}; "
                             "count every table with the same targets")
        for number, (mine, theirs) in enumerate(zip(joined, rows), 1):
            if mine[:4] != theirs[:4]:
                raise ValueError(f"{path}: row {number} is {' '.join(theirs[:4])}, "
                                 f"{paths[0]} has {' '.join(mine[:4])} there")
            mine.extend(theirs[4:])
    names = joined[0][4:]
    if len(set(names)) != len(names):
        raise ValueError(f"sample names repeat across the tables: {', '.join(names)}")
    tmp = f"{out}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        for line in meta:
            f.write(line + "\n")
        for row in joined:
            f.write("\t".join(row) + "\n")
    os.replace(tmp, out)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: join_counts.py OUT.tsv TABLE...")
    try:
        join(sys.argv[1], sys.argv[2:])
    except (OSError, ValueError) as e:
        sys.exit(f"join_counts.py: {e}")
