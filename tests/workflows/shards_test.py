#!/usr/bin/env python3
"""How workflows/shards.py cuts a reference: every base in exactly one
shard, shards of about equal bases, no cut leaving a sliver of a contig,
the unplaced reads in the last shard, and a tag that changes with the cut.

  shards_test.py SOURCE_DIR
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(sys.argv.pop(1), "workflows"))
import shards  # noqa: E402


def covered(planned):
    """The shards' pieces in order, each joined to the one before it where
    it goes on from it: (contig, first base, last base)."""
    out = []
    for shard in planned:
        for name, start, end in shard:
            if out and out[-1][0] == name and out[-1][2] + 1 == start:
                out[-1] = (name, out[-1][1], end)
            else:
                out.append((name, start, end))
    return out


class Plan(unittest.TestCase):
    # (contigs, shards asked, min piece, shards expected)
    CASES = [
        ([("c1", 400000), ("c2", 200000)], 4, 10000, 4),
        ([("c1", 400000), ("c2", 200000)], 1, 10000, 1),
        ([("a", 100000)] + [(f"u{i}", 3000) for i in range(50)], 5, 10000, 5),
        ([("c1", 50000)], 8, 10000, 5),     # too small to cut finer than the least piece
        ([("c1", 1000)], 3, 10000, 1),
        ([("c1", 30000), ("c2", 30005), ("c3", 29995)], 3, 10000, 3),
    ]

    def test_every_base_once_in_order(self):
        for contigs, n, piece, expected in self.CASES:
            with self.subTest(contigs=contigs[:3], n=n):
                planned = shards.plan(contigs, n, piece)
                self.assertEqual(len(planned), expected)
                self.assertEqual(covered(planned), [(name, 1, length) for name, length in contigs])

    def test_balanced_without_slivers(self):
        for contigs, n, piece, _ in self.CASES:
            with self.subTest(contigs=contigs[:3], n=n):
                planned = shards.plan(contigs, n, piece)
                total = sum(length for _, length in contigs)
                sizes = [sum(end - start + 1 for _, start, end in s) for s in planned]
                lengths = dict(contigs)
                # A cut moves by less than the least piece, to a contig's end.
                self.assertLessEqual(max(sizes) - min(sizes), 2 * piece + total // len(planned) // 100 + 1)
                for shard in planned:
                    for name, start, end in shard:
                        if (start, end) != (1, lengths[name]):
                            self.assertGreaterEqual(end - start + 1, min(piece, lengths[name]))


class Texts(unittest.TestCase):
    def fai(self, lines):
        f = tempfile.NamedTemporaryFile("w", suffix=".fai", delete=False)
        f.write(lines)
        f.close()
        self.addCleanup(os.remove, f.name)
        return f.name

    def test_region_texts(self):
        fai = self.fai("sim1\t400000\t6\t60\t61\nsim2\t200000\t406679\t60\t61\n")
        self.assertEqual(shards.shard_texts(fai, shards=4),
                         ["sim1:1-150000", "sim1:150001-300000", "sim1:300001-400000,sim2:1-50000",
                          "sim2:50001-200000,NO_COOR"])
        self.assertEqual(shards.shard_texts(fai, shards=1), ["sim1,sim2,NO_COOR"])
        # Bases per shard: as many shards as it takes.
        self.assertEqual(len(shards.shard_texts(fai, shard_bases=100000)), 6)
        self.assertEqual(len(shards.shard_texts(fai, shard_bases=250000)), 3)

    def test_tag_follows_the_cut(self):
        fai = self.fai("sim1\t400000\t6\t60\t61\nsim2\t200000\t406679\t60\t61\n")
        four, three = shards.shard_texts(fai, shards=4), shards.shard_texts(fai, shards=3)
        self.assertNotEqual(shards.tag(four), shards.tag(three))
        self.assertEqual(shards.tag(four), shards.tag(shards.shard_texts(fai, shards=4)))
        self.assertTrue(shards.tag(four).startswith("4-"))

    def test_bad_fai(self):
        for text, words in (("", "no contig"), ("sim1\tlong\n", "line 1 is not a .fai line")):
            with self.subTest(text=text):
                with self.assertRaisesRegex(ValueError, words):
                    shards.read_fai(self.fai(text))


if __name__ == "__main__":
    unittest.main()
