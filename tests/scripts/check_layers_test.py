#!/usr/bin/env python3
"""scripts/check-layers over small trees: one file with one include each.
Run by ctest; exits non-zero when a case is judged wrongly."""
import pathlib, subprocess, sys, tempfile, unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

# (file, the header it includes, True when the include is allowed)
CASES = [
    # a caller never includes another caller
    ("src/algo/vcall/genotyper/g.cc", "algo/vcall/vorodazivu/vorodazivu.h", False),
    ("tests/algo/vcall/joint/j_test.cc", "algo/vcall/genotyper/genotyper.h", False),
    # families stand on the shared libraries, never on a caller or each other
    ("src/algo/onco/o.cc", "algo/vcall/region/active_region.h", True),
    ("src/algo/onco/o.cc", "algo/vcall/likelihood/pair_hmm.h", True),
    ("src/algo/onco/o.cc", "algo/align/smith_waterman.h", True),
    ("src/algo/onco/o.cc", "algo/vcall/vorodazivu/vorodazivu.h", False),
    ("src/algo/preprocess/p.cc", "algo/metrics/m.h", False),
    # the shared libraries only point down
    ("src/algo/assembly/graph/a.cc", "algo/align/cigar.h", True),
    ("src/algo/align/a.cc", "algo/assembly/haplotype.h", False),
    ("src/algo/vcall/core/c.cc", "algo/vcall/annotators/annotation_stats.h", False),
    ("src/algo/vcall/annotators/a.cc", "algo/vcall/core/call_fields.h", True),
    ("src/algo/vcall/region/r.cc", "algo/vcall/vorodazivu/vorodazivu.h", False),
    ("src/algo/vcall/likelihood/l.cc", "algo/vcall/core/vc_engine.h", False),
    ("src/algo/algo.cc", "algo/vcall/core/variant_call_algo.h", False),
    # the reading tower never includes algo; the driver may include any algo
    ("src/readdata/bam/b.cc", "algo/algo.h", False),
    ("src/driver/d.cc", "algo/vcall/vorodazivu/vorodazivu.h", True),
    # an algo folder that the script does not know is refused
    ("src/algo/vcall/newcaller/n.cc", "algo/algo.h", False),
]


def run(tree):
    return subprocess.run([sys.executable, str(SCRIPT), str(tree)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for path, header, allowed in CASES:
            with self.subTest(path=path, header=header), tempfile.TemporaryDirectory() as d:
                f = pathlib.Path(d) / path
                f.parent.mkdir(parents=True)
                f.write_text(f'#include "{header}"\n')
                (pathlib.Path(d) / "tests").mkdir(exist_ok=True)
                r = run(d)
                self.assertEqual(r.returncode, 0 if allowed else 1, r.stdout)
                if not allowed:
                    self.assertIn(path, r.stdout)


if __name__ == "__main__":
    unittest.main()
