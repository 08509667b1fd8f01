#!/usr/bin/env python3
"""Lists what CRAM files are made of, without decoding any data:

    scripts/tools/cram_census.py [--summary | --methods | --refs | --series] FILE.cram...

Default: one tab-separated line per file and (method, content type,
content id) with the number of such blocks:
    file  version  method  content_type  content_id  blocks
--summary: per file its version, containers, blocks, and how it ends
    ("eof" after the end-of-file container, "end" without one,
    "truncated" inside a container).
--methods: the block methods seen over all files, one per line.
--refs: per file the reference ids of its data containers and how many
    containers have each (-2: several references in one container).
--series: per data container (numbered from 0) of each file, the
    preservation keys, then every data series and tag with its codec:
        file  container  keys  TD,SM,RN,AP
        file  container  series  BF  HUFFMAN
        file  container  tag  XAA  BYTE_ARRAY_LEN

rANS blocks are named RANS0 or RANS1 by the order byte of their stream.
"""
import struct
import sys

METHODS = {0: "RAW", 1: "GZIP", 2: "BZIP2", 3: "LZMA", 4: "RANS"}
CODECS = {0: "NULL", 1: "EXTERNAL", 2: "GOLOMB", 3: "HUFFMAN", 4: "BYTE_ARRAY_LEN",
          5: "BYTE_ARRAY_STOP", 6: "BETA", 7: "SUBEXP", 8: "GOLOMB_RICE", 9: "GAMMA"}
TYPES = {0: "FILE_HEADER", 1: "COMPRESSION_HEADER", 2: "MAPPED_SLICE",
         3: "UNMAPPED_SLICE", 4: "EXTERNAL", 5: "CORE"}


class Truncated(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Truncated()
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def byte(self):
        return self.take(1)[0]

    def itf8(self):
        b0 = self.byte()
        if b0 < 0x80:
            return b0
        if b0 < 0xC0:
            return ((b0 & 0x3F) << 8) | self.byte()
        if b0 < 0xE0:
            r = self.take(2)
            return ((b0 & 0x1F) << 16) | (r[0] << 8) | r[1]
        if b0 < 0xF0:
            r = self.take(3)
            return ((b0 & 0x0F) << 24) | (r[0] << 16) | (r[1] << 8) | r[2]
        r = self.take(4)
        v = ((b0 & 0x0F) << 28) | (r[0] << 20) | (r[1] << 12) | (r[2] << 4) | (r[3] & 0x0F)
        return v - (1 << 32) if v >= 1 << 31 else v

    def ltf8(self):
        b0 = self.byte()
        n = 0
        while n < 8 and b0 & (0x80 >> n):
            n += 1
        v = 0 if n >= 7 else b0 & (0x7F >> n)
        for c in self.take(n):
            v = (v << 8) | c
        return v

    def int32(self):
        return struct.unpack("<i", self.take(4))[0]


def compression_header(data):
    """[("keys", "TD,SM,..."), ("series", key, codec), ("tag", key, codec)] of a raw block."""
    r = Reader(data)
    out = []
    r.itf8()
    keys = []
    for _ in range(r.itf8()):
        k = r.take(2).decode("latin-1")
        keys.append(k)
        if k == "TD":
            r.take(r.itf8())
        elif k == "SM":
            r.take(5)
        else:
            r.take(1)
    out.append(("keys", ",".join(keys)))
    r.itf8()
    for _ in range(r.itf8()):
        k = r.take(2).decode("latin-1")
        codec = r.itf8()
        r.take(r.itf8())
        out.append(("series", k, CODECS.get(codec, str(codec))))
    r.itf8()
    for _ in range(r.itf8()):
        k = r.itf8()
        codec = r.itf8()
        r.take(r.itf8())
        name = bytes([(k >> 16) & 255, (k >> 8) & 255, k & 255]).decode("latin-1")
        out.append(("tag", name, CODECS.get(codec, str(codec))))
    return out


def census(path, headers=None):
    """(version text, containers, [(method, type, id)], ending, {ref id: containers}).
    headers, when given, receives the parsed compression header of each data container."""
    with open(path, "rb") as f:
        r = Reader(f.read())
    if r.take(4) != b"CRAM":
        raise ValueError(f"{path}: not a CRAM file")
    major, minor = r.byte(), r.byte()
    r.take(20)
    version = f"{major}.{minor}"
    blocks = []
    containers = 0
    refs = {}
    ending = "end"
    try:
        if major == 1:
            r.take(r.int32())
        while r.pos < len(r.data):
            length = r.itf8() if major == 1 else r.int32()
            ref_id, start = r.itf8(), r.itf8()
            r.itf8()  # span
            records = r.itf8()
            if major >= 3:
                r.ltf8()
                r.ltf8()
            elif major == 2:
                r.itf8()
                r.ltf8()
            r.itf8()  # blocks
            for _ in range(r.itf8()):
                r.itf8()
            if major >= 3:
                r.int32()
            containers += 1
            end = r.pos + length
            header = None
            while r.pos < end:
                method, ctype = r.byte(), r.byte()
                cid, comp, raw = r.itf8(), r.itf8(), r.itf8()
                data = r.take(raw if method == 0 else comp)
                if major >= 3:
                    r.int32()
                name = METHODS.get(method, str(method))
                if method == 4 and data:
                    name = "RANS1" if data[0] else "RANS0"
                blocks.append((name, TYPES.get(ctype, str(ctype)), cid))
                if headers is not None and ctype == 1 and method == 0:
                    header = data
            ending = "eof" if records == 0 and ref_id == -1 and start == 4542278 else "end"
            if ending == "end":
                refs[ref_id] = refs.get(ref_id, 0) + 1
                if header is not None:
                    headers.append(compression_header(header))
    except Truncated:
        ending = "truncated"
    return version, containers, blocks, ending, refs


def main(argv):
    mode = "blocks"
    if argv and argv[0] in ("--summary", "--methods", "--refs", "--series"):
        mode = argv.pop(0)[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    seen = set()
    for path in argv:
        headers = []
        version, containers, blocks, ending, refs = census(path, headers)
        if mode == "series":
            for n, entries in enumerate(headers):
                for e in entries:
                    print("\t".join([path, str(n)] + list(e)))
        elif mode == "refs":
            print(path + "\t" + " ".join(f"{r}:{n}" for r, n in sorted(refs.items())))
        elif mode == "summary":
            print(f"{path}\t{version}\t{containers}\t{len(blocks)}\t{ending}")
        elif mode == "methods":
            seen.update(b[0] for b in blocks)
        else:
            counts = {}
            for b in blocks:
                counts[b] = counts.get(b, 0) + 1
            for (m, t, i), n in sorted(counts.items(), key=lambda kv: (kv[0][1], kv[0][2], kv[0][0])):
                print(f"{path}\t{version}\t{m}\t{t}\t{i}\t{n}")
    if mode == "methods":
        for m in sorted(seen):
            print(m)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
