#!/usr/bin/env python3
"""scripts/check-layers over small trees: one file with one include each.
Run by ctest; exits non-zero when a case is judged wrongly."""
import contextlib, io, pathlib, runpy, subprocess, sys, tempfile, unittest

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
    # an algo folder that the script does not know is refused, and so is
    # an unknown folder anywhere in src (tests have helper folders of their own)
    ("src/algo/vcall/newcaller/n.cc", "algo/algo.h", False),
    ("src/newtool/n.cc", "base/parse.h", False),
    ("src/readdata/newformat/n.cc", "base/parse.h", False),
    ("tests/support/s.h", "base/parse.h", True),
    # one arrow between families: the combined somatic caller runs the SV
    # caller; no other somatic folder reaches sv
    ("src/algo/onco/mutaris/m.cc", "algo/sv/sv_param.h", True),
    ("tests/algo/onco/mutaris/m_test.cc", "algo/sv/sv_param.h", True),
    ("src/algo/onco/o.cc", "algo/sv/sv_param.h", False),
    ("src/algo/onco/tnsnv/t.cc", "algo/sv/caller/sv_caller.h", False),
    ("src/algo/onco/vuvizedaduve/v.cc", "algo/sv/evidence/tnsv.h", False),
    ("src/algo/sv/s.cc", "algo/onco/somatic.h", False),
    ("src/algo/cnv/c.cc", "algo/sv/sv_caller.h", False),
    ("src/algo/onco/o.cc", "algo/cnv/segments.h", False),
    # preprocess subfolders stand on the read-rewriting base, never sideways
    ("src/algo/preprocess/realign/r.cc", "algo/preprocess/read_writer_algo.h", True),
    ("src/algo/preprocess/rnasplit/r.cc", "algo/align/cigar.h", True),
    ("src/algo/preprocess/realign/r.cc", "algo/preprocess/dedup/mate_fix.h", False),
    ("src/algo/preprocess/dedup/d.cc", "algo/preprocess/qualcal/qualcal_counts.h", False),
    ("src/algo/preprocess/qualcal/q.cc", "algo/preprocess/rnasplit/step_histogram.h", False),
    ("tests/algo/preprocess/rnasplit/r_test.cc", "algo/preprocess/realign/aligned_read.h", False),
    ("src/algo/preprocess/p.cc", "algo/preprocess/dedup/dedup_algo.h", False),
    # an unlisted subfolder belongs to the base, so it cannot reach up either
    ("src/algo/preprocess/newstep/n.cc", "algo/preprocess/dedup/dup_marker.h", False),
    # VarCal and ApplyVarCal share recal; evaluation shares nothing of varcal
    ("src/algo/varcal/v.cc", "algo/varcal/recal/gaussian_mixture.h", True),
    ("src/algo/varcal/apply/a.cc", "algo/varcal/recal/tranche.h", True),
    ("src/algo/varcal/apply/a.cc", "algo/varcal/varcal_algo.h", False),
    ("src/algo/varcal/v.cc", "algo/varcal/apply/apply_varcal.h", False),
    ("src/algo/varcal/recal/g.cc", "algo/varcal/varcal_algo.h", False),
    ("src/algo/varcal/eval/e.cc", "algo/varcal/recal/variant_datum.h", False),
    ("src/algo/varcal/eval/e.cc", "algo/varcal/varcal_algo.h", False),
    ("src/algo/varcal/v.cc", "algo/varcal/eval/variant_expression.h", False),
    ("tests/algo/varcal/recal/g_test.cc", "algo/varcal/eval/eval_record.h", False),
    ("src/algo/metrics/m.cc", "algo/varcal/recal/gaussian.h", False),
    # somatic callers stand on the family's common helpers, never on each other
    ("src/algo/onco/vuvizedaduve/v.cc", "algo/onco/common/power.h", True),
    ("src/algo/onco/vuvizedaduve/v.cc", "algo/vcall/region/read_scoring.h", True),
    ("src/algo/onco/common/c.cc", "algo/onco/vuvizedaduve/vuvizedaduve.h", False),
    ("src/algo/onco/vuvizedaduve/v.cc", "algo/vcall/vorodazivu/vorodazivu.h", False),
    ("tests/algo/onco/common/c_test.cc", "algo/onco/vuvizedaduve/vuvizedaduve.h", False),
    ("src/driver/d.cc", "algo/onco/vuvizedaduve/vuvizedaduve.h", True),
    ("src/algo/onco/tnsnv/t.cc", "algo/onco/common/power.h", True),
    ("src/algo/onco/tnsnv/t.cc", "algo/onco/vuvizedaduve/vuvizedaduve.h", False),
    ("src/algo/onco/vuvizedaduve/v.cc", "algo/onco/tnsnv/tnsnv.h", False),
    # the two assembly somatic callers share somatic_core, never each other
    ("src/algo/onco/vuvizedaduve/v.cc", "algo/onco/somatic_core/somatic_engine.h", True),
    ("src/algo/onco/mutaris/m.cc", "algo/onco/somatic_core/somatic_engine.h", True),
    ("src/algo/onco/mutaris/m.cc", "algo/onco/vuvizedaduve/vuvizedaduve.h", False),
    ("tests/algo/onco/mutaris/m_test.cc", "algo/onco/vuvizedaduve/vuvizedaduve.h", False),
    ("src/algo/onco/vuvizedaduve/v.cc", "algo/onco/mutaris/novo.h", False),
    ("src/algo/onco/somatic_core/s.cc", "algo/onco/vuvizedaduve/vuvizedaduve.h", False),
    ("src/algo/onco/somatic_core/s.cc", "algo/onco/common/power.h", True),
    ("src/algo/onco/common/c.cc", "algo/onco/somatic_core/somatic_caller.h", False),
    # the SV evidence collector stands on the SV base; the somatic caller may use it
    ("src/algo/sv/evidence/e.cc", "algo/sv/sv_types.h", True),
    ("src/algo/sv/s.cc", "algo/sv/evidence/tnsv.h", False),
    ("src/algo/sv/evidence/e.cc", "algo/onco/common/power.h", False),
    ("src/algo/onco/mutaris/m.cc", "algo/sv/evidence/tnsv.h", True),
    ("src/algo/cnv/c.cc", "algo/sv/evidence/tnsv.h", False),
    ("src/driver/d.cc", "algo/sv/evidence/tnsv.h", True),
    # the SV caller stands on the readers and the family's base; the somatic
    # caller runs it
    ("src/algo/sv/caller/c.cc", "readdata/vcf/vcf_sorter.h", True),
    ("src/algo/sv/caller/c.cc", "algo/onco/common/power.h", False),
    ("src/algo/onco/mutaris/m.cc", "algo/sv/caller/sv_caller.h", True),
    ("tests/algo/sv/caller/c_test.cc", "algo/vcall/core/call_fields.h", True),
    ("src/driver/d.cc", "algo/sv/caller/sv_caller.h", True),
    # the driver runs every algo, subfolders included
    ("src/driver/d.cc", "algo/preprocess/qualcal/qualcal_algo.h", True),
    ("src/driver/d.cc", "algo/varcal/eval/variant_evaluator.h", True),
    ("src/driver/d.cc", "algo/varcal/apply/apply_varcal.h", True),
    # the shuffler stands on base and the reference floor, nothing of algo
    ("src/shuffler/s.cc", "base/parse.h", True),
    ("src/shuffler/s.cc", "readdata/reference/interval_list.h", True),
    ("src/shuffler/s.cc", "algo/algo.h", False),
    ("src/shuffler/s.cc", "readdata/bam/bam_handle.h", False),
    ("tests/shuffler/s_test.cc", "driver/scheduler.h", False),
    ("src/driver/d.cc", "shuffler/shuffler.h", False),
]


def run(tree):
    # In this process: a hundred cases of a fresh interpreter each cost
    # seconds on a loaded machine.
    out = io.StringIO()
    argv = sys.argv
    sys.argv = [str(SCRIPT), str(tree)]
    try:
        with contextlib.redirect_stdout(out):
            runpy.run_path(str(SCRIPT), run_name="__main__")
        code = 0
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
    finally:
        sys.argv = argv
    return subprocess.CompletedProcess(sys.argv, code, out.getvalue(), "")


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
