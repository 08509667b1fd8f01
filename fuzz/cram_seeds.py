#!/usr/bin/env python3
"""Cuts seeds for fuzz_cram_block out of a CRAM 3.0 file written by samtools:
the bare blocks of its first data container, the streams of the rANS
blocks of RANS_FILE.cram (default FILE.cram), and codec descriptors (id,
value kind, parameter length, parameters, then bytes for the blocks the
decoder reads).
    fuzz/cram_seeds.py FILE.cram OUTDIR [RANS_FILE.cram]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "scripts", "tools"))
from cram_census import Reader  # noqa: E402


def containers_of(path):
    r = Reader(open(path, "rb").read())
    r.take(26)
    containers = []
    while r.pos < len(r.data):
        length = r.int32()
        for _ in range(4):
            r.itf8()
        r.ltf8()
        r.ltf8()
        r.itf8()
        for _ in range(r.itf8()):
            r.itf8()
        r.int32()
        start = r.pos
        blocks = []
        while r.pos < start + length:
            b0 = r.pos
            method, _ = r.byte(), r.byte()
            r.itf8()
            comp, raw = r.itf8(), r.itf8()
            data = r.take(raw if method == 0 else comp)
            r.int32()
            blocks.append((method, r.data[b0:r.pos], data))
        containers.append(blocks)
    return containers


def main(path, out, rans_path=None):
    containers = containers_of(path)
    with open(os.path.join(out, "bare_blocks"), "wb") as f:
        for _, whole, _ in containers[1]:
            f.write(whole)
    n = 0
    for blocks in containers_of(rans_path or path):
        for method, _, data in blocks:
            if method == 4 and len(data) > 9 and n < 4:
                open(os.path.join(out, f"rans_{data[0]}_{n}"), "wb").write(data)
                n += 1
    seeds = {
        "huffman_int": bytes([3, 1, 8, 3, 5, 3, 9, 3, 1, 2, 2, 0xD5, 0x55]),
        "huffman_one": bytes([3, 3, 4, 1, 65, 1, 0, 0]),
        "beta_bytes": bytes([6, 3, 2, 3, 3, 0xAB, 0xCD, 0xEF]),
        "external_ints": bytes([1, 1, 1, 7, 0, 0, 0x05, 0x80, 0x80, 0xFF]),
        "stop_block": bytes([5, 5, 2, 9, 7, 0, 0, 0x41, 9, 0x42, 9]),
        "len_stop": bytes([4, 4, 6, 1, 1, 20, 1, 1, 21, 0, 0, 0, 3, 2, 1, 0x61, 0x62, 0x63]),
        "subexp_gamma": bytes([7, 1, 2, 0, 1, 0x5A, 0x5A, 0x5A]),
    }
    for name, data in seeds.items():
        open(os.path.join(out, name), "wb").write(data)


if __name__ == "__main__":
    main(*sys.argv[1:4])
