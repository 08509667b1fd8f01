#!/usr/bin/env python3
"""Prints a BAI, TBI or CSI index as text with every virtual offset turned
into the offset of the same byte in the uncompressed data, so that two
indexes of files that differ only in how they were compressed (a header
line of another length after compression, a date) compare equal when they
point at the same records:

  bench/index_entries.py data.bam.bai data.bam
  bench/index_entries.py data.vcf.gz.tbi data.vcf.gz
  bench/index_entries.py data.vcf.idx data.vcf

One line per bin (with its chunks), per linear-index entry and per count;
the pseudo-bin's two counts stay counts. A linear index of a plain VCF
(.idx) holds byte offsets already; it prints as hex with the time stamp
it carries left out. Exits 1 on a file it cannot read.
"""
import gzip
import struct
import sys


def block_starts(path):
    """Map of each BGZF block's compressed offset to its uncompressed start."""
    starts = {}
    with open(path, "rb") as f:
        data = f.read()
    pos = upos = 0
    while pos < len(data):
        if data[pos:pos + 4] != b"\x1f\x8b\x08\x04":
            sys.exit("index_entries: %s: no BGZF block at %d" % (path, pos))
        xlen = struct.unpack_from("<H", data, pos + 10)[0]
        extra, bsize = data[pos + 12:pos + 12 + xlen], None
        i = 0
        while i + 4 <= len(extra):
            slen = struct.unpack_from("<H", extra, i + 2)[0]
            if extra[i:i + 2] == b"BC":
                bsize = struct.unpack_from("<H", extra, i + 4)[0] + 1
            i += 4 + slen
        if bsize is None:
            sys.exit("index_entries: %s: block at %d has no size" % (path, pos))
        starts[pos] = upos
        upos += struct.unpack_from("<I", data, pos + bsize - 4)[0]
        pos += bsize
    starts[pos] = upos  # end of file: an offset may point just past the data
    return starts


class Reader:
    def __init__(self, raw):
        self.raw, self.pos = raw, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.raw, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def done(self):
        return self.pos >= len(self.raw)


def print_linear(raw):
    """A .idx: magic, type, version, the file's name, size, time stamp and
    MD5, then the rest; everything but the time stamp, as hex."""
    name_end = raw.index(b"\0", 12)
    stamp = name_end + 1 + 8
    print("idx %s" % raw[:stamp].hex())
    print("idx %s" % raw[stamp + 8:].hex())


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    index, data = sys.argv[1], sys.argv[2]
    with open(index, "rb") as f:
        raw = f.read()
    if raw[:4] == b"TIDX":
        print_linear(raw)
        return
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    starts = block_starts(data)

    def where(voffset):
        block = voffset >> 16
        if block not in starts:
            return "bad-offset:%d" % voffset
        return str(starts[block] + (voffset & 0xFFFF))

    r = Reader(raw)
    magic = raw[:4]
    r.pos = 4
    out = []
    if magic == b"BAI\x01":
        kind, pseudo = "bai", 37450
    elif magic == b"TBI\x01":
        kind, pseudo = "tbi", 37450
    elif magic == b"CSI\x01":
        kind = "csi"
        min_shift, depth, l_aux = r.take("iii")
        out.append("csi min_shift=%d depth=%d aux=%s" % (min_shift, depth, r.raw[r.pos:r.pos + l_aux].hex()))
        r.pos += l_aux
        pseudo = ((1 << ((depth + 1) * 3)) - 1) // 7 + 1
    else:
        sys.exit("index_entries: %s: not a BAI, TBI or CSI index" % index)
    n_ref = r.take("i")
    if kind == "tbi":
        fmt = r.take("iiiiiii")
        names = r.raw[r.pos:r.pos + fmt[6]]
        r.pos += fmt[6]
        out.append("tbi format=%d seq=%d beg=%d end=%d meta=%d skip=%d names=%s" % (fmt[:6] + (names,)))
    out.append("refs %d" % n_ref)
    for ref in range(n_ref):
        n_bin = r.take("i")
        for _ in range(n_bin):
            bin_id = r.take("I")
            loffset = where(r.take("Q")) if kind == "csi" else ""
            n_chunk = r.take("i")
            chunks = [r.take("QQ") for _ in range(n_chunk)]
            if bin_id == pseudo:
                text = " ".join("%s-%s" % (where(a), where(b)) if i == 0 else "counts %d %d" % (a, b)
                                for i, (a, b) in enumerate(chunks))
            else:
                text = " ".join("%s-%s" % (where(a), where(b)) for a, b in chunks)
            out.append("ref %d bin %d %s%s" % (ref, bin_id, loffset + " " if loffset else "", text))
        if kind != "csi":
            n_intv = r.take("i")
            for i in range(n_intv):
                out.append("ref %d linear %d %s" % (ref, i, where(r.take("Q"))))
    if not r.done():
        out.append("no_coor %d" % r.take("Q"))
    print("\n".join(out))


main()
