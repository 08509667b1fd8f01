#!/usr/bin/python3
"""End-to-end runs of the shuffler over loopback: the worked set-ups, the
role checks, and peers that misbehave. Every process runs under a time
limit, so a hang fails the test instead of stalling it.

Usage: shuffler_e2e_test.py SHUFFLER GROUP
  (GROUP: setups, roles, faults, streams, stops, slow, consumers)
"""
import collections
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]
LIMIT = 60  # seconds any one process may take
# The deadline a sender gives its receivers to attend. A sender runs until
# its deadline, so the set-ups run side by side rather than shortening it:
# on a busy machine starting four receivers can take seconds.
ATTEND = 10
# Attempts at a case whose set-up a busy machine can defeat (a receiver
# that starts after its sender's short deadline).
ATTEMPTS = 5
failures = []
skipped = []


def skip(what):
    """A case the machine cannot run now: said, never silently dropped."""
    skipped.append(what)
    print("SKIP:", what, flush=True)


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def attempted(what, case):
    """Runs case(), a case whose peers must come within a sender's short
    deadline, until they do. case() returns True when they came after it
    (the sender says "Unattended group": a busy machine), which tests
    nothing: its checks are dropped and it runs again. After ATTEMPTS such
    runs the case is skipped, saying so."""
    global failures
    kept = failures
    for _ in range(ATTEMPTS):
        failures = []
        late = case()
        got, failures = failures, kept
        if not late:
            failures.extend(got)
            return
        print("%s: a peer came after the sender's deadline; again" % what, flush=True)
    skip("%s: a peer came after the sender's deadline in %d attempts (a busy machine)" % (what, ATTEMPTS))


def fresh(paths):
    """Output paths with nothing at them: an attempt made again must not
    find the last one's outputs."""
    for path in paths:
        if os.path.lexists(path):
            os.unlink(path)
    return paths


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, stdin=subprocess.DEVNULL, **kw):
    return subprocess.Popen([BIN] + args, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kw)


def finish(p, limit=LIMIT):
    try:
        out, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        try:  # a child of the killed process may still hold its pipes
            out, err = p.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            out, err = b"", b""
        failures.append("timed out: %s" % p.args)
        print("FAIL: timed out", p.args, err.decode(errors="replace"), flush=True)
    return p.returncode, (out or b"").decode(errors="replace"), (err or b"").decode(errors="replace")


def header(length, group, check=None):
    if check is None:
        check = 65535 - (length % 65535 + group) % 65535
    return struct.pack("<IHH", length, group, check)


def fastq_pairs(n, seed):
    rnd = random.Random(seed)
    r1, r2 = [], []
    for i in range(n):
        L = rnd.randint(20, 150)
        s = "".join(rnd.choice("ACGT") for _ in range(L))
        r1.append("@p%d/1\n%s\n+\n%s\n" % (i, s, "I" * L))
        r2.append("@p%d/2\n%s\n+\n%s\n" % (i, s[::-1], "#" * L))
    return r1, r2


def records(text):
    lines = text.split("\n")
    assert lines[-1] == ""
    return ["\n".join(lines[i:i + 4]) + "\n" for i in range(0, len(lines) - 1, 4)]


TAG = re.compile(r" #(\d+)#$")


def fastq_run(tmp, r1, r2, groups, blksize):
    tmp = tempfile.mkdtemp(dir=tmp)
    a, b = os.path.join(tmp, "r1.fq"), os.path.join(tmp, "r2.fq")
    open(a, "w").write("".join(r1))
    open(b, "w").write("".join(r2))
    port = free_port()
    sender = start(["--listen", "127.0.0.1:%d" % port, "-t", str(ATTEND), "-G", "4",
                    "-O", "blksize=%d" % blksize, a, b])
    outs = [os.path.join(tmp, "out%d_%d.fq" % (i, g)) for i, g in enumerate(groups)]
    recv = [start(["--connect", "127.0.0.1:%d" % port, "-g", str(g), "-f", "fastq", o])
            for g, o in zip(groups, outs)]
    rc, _, err = finish(sender)
    check(rc == 0, "fastq sender exit %d: %s" % (rc, err))
    for p in recv:
        rc, _, err = finish(p)
        check(rc == 0, "fastq receiver exit %d: %s" % (rc, err))
    return [open(o).read() for o in outs]


def check_fastq_outputs(texts, r1, r2):
    got = collections.Counter()
    for text in texts:
        recs = records(text)
        check(len(recs) % 2 == 0, "odd number of records in an output")
        for i in range(0, len(recs), 2):
            n1 = recs[i].split("\n")[0]
            n2 = recs[i + 1].split("\n")[0]
            m = TAG.search(n1)
            if m:
                idx = int(n1[2:].split("/")[0])
                check(int(m.group(1)) == 2 * idx, "tag %s on pair %d" % (m.group(1), idx))
                check(TAG.search(n2) and TAG.search(n2).group(1) == m.group(1), "mate tag " + n2)
            check(TAG.sub("", n1)[:-2] == TAG.sub("", n2)[:-2], "mates apart: %s %s" % (n1, n2))
            for r in (recs[i], recs[i + 1]):
                lines = r.split("\n")
                lines[0] = TAG.sub("", lines[0])
                got["\n".join(lines)] += 1
        if recs:
            check(TAG.search(recs[0].split("\n")[0]), "output does not start with a tagged block")
    check(got == collections.Counter(r1 + r2), "records lost or duplicated")


def sam_input(n, seed):
    rnd = random.Random(seed)
    head = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:3000000\n@SQ\tSN:chr2\tLN:2000000\n" \
           "@SQ\tSN:chr3\tLN:1000000\n"
    lines = []
    for i in range(n):
        rname = rnd.choice(["chr1", "chr1", "chr2", "chr3", "*"])
        pos = 0 if rname == "*" else rnd.choice([1, 1000000, 1000001, rnd.randint(1, 2999999)])
        lines.append("q%d\t0\t%s\t%d\t60\t4M\t*\t0\t0\tACGT\tIIII\n" % (i, rname, pos))
    return head, lines


def sam_group(line):
    # s1 = chr1:1-1000000, s2 = chr1, s3 = chr2; the first region wins.
    f = line.split("\t")
    pos = int(f[3])
    if f[2] == "chr1" and 1 <= pos <= 1000000:
        return 1
    if f[2] == "chr1" and pos >= 1:
        return 2
    if f[2] == "chr2" and pos >= 1:
        return 3
    return 0


def sam_run(tmp, path):
    tmp = tempfile.mkdtemp(dir=tmp)
    port = free_port()
    sender = start(["--listen", "127.0.0.1:%d" % port, "-t", str(ATTEND), "-G", "4", "-O",
                    "s1=chr1:1-1000000", "-O", "s2=chr1", "-O", "s3=chr2", path])
    outs = [os.path.join(tmp, "sam%d.sam" % g) for g in range(4)]
    recv = [start(["--connect", "127.0.0.1:%d" % port, "-g", str(g), "-f", "sam", o])
            for g, o in enumerate(outs)]
    rc, _, err = finish(sender)
    check(rc == 0, "sam sender exit %d: %s" % (rc, err))
    for p in recv:
        rc, _, err = finish(p)
        check(rc == 0, "sam receiver exit %d: %s" % (rc, err))
    return [open(o).read() for o in outs]


def side_by_side(*bodies):
    """Runs the bodies in threads at once and waits for all of them."""
    import threading

    def guarded(body):
        try:
            body()
        except Exception as e:  # a crash of a body fails the test
            check(False, "%s: %r" % (body, e))

    threads = [threading.Thread(target=guarded, args=(b,)) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def setups():
    with tempfile.TemporaryDirectory() as tmp:
        r1, r2 = fastq_pairs(3000, 1)
        head, lines = sam_input(5000, 2)
        path = os.path.join(tmp, "in.sam")
        open(path, "w").write(head + "".join(lines))

        def four_workers():
            # Paired FASTQ for the four workers of groups 0-3.
            texts = fastq_run(tmp, r1, r2, [0, 1, 2, 3], 20000)
            check_fastq_outputs(texts, r1, r2)
            check(len(records(texts[0])) > 0, "group 0 got nothing")

        def two_of_one_group():
            # Two receivers of one group share its blocks.
            check_fastq_outputs(fastq_run(tmp, r1, r2, [0, 0], 5000), r1, r2)

        def one_receiver():
            # One receiver: the same blocks run after run.
            one = fastq_run(tmp, r1, r2, [0], 5000)
            check(one == fastq_run(tmp, r1, r2, [0], 5000), "fastq output differs between runs")

        def sam_shards():
            outs = sam_run(tmp, path)
            for g in range(4):
                want = head + "".join(l for l in lines if sam_group(l) == g)
                check(outs[g] == want, "sam group %d differs from the filter" % g)
            check(outs == sam_run(tmp, path), "sam output differs between runs")

        side_by_side(four_workers, two_of_one_group, one_receiver, sam_shards)


def refused(args, text, stdin=subprocess.DEVNULL):
    t = time.time()
    rc, out, err = finish(start(args, stdin=stdin))
    check(rc == 1, "%s: exit %d, want 1" % (args, rc))
    check(text in err, "%s: %r not in %r" % (args, text, err))
    check("real " not in err, "%s: reached the loop" % args)
    check(time.time() - t < 10, "%s: slow refusal" % args)


def roles():
    L = ["-l", "127.0.0.1:%d" % free_port(), "-t", "5"]
    refused(L + ["a.fq", "b.fq", "c.fq"], "Too many input files\n")
    refused(L + ["-f", "sam"], "Missing shard options\n")
    # Shard ids and block sizes are decimal numbers in their range: no sign,
    # no hexadecimal, no leading zero that would make a second key for one
    # shard.
    for key, groups in (("s0", "1023"), ("s5", "3"), ("s1x", "3"), ("s01", "1023"), ("s-1", "1023"),
                        ("s+1", "1023"), ("s0x1", "1023"), ("s1024", "1023"), ("s4", "3")):
        more = ["-G", "4"] if groups == "3" else []
        refused(L + ["-f", "sam"] + more + ["-O", key + "=chr1"],
                "Invalid shard id %s (sK: K from 1 to %s, decimal)\n" % (key[1:], groups))
    for size in ("-1", "0", "0x10", "1e3", " 5", "5 ", "", "1.5", "99999999999999999999"):
        refused(L + ["-O", "blksize=" + size, "a.fq", "b.fq"],
                "Invalid blksize %s (a whole number of bases, 1 or more)\n" % size)
    refused(L + ["-f", "sam", "-O", "s1=chr1:0-5"],
            "Failed to parse interval string chr1:0-5\nInvalid shard chr1:0-5\n")
    refused(L + ["-f", "bam"], "Unknown input format bam\n")
    refused(L + ["-g", "0", "-f", "bam"], "Unknown output format bam\n")
    refused(["-c", "127.0.0.1", "-g", "0"], "127.0.0.1: no port in the address")
    # An IPv6 address goes in brackets; without them its colons cannot be
    # told from the port's.
    for address, want in (("::1:9000", "an IPv6 address goes in brackets ([ADDRESS]:PORT)"),
                          ("[::1:9000", "no ']' after the IPv6 address"),
                          ("[::1]", "no port in the address"),
                          ("[::1]:0", "port 0 out of range (1 to 65535)")):
        refused(["-c", address, "-g", "0"], "%s: %s" % (address, want))
    # Ports are 16 bits: none is taken modulo 65536.
    for port in ("99999", "65536", "0"):
        refused(["-c", "127.0.0.1:" + port, "-g", "0"],
                "127.0.0.1:%s: port %s out of range (1 to 65535)\n" % (port, port))
    refused(["-l", "127.0.0.1:70000"], "port 70000 out of range")
    # An empty region list would route nothing to its shard.
    refused(L + ["-f", "sam", "-O", "s1=chr2", "-O", "s2="], "Invalid shard s2= (no region)\n")
    # sort_sam holds a message for every group at once, one chunk each: more
    # groups than the pool's chunks could never be sent.
    refused(L + ["-f", "sam", "-O", "s64=chr1"],
            "Too many shards for the pool: groups 0 to 64 need a 4 MiB chunk each, the pool "
            "holds 64 (raise -S to at least 512M)\n")
    for more in (["-O", "s63=chr1"], ["-O", "s64=chr1", "-S", "512M"]):
        # Accepted: the run starts, and its groups are unattended at once.
        rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "0", "-f", "sam"] +
                                  more))
        check(rc == 255 and "Unattended group 0\n" in err and "Too many" not in err,
              "%s: %d %s" % (more, rc, err[:300]))

    with tempfile.TemporaryDirectory() as tmp:
        # SAM and FASTQ from standard input name it in their faults, as
        # framed messages do: closed, or a directory.
        for fmt, more, role in (("sam", ["-O", "s1=chr1"], "sort_sam"), ("fastq", [], "dice_fastq")):
            for what, kw, want in (("closed", {"preexec_fn": lambda: os.close(0)}, "Bad file descriptor"),
                                   ("a directory", {"stdin": os.open(tmp, os.O_RDONLY)}, "Is a directory")):
                rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "1", "-f", fmt] + more,
                                          **kw))
                if "stdin" in kw:
                    os.close(kw["stdin"])
                check(rc == 255 and "%s: stdin: %s\n" % (role, want) in err,
                      "%s from %s standard input: %d %s" % (fmt, what, rc, err))

        # A sender and a receiver on an IPv6 address, where the machine has one.
        try:
            with socket.socket(socket.AF_INET6) as s6:
                s6.bind(("::1", 0))
                port6 = s6.getsockname()[1]
        except OSError:
            port6 = None
        if port6:
            out = os.path.join(tmp, "v6.txt")
            sender = start(["-l", "[::1]:%d" % port6, "-t", "5"], stdin=subprocess.PIPE)
            recv = start(["-c", "[::1]:%d" % port6, "-g", "0", "-t", "10", out])
            sender.stdin.write(header(6, 0) + b"hello\n")
            sender.stdin.close()
            sender.stdin = None
            rc, _, err = finish(sender)
            check(rc == 0, "IPv6: sender exit %d %s" % (rc, err))
            rc, _, err = finish(recv)
            check(rc == 0 and open(out).read() == "hello\n", "IPv6: receiver exit %d %s" % (rc, err))

        # A connector started before its listener retries once a second.
        port = free_port()
        out = os.path.join(tmp, "late.txt")
        recv = start(["-c", "127.0.0.1:%d" % port, "-g", "0", "-t", "10", out])
        time.sleep(1.5)
        msgs = header(6, 0) + b"hello\n"
        sender = start(["-l", "127.0.0.1:%d" % port, "-t", "5"], stdin=subprocess.PIPE)
        sender.stdin.write(msgs)
        sender.stdin.close()
        sender.stdin = None
        rc, _, err = finish(sender)
        check(rc == 0, "late listener: sender exit %d %s" % (rc, err))
        rc, _, err = finish(recv)
        check(rc == 0, "late listener: receiver exit %d %s" % (rc, err))
        check(open(out).read() == "hello\n", "late listener: output")

        # A connector without a listener fails at its deadline.
        port = free_port()
        t = time.time()
        rc, _, err = finish(start(["-c", "127.0.0.1:%d" % port, "-g", "0", "-t", "1"]))
        check(rc == 255, "no listener: exit %d" % rc)
        check("127.0.0.1:%d: Connection refused\n" % port in err, "no listener: " + err)
        check(re.search(r"real [0-9.e-]+ user [0-9.e-]+ sys [0-9.e-]+\n", err), "no report")
        check(time.time() - t < 5, "no listener: slow")

        # Data for a group nobody claims fails at the deadline, after which
        # the timing report is still printed.
        rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "1"],
                                  stdin=open(write(tmp, "g5", header(2, 5) + b"x\n"))))
        check(rc == 255, "unattended: exit %d" % rc)
        check(re.match(r"Unattended group 5\nreal .*\nchildren user", err), "unattended: " + err)
        # A timeout of 0: the deadline has passed when the loop starts, while
        # the listener is still resolving its address and the input is being
        # read. The group becomes unattended and the run fails cleanly.
        r1, _ = fastq_pairs(2000, 5)
        fq = write(tmp, "t0.fq", "".join(r1).encode())
        for _ in range(3):
            rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "0", "-f", "fastq"],
                                      stdin=open(fq)))
            check(rc == 255 and "Unattended group 0" in err, "timeout 0: %d %s" % (rc, err))
        # A message naming a group beyond the table.
        rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "1",
                                   write(tmp, "g2000", header(0, 2000))]))
        check(rc == 255 and "Group id exceeds maximum" in err, "group 2000: %d %s" % (rc, err))
        # A header whose valid check announces more than the pool holds.
        t = time.time()
        rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "1",
                                   write(tmp, "huge", header(0xFFFFFFF0, 0) + b"x" * 10)]))
        check(rc == 255 and "message too large" in err, "huge message: %d %s" % (rc, err))
        # A message cut short by the end of a "message" input.
        rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "1",
                                   write(tmp, "cut", header(10, 0) + b"12345")]))
        check(rc == 255 and "End of file inside a message" in err, "cut message: %d %s" % (rc, err))
        # The receiver's output command cannot create its file.
        port = free_port()
        sender = start(["-l", "127.0.0.1:%d" % port, "-t", "1"])
        rc, _, err = finish(start(["-c", "127.0.0.1:%d" % port, "-g", "0", "/nonexistent/x"]))
        check(rc == 255 and "/nonexistent/x: No such file or directory" in err,
              "output to /nonexistent: %d %s" % (rc, err))
        finish(sender)
        # Unequal paired FASTQ.
        r1, r2 = fastq_pairs(10, 3)
        a, b = write(tmp, "u1.fq", "".join(r1).encode()), write(tmp, "u2.fq", "".join(r2[:9]).encode())
        rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "1", "-G", "1",
                                   a, b]))
        check(rc == 255 and "dice_fastq: paired FASTQ inputs of unequal length" in err,
              "unequal pairs: %d %s" % (rc, err))
        # A single .sam FILE is read, not standard input.
        port = free_port()
        path = write(tmp, "one.sam", b"@HD\tVN:1.6\nq\t0\tchr1\t5\t60\t*\t*\t0\t0\tA\tI\n")
        sender = start(["-l", "127.0.0.1:%d" % port, "-t", str(ATTEND), "-O", "s1=chr1", path])
        outs = [os.path.join(tmp, "one%d.sam" % g) for g in range(2)]
        recv = [start(["-c", "127.0.0.1:%d" % port, "-g", str(g), o]) for g, o in enumerate(outs)]
        finish(sender)
        for p in recv:
            finish(p)
        check(open(outs[1]).read() == "@HD\tVN:1.6\nq\t0\tchr1\t5\t60\t*\t*\t0\t0\tA\tI\n",
              "named sam file")

        # An input cut inside its last record fails naming the file, rather
        # than handing the worker a record that readers refuse.
        r1, _ = fastq_pairs(10, 6)
        text = "".join(r1)
        sam = "@HD\tVN:1.6\nq\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
        for name, data, more, want in (
                ("cut.fq", text[:-10], [], "dice_fastq: %s: FASTQ record cut short by the end "
                 "of input: @p9/1"),
                ("cut.sam", sam[:-3], ["-O", "s1=chr1"], "sort_sam: %s: line 2: SAM record cut "
                 "short by the end of input (QUAL not as long as SEQ): q\t0\tchr1")):
            path = write(tmp, name, data.encode())
            rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "1", path] + more))
            check(rc == 255 and want % path in err, "%s: %d %s" % (name, rc, err))

        # A SAM line a reader refuses, anywhere in the input, fails the
        # sender naming the input and the line; so does a header cut inside
        # its last line, which looks whole (LN:30 of LN:3000000).
        head = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:3000000\n@SQ\tSN:chr2\tLN:3000000\n"
        good = "q\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\tNM:i:0\tXS:i:0\tRG:Z:g1\n"
        for name, data, want in (
                ("tags.sam", head + good * 3 + good[:good.index("RG:") + 3],
                 "line 7: SAM record cut short by the end of input (optional field RG: is not "
                 "TAG:TYPE:VALUE)"),
                ("nm.sam", head + good + good.replace("NM:i:0", "NM:i") + good,
                 "line 5: malformed SAM record (optional field NM:i is not TAG:TYPE:VALUE)"),
                ("nul.sam", head + good + good.replace("ACGT", "AC\0T") + good,
                 "line 5: malformed SAM record (byte 0x00 in SEQ)"),
                ("pos.sam", head + good + good.replace("\t5\t", "\t99999999999999999999\t") + good,
                 "line 5: malformed SAM record (POS 99999999999999999999 out of range 0 to "
                 "2147483647)"),
                ("head.sam", head[:-6], "line 3: SAM header line cut short by the end of input: "
                 "@SQ\tSN:chr2\tLN:30\n")):
            path = write(tmp, name, data.encode())
            rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-t", "1", "-O",
                                       "s1=chr1", path]))
            check(rc == 255 and "sort_sam: %s: %s" % (path, want) in err,
                  "%s: %d %s" % (name, rc, err))


def write(tmp, name, data):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def fake_sender(frames, close_early=False):
    """Listens once on loopback; after the peer's handshake sends `frames`
    and closes. Returns (port, thread)."""
    import threading
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(LIMIT)

    def serve():
        try:
            c, _ = srv.accept()
            c.recv(8)
            c.sendall(frames)
            time.sleep(0.2)
            c.close()
        except OSError:
            pass
        srv.close()

    t = threading.Thread(target=serve)
    t.start()
    return srv.getsockname()[1], t


def receiver_against(frames):
    port, t = fake_sender(frames)
    t0 = time.time()
    rc, out, err = finish(start(["-c", "127.0.0.1:%d" % port, "-g", "0", "-t", "5"]))
    t.join()
    return rc, out, err, time.time() - t0


def faults():
    # (c) a frame cut short, (d) a huge valid header, (e) a bad check, and a
    # sender that closes without its end-of-stream mark.
    rc, out, err, _ = receiver_against(header(1000, 0) + b"0123456789")
    check(rc == 255 and "End of file inside a message: 10 of 1000 payload bytes" in err,
          "cut frame: %d %s" % (rc, err))
    rc, out, err, took = receiver_against(header(0xFFFFFFF0, 0) + b"x" * 10)
    check(rc == 255 and "message too large" in err and took < 5, "huge frame: %d %s" % (rc, err))
    rc, out, err, _ = receiver_against(header(10, 0, 1) + b"0123456789")
    check(rc == 255 and "Bad message header" in err, "bad check: %d %s" % (rc, err))
    rc, out, err, _ = receiver_against(header(3, 0) + b"ab\n")
    check(rc == 255 and out == "ab\n" and "connection closed before the end of the stream" in err,
          "no end mark: %d %r %s" % (rc, out, err))
    rc, out, err, _ = receiver_against(header(3, 0) + b"ab\n" + bytes(8))
    check(rc == 0 and out == "ab\n", "end mark: %d %r %s" % (rc, out, err))

    with tempfile.TemporaryDirectory() as tmp:
        r1, r2 = fastq_pairs(20000, 4)
        a = write(tmp, "k1.fq", "".join(r1).encode())
        b = write(tmp, "k2.fq", "".join(r2).encode())
        # (b) the sender killed mid-run: the receiver fails, it does not look
        # finished.
        port = free_port()
        sender = start(["-l", "127.0.0.1:%d" % port, "-t", "20", "-O", "blksize=1000", a, b])
        time.sleep(0.3)
        recv = start(["-c", "127.0.0.1:%d" % port, "-g", "0", "-t", "20"])
        recv.stdout.read(100)  # data is flowing
        sender.send_signal(signal.SIGKILL)
        finish(sender)
        rc, out, err = finish(recv)
        # The receiver's frames to the sender (it is alive) may wait unread
        # when the sender dies: its kernel then resets the connection.
        check(rc == 255 and ("connection closed before the end of the stream" in err or
                             "End of file inside a message" in err or
                             re.search(r"127\.0\.0\.1:\d+: Connection reset by peer\n", err)),
              "killed sender: %d %s" % (rc, err[-300:]))

        # (f) a silent peer and (g) a stray HTTP request to a listening
        # sender: dropped and logged by the deadline. The real receivers
        # idle far longer than their own -t while the sender waits for its
        # deadline: its keepalives hold them.
        def stray_peers():
            port = free_port()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", "9", "-O", "blksize=1000", a, b])
            silent = connect_when_listening(port)
            stray = socket.create_connection(("127.0.0.1", port))
            stray.sendall(b"GET / HTTP/1.0\r\n\r\n")
            outs = fresh([os.path.join(tmp, "kept%d.fq" % i) for i in range(2)])
            recv = [start(["-c", "127.0.0.1:%d" % port, "-g", "0", "-t", "4", o]) for o in outs]
            rc, _, err = finish(sender)
            if "Unattended group" in err:
                for p in recv:
                    finish(p)
                silent.close()
                stray.close()
                return True
            check(rc == 0, "stray peers: sender exit %d %s" % (rc, err))
            check("Bad handshake message; connection dropped" in err, "stray not logged: " + err)
            check(re.search(r"no handshake within \d+ seconds; connection dropped", err),
                  "silent not logged: " + err)
            for p in recv:
                rc, _, err = finish(p)
                check(rc == 0, "stray peers: receiver exit %d %s" % (rc, err))
            check(collections.Counter(TAG.sub("", l) for o in outs for l in open(o).read().split("\n")
                                      if l) ==
                  collections.Counter(l for l in ("".join(r1) + "".join(r2)).split("\n") if l),
                  "stray peers: data lost")
            silent.close()
            stray.close()

        attempted("stray peers", stray_peers)

        # (i) a receiver that goes away mid-stream: the sender reports it and
        # exits 255, not killed by SIGPIPE.
        def receiver_gone():
            port = free_port()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", "3", "-O", "blksize=1000", a, b])
            peer = connect_when_listening(port)
            peer.sendall(header(0, 0))
            peer.recv(1000)
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            peer.close()
            rc, _, err = finish(sender)
            if "Unattended group" in err:
                return True
            check(rc == 255, "receiver gone: sender exit %d %s" % (rc, err))
            check(re.search(r"127\.0\.0\.1:\d+: group 0: (Connection reset by peer|Broken pipe)",
                            err), "receiver gone: " + err)

        attempted("receiver gone", receiver_gone)

        # (j) a receiver that stops reading once its output has data: a
        # write that makes no progress for the sender's -t fails that group
        # (exit 255 naming it) and the sender ends; the other groups are
        # served whole. The input comes through a FIFO, so the stalled
        # group's bulk is sent only once its receiver is stopped.
        def stalled_receiver():
            fifo = os.path.join(tmp, "input.fifo")
            if os.path.exists(fifo):
                os.unlink(fifo)
            os.mkfifo(fifo)
            port = free_port()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", "8", "-G", "3", "-f", "message", fifo])
            outs = fresh([os.path.join(tmp, "stall%d.txt" % g) for g in range(3)])
            lines = {g: [b"group %d line %d\n" % (g, i) for i in range(200)] for g in (0, 2)}
            recv = [start(["-c", "127.0.0.1:%d" % port, "-g", str(g), "-t", "60", o])
                    for g, o in enumerate(outs)]
            try:
                with open(fifo, "wb") as w:
                    w.write(header(6, 1) + b"first\n")
                    w.flush()
                    for _ in range(LIMIT * 10):
                        if os.path.exists(outs[1]) and os.path.getsize(outs[1]) > 0:
                            break
                        time.sleep(0.1)
                    recv[1].send_signal(signal.SIGSTOP)
                    bulk = b"x" * 1048575 + b"\n"
                    for _ in range(64):
                        w.write(header(len(bulk), 1) + bulk)
                    for g in (0, 2):
                        w.write(b"".join(header(len(l), g) + l for l in lines[g]))
            except BrokenPipeError:
                pass  # the sender ended first: it says why
            rc, _, err = finish(sender)
            if "Unattended group" in err:
                for p in recv:
                    p.kill()
                    finish(p)
                return True
            m = re.search(r"127\.0\.0\.1:\d+: group 1: the receiver took no data for (\d+) seconds "
                          r"\(it stopped reading\); the group fails", err)
            check(rc == 255 and m and int(m.group(1)) >= 8, "stalled receiver: sender exit %d %s" % (rc, err))
            for g in (0, 2):
                rc, _, err = finish(recv[g])
                check(rc == 0 and open(outs[g], "rb").read() == b"".join(lines[g]),
                      "stalled receiver: group %d exit %d %s" % (g, rc, err))
            recv[1].kill()
            finish(recv[1])

        attempted("stalled receiver", stalled_receiver)

        # (h) the output command dies: reported, exit 255.
        def dead_output():
            port = free_port()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", "2", "-O", "blksize=1000", a, b])
            r, w = os.pipe()
            os.close(r)  # standard output with no reader
            recv = subprocess.Popen([BIN, "-c", "127.0.0.1:%d" % port, "-g", "0", "-t", "5"],
                                    stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE)
            os.close(w)
            try:
                _, err = recv.communicate(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                recv.kill()
                _, err = recv.communicate()
            _, _, sender_err = finish(sender)
            if "Unattended group" in sender_err:
                return True
            check(recv.returncode == 255 and b"Broken pipe" in err,
                  "dead output: %d %s" % (recv.returncode, err.decode(errors="replace")))

        attempted("dead output", dead_output)


def connect_when_listening(port):
    """A connection to `port` once something listens there (retried while
    refused): waits for the event rather than guessing a start-up time."""
    for _ in range(LIMIT * 10):
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on %d" % port)


def message_file(tmp, name, lines):
    """A "message" input: one framed message of group 0 per line."""
    return write(tmp, name, b"".join(header(len(l), 0) + l for l in lines))


def streams():
    """Healthy runs that used to fail, and workers whose end must not pass
    for success."""
    with tempfile.TemporaryDirectory() as tmp:
        # A SAM input whose later contigs come after a pause longer than the
        # receivers' -t: the sender keeps its idle connections alive.
        head, lines = sam_input(400, 7)
        lines.sort(key=lambda l: (l.split("\t")[2], int(l.split("\t")[3])))
        first = [l for l in lines if l.split("\t")[2] in ("*", "chr1")]
        later = [l for l in lines if l not in first]
        p1 = write(tmp, "p1.sam", (head + "".join(first)).encode())
        p2 = write(tmp, "p2.sam", "".join(later).encode())
        def slow_stream():
            port = free_port()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", "4", "-G", "3", "-O", "s1=chr1",
                            "-O", "s2=chr2", "-f", "sam", "cat %s; sleep 7; cat %s|" % (p1, p2)])
            outs = fresh([os.path.join(tmp, "slow%d.sam" % g) for g in range(3)])
            recv = [start(["-c", "127.0.0.1:%d" % port, "-g", str(g), "-t", "4", o])
                    for g, o in enumerate(outs)]
            rc, _, err = finish(sender)
            if "Unattended group" in err:
                for p in recv:
                    finish(p)
                return True
            check(rc == 0, "slow stream: sender exit %d %s" % (rc, err))
            for g, p in enumerate(recv):
                rc, _, err = finish(p)
                check(rc == 0, "slow stream: receiver %d exit %d %s" % (g, rc, err))
                shard = {"chr1": 1, "chr2": 2}
                want = head + "".join(l for l in lines if shard.get(l.split("\t")[2], 0) == g)
                check(open(outs[g]).read() == want, "slow stream: group %d output" % g)

        attempted("slow stream", slow_stream)

        # Peers of a listening receiver that are no sender (a port probe, an
        # HTTP request, silence) are dropped and logged; the sender that
        # comes after them is served.
        data = [b"line %d\n" % i for i in range(50)]
        msgs = message_file(tmp, "m.msg", data)

        def listening_receiver():
            port = free_port()
            out = fresh([os.path.join(tmp, "listening.txt")])[0]
            recv = start(["-l", "127.0.0.1:%d" % port, "-g", "0", "-t", "6", out])
            connect_when_listening(port).close()  # the probe
            stray = socket.create_connection(("127.0.0.1", port))
            stray.sendall(b"GET / HTTP/1.0\r\n\r\n")
            silent = socket.create_connection(("127.0.0.1", port))
            sender = start(["-c", "127.0.0.1:%d" % port, "-t", "2", msgs])
            rc, _, err = finish(recv)
            sender_rc, _, sender_err = finish(sender)
            stray.close()
            silent.close()
            if "Unattended group" in err + sender_err:
                return True
            check(rc == 0, "listening receiver: exit %d %s" % (rc, err))
            check(err.count("connection dropped") == 3, "listening receiver: " + err)
            check("Bad message header; connection dropped" in err, "stray request: " + err)
            check(re.search(r"no greeting of a sender within \d+ seconds; connection dropped", err),
                  "silent peer: " + err)
            check(open(out, "rb").read() == b"".join(data), "listening receiver: output")
            check(sender_rc == 0, "listening receiver: sender exit %d %s" % (sender_rc, sender_err))

        attempted("listening receiver", listening_receiver)

        # A worker that ends without closing its output cleanly (killed
        # after its data arrived; an output that cannot be written) fails
        # the sender, naming the group.
        def worker_end(case):
            port = free_port()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", "5", msgs])
            out = fresh([os.path.join(tmp, "killed.txt")])[0] if case == "killed" else case
            recv = start(["-c", "127.0.0.1:%d" % port, "-g", "0", out])
            if case == "killed":
                for _ in range(LIMIT * 10):  # until its data is written
                    if os.path.exists(out) and open(out, "rb").read() == b"".join(data):
                        break
                    if recv.poll() is not None:  # not served: the sender tells why
                        break
                    time.sleep(0.1)
                recv.kill()
            rc, _, err = finish(sender)
            if "Unattended group" in err:
                finish(recv)
                return True
            # A killed worker's socket may also fail a keepalive first.
            check(rc == 255 and re.search(r"127\.0\.0\.1:\d+: group 0: (the receiver closed "
                                          r"without acknowledging the end of the stream|"
                                          r"Broken pipe|Connection reset by peer)", err),
                  "%s worker: sender exit %d %s" % (case, rc, err))
            rc, _, err = finish(recv)
            check(rc != 0, "%s worker: receiver exit %d" % (case, rc))

        for case in ("killed", "/dev/full"):
            attempted("%s worker" % case, lambda: worker_end(case))

        check(os.path.exists("/dev/full"), "/dev/full is gone")

        # A receiver's standard output that cannot be written (full, or
        # closed) is named as such; a port with leading zeros is the port.
        def stdout_case(case, stdout, want):
            port = free_port()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", str(ATTEND), msgs])
            args = [BIN, "-c", "127.0.0.1:%s%d" % ("000" if case == "zeros" else "", port), "-g", "0"]
            if stdout is None:  # the receiver's standard output closed
                args = ["/bin/sh", "-c", 'exec "$0" "$@" >&-'] + args
            sink = open(stdout or os.devnull, "wb")
            p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.PIPE)
            sink.close()
            rc, _, err = finish(p)
            if want:
                check(rc == 255 and want in err and "pipe command ''" not in err,
                      "stdout %s: exit %d %s" % (case, rc, err))
            else:
                check(rc == 0 and open(stdout, "rb").read() == b"".join(data),
                      "port with leading zeros: exit %d %s" % (rc, err))
            finish(sender)

        side_by_side(lambda: stdout_case("full", "/dev/full", "stdout: No space left on device\n"),
                     lambda: stdout_case("closed", None, "stdout: Bad file descriptor\n"),
                     lambda: stdout_case("zeros", os.path.join(tmp, "zeros.txt"), None))

        # A FIFO output: opened without blocking once a reader comes; with
        # no reader the receiver fails at its deadline instead of hanging.
        fifo = os.path.join(tmp, "out.fifo")
        os.mkfifo(fifo)
        rc, _, err = finish(start(["-l", "127.0.0.1:%d" % free_port(), "-g", "0", "-t", "2",
                                   fifo]))
        check(rc == 255 and fifo + ": no reader opened the FIFO before the run deadline" in err,
              "fifo without reader: %d %s" % (rc, err))
        def fifo_output():
            port = free_port()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", "4", msgs])
            recv = start(["-c", "127.0.0.1:%d" % port, "-g", "0", "-t", "20", fifo])
            time.sleep(1)
            with open(fifo, "rb") as f:
                got = f.read()
            rc, _, err = finish(sender)
            if "Unattended group" in err:
                finish(recv)
                return True
            check(got == b"".join(data), "fifo output: %r" % got[:100])
            check(rc == 0, "fifo output: sender exit %d %s" % (rc, err))
            rc, _, err = finish(recv)
            check(rc == 0, "fifo output: exit %d %s" % (rc, err))

        attempted("fifo output", fifo_output)


def stopping_receiver(port, point, ready):
    """A receiver of group 0 that stops at `point` of the stream: it keeps
    its connection open but reads and sends nothing more, as a receiver
    stopped by SIGSTOP does (its kernel still acknowledges what arrives).
    Exact points, where a real receiver's stop could only be timed:
      greeting      after the sender's greeting, no message read
      message       after the first message with a payload
      last message  after every message, the end mark left unread
      end mark      after the end mark, without acknowledging it
      keepalive     after the end mark and one keepalive of its own
    Sets `ready` once stopped; returns the socket."""
    c = connect_when_listening(port)
    c.sendall(header(0, 0))

    def frame():
        h = b""
        while len(h) < 8:
            got = c.recv(8 - len(h))
            if not got:
                raise RuntimeError("the sender closed early")
            h += got
        n = struct.unpack("<I", h[:4])[0]
        body = b""
        while len(body) < n:
            body += c.recv(n - len(body))
        return h, body

    frame()  # the greeting
    if point == "message":
        while not frame()[1]:
            pass
    elif point == "last message":
        # Everything before the end mark: peeked at, left unread.
        while True:
            while len(c.recv(8, socket.MSG_PEEK)) < 8:
                time.sleep(0.01)
            if c.recv(8, socket.MSG_PEEK) == bytes(8):
                break
            frame()
    elif point in ("end mark", "keepalive"):
        while frame()[0] != bytes(8):
            pass
        if point == "keepalive":
            c.sendall(header(0, 0))
    ready.append(time.time())
    return c


def stops():
    """A receiver stopped anywhere in the stream fails its group: the
    sender ends with 255 within its -t of the later of its deadline and the
    stop, whatever the data already in the kernel's buffers. The input is
    small enough to sit there whole, so that no write of the sender's shows
    the stop."""
    import threading
    T = 4
    r1, r2 = fastq_pairs(2000, 9)
    with tempfile.TemporaryDirectory() as tmp:
        a = write(tmp, "s1.fq", "".join(r1).encode())
        b = write(tmp, "s2.fq", "".join(r2).encode())
        total_lines = 4 * (len(r1) + len(r2))
        stalled = re.compile(r"127\.0\.0\.1:\d+: group 0: the receiver took no data for (\d+) seconds "
                             r"\(it stopped reading\); the group fails")
        silent = re.compile(r"127\.0\.0\.1:\d+: group 0: the receiver sent nothing for (\d+) seconds "
                            r"before acknowledging the end of the stream \(it stopped\); the group fails")
        results = {}

        def run(point):
            # A receiver that comes after the sender's deadline (a busy
            # machine) finds its group unattended: right, but it tests
            # nothing here, so the attempt is made again.
            for _ in range(ATTEMPTS):
                results[point] = attempt(point)
                if "Unattended group 0" not in results[point][1]:
                    return
                print("%s: the receiver came after the sender's deadline; again" % point, flush=True)
            results[point] = None

        def attempt(point):
            port = free_port()
            t0 = time.time()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", str(T), "-O", "blksize=20000", a, b])
            ready, peer, real, real_said = [], None, None, ""
            try:
                if point.startswith("SIGSTOP"):
                    # A real receiver, stopped once its output holds half the
                    # records or all of them.
                    out = os.path.join(tmp, point.replace(" ", "_") + ".fq")
                    real = start(["-c", "127.0.0.1:%d" % port, "-g", "0", "-t", "60", out])
                    want = total_lines // 2 if point.endswith("half") else total_lines
                    for _ in range(LIMIT * 100):
                        if os.path.exists(out) and open(out, "rb").read().count(b"\n") >= want:
                            break
                        if real.poll() is not None:  # not served: the sender tells why
                            break
                        time.sleep(0.01)
                    real.send_signal(signal.SIGSTOP)
                    ready.append(time.time())
                else:
                    peer = stopping_receiver(port, point, ready)
                rc, _, err = finish(sender)
            except (OSError, RuntimeError) as e:  # the sender ended before the point
                rc, _, err = finish(sender)
                err += "(the test's receiver: %r)" % e
            finally:
                if real:
                    real.kill()
                    real.wait()
                    # How the receiver ended, for a failure to show (-9 is
                    # the kill above).
                    real_said = "(the receiver: exit %s %s)" % (
                        real.returncode, real.stderr.read().decode(errors="replace")[-300:])
                if peer:
                    peer.close()
            whole = real and os.path.exists(out) and open(out, "rb").read().count(b"\n") == total_lines
            return rc, err, time.time() - t0, ready[0] - t0 if ready else None, whole, real_said

        points = ["greeting", "message", "last message", "end mark", "keepalive", "SIGSTOP half",
                  "SIGSTOP whole"]
        threads = [threading.Thread(target=run, args=(p,)) for p in points]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for point in points:
            if point in results and results[point] is None:
                skip("stopped at %s: the receiver came after the sender's deadline in %d attempts "
                     "(a busy machine)" % (point, ATTEMPTS))
                continue
            rc, err, took, stopped, whole, real_said = results.get(point, (None, "", 0, None, False, ""))
            # A real receiver is stopped when the test sees its output, which
            # on a busy machine may come after the sender's deadline: it may
            # then have read the end mark and told the sender it is alive
            # (then fallen silent), or even have acknowledged the end with
            # its output whole.
            patterns = [silent] if point == "keepalive" else [stalled]
            if point.startswith("SIGSTOP"):
                patterns.append(silent)
            said = [m for m in (p.search(err) for p in patterns) if m]
            acknowledged = point.startswith("SIGSTOP") and rc == 0 and whole and stopped > T
            check(acknowledged or (rc == 255 and said),
                  "stopped at %s: exit %s %s %s" % (point, rc, err[-300:], real_said))
            # The seconds named are those the sender waited: its -t or more.
            check(not said or int(said[0].group(1)) >= T, "stopped at %s: %s" % (point, err[-300:]))
            # -t past the later of the deadline and the stop; the rest is
            # slack for a busy machine.
            bound = max(T, stopped or 0) + T + 20
            check(took < bound, "stopped at %s: the sender took %.1f s (bound %.1f)" % (point, took, bound))


# A consumer of a receiver's output that reads it at a fixed slow rate
# (CHUNK bytes, then a pause), as a mapper does, and prints the number of
# lines and the SHA-256 of the text with the block marks (" #n#") taken
# off. With STOP > 0 it stops reading for good after STOP bytes, its pipe
# left open, as a consumer that hangs does, and prints when it stopped.
SLOW_CONSUMER = r"""
import hashlib, os, re, sys, time
chunk, pause, stop = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
h, lines, rest, taken = hashlib.sha256(), 0, b"", 0
while True:
    if stop and taken >= stop:
        print("stopped", time.time(), flush=True)
        time.sleep(3600)
    data, more = b"", True
    while more and len(data) < chunk:
        more = os.read(0, chunk - len(data))
        data += more
    if not data:
        break
    taken += len(data)
    data = rest + data
    cut = data.rfind(b"\n") + 1
    data, rest = data[:cut], data[cut:]
    lines += data.count(b"\n")
    h.update(re.sub(rb" #\d+#\n", b"\n", data))
    time.sleep(pause)
print(lines, h.hexdigest(), len(rest))
"""


def slow():
    """A receiver whose output is read steadily but slowly (a mapper, here
    a reader of 256 KiB every 20 ms: at most 13 MB/s) keeps its sender
    waiting far longer than -t at a time once its pool is full, and tells
    it that it is alive: every record arrives. Beside it, the same
    receiver whose consumer stops reading fails its group within 2x -t of
    the stop. The input (about 300 MB) is larger than a receiver's pool,
    so that the sender's writes wait on the consumer."""
    import hashlib
    import threading
    T = 10
    pairs = 480000
    rnd = random.Random(11)
    seqs = ["".join(rnd.choice("ACGT") for _ in range(150)) for _ in range(97)]
    with tempfile.TemporaryDirectory() as tmp:
        want = hashlib.sha256()
        a, b = os.path.join(tmp, "r1.fq"), os.path.join(tmp, "r2.fq")
        with open(a, "w") as f1, open(b, "w") as f2:
            for start_at in range(0, pairs, 10000):
                one, two = [], []
                for i in range(start_at, min(pairs, start_at + 10000)):
                    s = seqs[i % 97]
                    one.append("@p%d/1\n%s\n+\n%s\n" % (i, s, "I" * 150))
                    two.append("@p%d/2\n%s\n+\n%s\n" % (i, s[::-1], "#" * 150))
                    want.update((one[-1] + two[-1]).encode())
                f1.write("".join(one))
                f2.write("".join(two))
        results = {}

        def run(case, stop):
            port = free_port()
            t0 = time.time()
            sender = start(["-l", "127.0.0.1:%d" % port, "-t", str(T), a, b])
            recv = subprocess.Popen([BIN, "-c", "127.0.0.1:%d" % port, "-g", "0", "-f", "fastq",
                                     "-t", str(T)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            consumer = subprocess.Popen(["/usr/bin/python3", "-c", SLOW_CONSUMER, "262144", "0.02",
                                         str(stop)], stdin=recv.stdout, stdout=subprocess.PIPE)
            recv.stdout.close()
            rc, _, err = finish(sender, 300)
            took = time.time() - t0
            if stop:
                # The receiver ends on its own, its consumer still stopped.
                rrc, _, rerr = finish(recv, 60)
                consumer.kill()
            out, _ = consumer.communicate(timeout=300)
            if not stop:
                rrc, _, rerr = finish(recv, 60)
            results[case] = (rc, err, took, rrc, rerr, out.decode(), t0)

        cases = [("steady", 0), ("stopped", 32 << 20)]
        threads = [threading.Thread(target=run, args=c) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rc, err, took, rrc, rerr, out, _ = results["steady"]
        check(rc == 0 and rrc == 0, "slow consumer: sender %s receiver %s: %s %s" % (rc, rrc, err[-300:], rerr[-300:]))
        check(out.split() == [str(8 * pairs), want.hexdigest(), "0"],
              "slow consumer: records lost or changed: %s" % out)
        rc, err, took, rrc, rerr, out, _ = results["stopped"]
        check(rc == 255 and SENDER_FAILS_GROUP.search(err), "stopped consumer: exit %s %s" % (rc, err[-300:]))
        m = OUTPUT_STOPPED.search(rerr)
        check(rrc == 255 and m and int(m.group(1)) >= T,
              "stopped consumer: receiver exit %s %s" % (rrc, rerr[-300:]))
        stop_line = out.split()
        check(stop_line[:1] == ["stopped"], "stopped consumer: it did not stop: %s" % out)
        if stop_line[:1] == ["stopped"]:
            # 2x -t (the receiver's, then the sender's) past the later of
            # the stop and the deadline, and slack for a busy machine.
            stopped = float(stop_line[1]) - results["stopped"][6]
            bound = max(T, stopped) + 2 * T + 20
            check(took < bound, "stopped consumer: the sender took %.1f s (bound %.1f)" % (took, bound))
            print("slow consumer: steady %.1f s; stopped at %.1f s, the sender ended at %.1f s"
                  % (results["steady"][2], stopped, took))


# What a sender says when a receiver fails its group: it stopped taking
# data (for the seconds named), or went away, its output stopped.
SENDER_FAILS_GROUP = re.compile(
    r"127\.0\.0\.1:\d+: group 0: (the receiver took no data for \d+ seconds \(it stopped "
    r"reading\); the group fails|the receiver sent nothing for \d+ seconds before acknowledging the "
    r"end of the stream \(it stopped\); the group fails|(Connection reset by peer|Broken pipe|End "
    r"of file); the group fails|the receiver closed without acknowledging the end of the stream)")
# What a receiver says when the reader of its output stopped.
OUTPUT_STOPPED = re.compile(r"stdout: the output took no data for (\d+) seconds \(its reader "
                            r"stopped\); the receiver fails\n")


def consumers():
    """A receiver whose output's reader stops for good (a consumer stopped
    at the end of its pipe) ends with its message and 255 once the output
    took nothing for its -t, and the sender fails the group: both end
    within 2x the larger -t of the stop, whether the stream had ended (the
    sender's deadline comes first) or not. A sender kept waiting by a
    receiver that said it is alive names the time it really waited."""
    import threading
    r1, r2 = fastq_pairs(6000, 13)  # some MB: more than a pipe holds
    SLACK = 20  # for a busy machine; main's receiver never ends at all
    with tempfile.TemporaryDirectory() as tmp:
        a = write(tmp, "c1.fq", "".join(r1).encode())
        b = write(tmp, "c2.fq", "".join(r2).encode())
        results = {}

        def attempt(ts, tr):
            port = free_port()
            # Stopped before it reads anything: the receiver's output takes
            # what the pipe holds and no more.
            consumer = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
            consumer.send_signal(signal.SIGSTOP)
            t0 = time.time()
            bound = 2 * max(ts, tr) + SLACK
            try:
                sender = start(["-l", "127.0.0.1:%d" % port, "-t", str(ts), "-O", "blksize=20000", a, b])
                # Once it listens, so the receiver need not wait to retry.
                connect_when_listening(port).close()
                recv = subprocess.Popen([BIN, "-c", "127.0.0.1:%d" % port, "-g", "0", "-f", "fastq",
                                         "-t", str(tr)], stdin=subprocess.DEVNULL,
                                        stdout=consumer.stdin, stderr=subprocess.PIPE)
                consumer.stdin.close()
                rrc, _, rerr = finish(recv, bound)
                rtook = time.time() - t0
                rc, _, err = finish(sender, bound)
                return rc, err, time.time() - t0, rrc, rerr, rtook, bound
            finally:
                consumer.kill()
                consumer.wait()

        def run(case, ts, tr):
            # On a busy machine the receiver may start after the sender's
            # deadline (its group is unattended), or the sender may stay
            # silent longer than the receiver's -t: both end right, but test
            # nothing here, so the attempt is made again.
            for _ in range(ATTEMPTS):
                results[case] = attempt(ts, tr)
                rerr = results[case][4]
                if "Unattended group 0" not in results[case][1] and \
                        not re.search(r"no data for \d+ seconds\n|before the end of the stream\n", rerr):
                    return
                print("%s: the receiver was not served (%s); again" % (case, rerr.split("\n")[0]),
                      flush=True)
            results[case] = None

        # The sender's deadline ends the stream before the receiver's -t
        # runs out, or after it.
        cases = [("stream ended", 4, 6), ("stream open", 10, 3)]
        threads = [threading.Thread(target=run, args=c) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for case, ts, tr in cases:
            if case in results and results[case] is None:
                skip("%s: the receiver was not served in %d attempts (a busy machine)" % (case, ATTEMPTS))
                continue
            rc, err, took, rrc, rerr, rtook, bound = results.get(case, (None, "", 0, None, "", 0, 0))
            m = OUTPUT_STOPPED.search(rerr)
            check(rrc == 255 and m and int(m.group(1)) >= tr,
                  "%s: receiver exit %s %s" % (case, rrc, rerr[-300:]))
            check(tr <= rtook < bound, "%s: the receiver took %.1f s (-t %d, bound %d)" % (case, rtook, tr, bound))
            check(rc == 255 and SENDER_FAILS_GROUP.search(err), "%s: sender exit %s %s" % (case, rc, err[-300:]))
            check(took < bound, "%s: the sender took %.1f s (bound %d)" % (case, took, bound))

        # A receiver that takes nothing but says it is alive for HOLD
        # seconds, then falls silent with its connection open: the sender
        # fails the group -t after the silence, naming all it waited.
        # The sender's writes stall once the socket buffers are full, soon
        # after the greeting; HOLD counts from there, with a margin of
        # seconds for a busy machine to fill them.
        T, HOLD = 2, 6
        path = write(tmp, "bulk.msg", (header(1 << 20, 0) + b"x" * (1 << 20)) * 64)
        port = free_port()
        t0 = time.time()
        sender = start(["-l", "127.0.0.1:%d" % port, "-t", str(T), path])
        peer = connect_when_listening(port)
        try:
            peer.sendall(header(0, 0))
            peer.recv(8)  # the greeting; nothing more is read
            held = time.time()
            while time.time() - held < HOLD:
                peer.sendall(header(0, 0))
                time.sleep(0.5)
            rc, _, err = finish(sender)
        finally:
            peer.close()
        took = time.time() - t0
        m = re.search(r"group 0: the receiver took no data for (\d+) seconds \(it stopped reading\); "
                      r"the group fails", err)
        check(rc == 255 and m and T + 2 <= int(m.group(1)) <= took,
              "held receiver: exit %s, took %.1f s: %s" % (rc, took, err[-300:]))


GROUPS = {"consumers": consumers, "setups": setups, "roles": roles, "faults": faults, "streams": streams, "stops": stops,
          "slow": slow}
GROUPS[sys.argv[2]]()
if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
if skipped:
    print("%d cases skipped" % len(skipped))
    sys.exit(77)
print("ok")
