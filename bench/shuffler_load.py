#!/usr/bin/python3
"""Load test of the shuffler over loopback: many small records through one
sender and four receivers, then every record accounted for.

  shuffler_load.py SHUFFLER [RECORDS] [--limit SECONDS] [--messages]

FASTQ (the default): RECORDS small records (an even number: pairs of an
interleaved file) go through dice_fastq in small blocks. With --messages,
RECORDS framed messages of one short line each go through the "message"
input. Both queue into group 0, which four receivers share. Either way each output record is named by its
number: a bitmap finds the lost and the duplicated, and a sum of CRCs over
the record bytes (tags taken off) finds damaged ones. Every process runs
under the time limit, so a hang fails the run. Exit 0 when all is well.

The full-size run is 10^7 records (a few minutes); ctest runs a slice.
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ap = argparse.ArgumentParser()
ap.add_argument("shuffler")
ap.add_argument("records", type=int, nargs="?", default=10_000_000)
ap.add_argument("--limit", type=float, default=900)
ap.add_argument("--messages", action="store_true")
args = ap.parse_args()
N = args.records + (args.records % 2 if not args.messages else 0)
BASES = "ACGT"


def fastq_record(i):
    s = "".join(BASES[(i >> (2 * k)) & 3] for k in range(12))
    return "@r%d\n%s\n+\n%s\n" % (i, s, "I" * 12)


def message_line(i):
    return "m%d\n" % i


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_input(path):
    """Writes the input and returns the CRC sum of its records."""
    total = 0
    with open(path, "wb") as f:
        batch = []
        for i in range(N):
            text = (message_line(i) if args.messages else fastq_record(i)).encode()
            total += zlib.crc32(text)
            if args.messages:
                n = len(text)
                batch.append(struct.pack("<IHH", n, 0, 65535 - (n % 65535) % 65535))
            batch.append(text)
            if len(batch) >= 200000:
                f.write(b"".join(batch))
                batch.clear()
        f.write(b"".join(batch))
    return total


TAG = re.compile(rb" #\d+#$")


def account(path, seen, problems):
    """Marks the records of one output in `seen`; returns their CRC sum."""
    total = 0
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        return 0
    if not data.endswith(b"\n"):
        problems.append("%s does not end with a newline" % path)
    lines = data.split(b"\n")[:-1]
    step = 1 if args.messages else 4
    if len(lines) % step:
        problems.append("%s: %d lines, not whole records" % (path, len(lines)))
        return 0
    for k in range(0, len(lines), step):
        name = lines[k]
        if not args.messages:
            name = TAG.sub(b"", name)
            rec = name + b"\n" + b"\n".join(lines[k + 1:k + 4]) + b"\n"
        else:
            rec = name + b"\n"
        try:
            i = int(name[1:] if args.messages else name[2:])
        except ValueError:
            problems.append("%s: strange record %r" % (path, name[:40]))
            continue
        if not 0 <= i < N:
            problems.append("%s: record number %d out of range" % (path, i))
            continue
        if seen[i]:
            problems.append("record %d delivered twice" % i)
        seen[i] = 1
        total += zlib.crc32(rec)
    return total


def main():
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        inp = os.path.join(tmp, "in.msg" if args.messages else "in.fq")
        t = time.time()
        want = write_input(inp)
        print("input: %d records, %d bytes, written in %.1f s" %
              (N, os.path.getsize(inp), time.time() - t), flush=True)
        port = free_port()
        groups = [0, 0, 0, 0]  # both inputs queue into group 0
        fmt = ["-f", "message"] if args.messages else ["-f", "fastq", "-O", "blksize=2000"]
        t0 = time.time()
        sender = subprocess.Popen(
            [args.shuffler, "-l", "127.0.0.1:%d" % port, "-t", "3", "-G", "4"] + fmt,
            stdin=open(inp, "rb"), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        outs = [os.path.join(tmp, "out%d" % k) for k in range(len(groups))]
        recv = [subprocess.Popen([args.shuffler, "-c", "127.0.0.1:%d" % port, "-g", str(g),
                                  "-t", str(int(args.limit)), o],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
                for g, o in zip(groups, outs)]
        for name, p in [("sender", sender)] + [("receiver %d" % k, r) for k, r in enumerate(recv)]:
            try:
                _, err = p.communicate(timeout=max(1.0, args.limit - (time.time() - t0)))
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
                problems.append("%s did not finish within %g s" % (name, args.limit))
            err = err.decode(errors="replace")
            if p.returncode != 0:
                problems.append("%s exit %d: %s" % (name, p.returncode, err[-500:]))
            print("%s: %s" % (name, " | ".join(err.strip().split("\n"))), flush=True)
        took = time.time() - t0
        seen = bytearray(N)
        got = sum(account(o, seen, problems) for o in outs)
        lost = N - sum(seen)
        if lost:
            first = seen.index(0)
            problems.append("%d records lost (the first: %d)" % (lost, first))
        if got != want:
            problems.append("record checksums differ: %d != %d" % (got, want))
        print("shuffled %d records in %.1f s" % (N, took))
    for p in problems[:20]:
        print("FAIL:", p)
    if problems:
        sys.exit(1)
    print("ok: every record delivered once, checksums equal")


main()
