"""Cuts a reference into shards of about equal bases for `driver --shard`.

Each shard is a list of 1-based, inclusive regions in reference order;
together the shards cover every base once. A contig is cut where a
shard's share of bases ends, unless the cut would leave a piece shorter
than `min_piece` bases on either side (the callers give the records of
a one-shard run only for shards of a few thousand bases or more), in
which case the cut moves to the contig's end. The last shard also takes
the unplaced reads (`NO_COOR`), so that a sharded Dedup keeps them.

    python3 shards.py ref.fa.fai N      # one shard a line, as --shard takes it
"""
import hashlib
import sys

NO_COOR = "NO_COOR"
MIN_PIECE = 10000


def read_fai(path):
    """The (name, length) of every contig of a .fai, in order."""
    contigs = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = line.rstrip("\n").split("\t")
            if not line.strip():
                continue
            if len(fields) < 2 or not fields[1].isdigit():
                raise ValueError(f"{path}: line {number} is not a .fai line (name, length, ...)")
            contigs.append((fields[0], int(fields[1])))
    if not contigs:
        raise ValueError(f"{path}: no contig")
    return contigs


def count_for(total, shards=None, shard_bases=None):
    """The number of shards: given, or enough for `shard_bases` bases each."""
    if shard_bases:
        return max(1, -(-total // shard_bases))
    return shards


def plan(contigs, count, min_piece=MIN_PIECE):
    """`count` shards (fewer when the genome is too small to cut so finely),
    each a list of (contig, start, end), 1-based and inclusive."""
    total = sum(length for _, length in contigs)
    count = max(1, min(count, max(1, total // min_piece)))
    # Cut points as offsets into the concatenated genome.
    cuts = [total * k // count for k in range(1, count)]
    starts = []
    offset = 0
    for name, length in contigs:
        starts.append(offset)
        offset += length
    snapped = []
    for cut in cuts:
        # The contig that holds the cut, and the cut's place in it.
        index = max(i for i, s in enumerate(starts) if s <= cut)
        name, length = contigs[index]
        at = cut - starts[index]
        if at < min_piece:
            at = 0
        elif length - at < min_piece:
            at = length
        snapped.append(starts[index] + at)
    bounds = sorted(set([0] + snapped + [total]))
    shards = []
    for lo, hi in zip(bounds, bounds[1:]):
        regions = []
        for (name, length), start in zip(contigs, starts):
            a, b = max(lo, start), min(hi, start + length)
            if a < b:
                regions.append((name, a - start + 1, b - start))
        shards.append(regions)
    return shards


def region_text(contigs, regions, last):
    """The --shard text of one shard: whole contigs by name alone."""
    lengths = dict(contigs)
    words = [name if (start == 1 and end == lengths[name]) else f"{name}:{start}-{end}"
             for name, start, end in regions]
    if last:
        words.append(NO_COOR)
    return ",".join(words)


def shard_texts(fai, shards=None, shard_bases=None, min_piece=MIN_PIECE):
    """The --shard text of every shard of the reference indexed by `fai`."""
    contigs = read_fai(fai)
    total = sum(length for _, length in contigs)
    planned = plan(contigs, count_for(total, shards, shard_bases), min_piece)
    return [region_text(contigs, regions, i == len(planned) - 1) for i, regions in enumerate(planned)]


def tag(texts):
    """A short name for one cut of the genome: the parts of two different
    cuts never share a folder, so a part is never merged with another cut's."""
    digest = hashlib.sha1("\n".join(texts).encode()).hexdigest()[:8]
    return f"{len(texts)}-{digest}"


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: shards.py REF.fa.fai N")
    for text in shard_texts(sys.argv[1], shards=int(sys.argv[2])):
        print(text)
