// Hand-made GVCF cases through the whole joint-genotyping run: allele
// merging, spanning deletions, the ALT limit, remapped attributes, skipped
// and reference-only sites, and inputs that do not fit their alleles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/vcall/deredudid_fixture.h"

namespace {

using namespace jointtest;

// One FORMAT value the output must show. The sample number counts from 0 and matches the index in
// Case::bodies, because body k is written with sample name S<k> and the files are passed in that
// order. The value is compared as text, so "./." and ".|." would differ, and "(absent)" is what
// formatValue gives for a key that is not there.
struct SampleCheck {
  size_t sample;
  std::string key, value;
};

// Rows are filled by position, so the order of the fields is part of the table. The last two have
// defaults so that most rows can stop at stderrHas; a row that sets exitCode must write out
// infoHas first. With a nonzero exitCode the test looks at the exit code and standard error and at
// no record, and with an empty refAlt it ignores qual, samples and infoHas.
struct Case {
  std::string name;
  // Blanks in a body become tabs in writeGvcf, so no field value may contain a blank. Records of
  // one body must be in position order, or tabix cannot index the file.
  std::vector<std::string> bodies;  // one GVCF per sample, data lines
  std::vector<std::string> options;
  int pos;                 // 1-based position of c1 to look at
  std::string refAlt;      // "REF ALT" expected there; empty: no record
  std::string qual;        // expected QUAL when not empty
  std::vector<SampleCheck> samples;
  std::string stderrHas;   // expected in standard error when not empty
  std::string infoHas = "";  // expected among the INFO items when not empty
  int exitCode = 0;          // not 0: the run is refused (stderrHas says why)
};

// The caller writes <NON_REF> into `alts` itself, and `pl` and `ad` must fit the resulting allele
// count unless the misfit is the point of the case. The default AD has three entries, for REF, one
// ALT and <NON_REF>. The sample's own DP is fixed at 20, whatever `info` says.
std::string variant(int pos, const std::string& ref, const std::string& alts, const std::string& pl,
                    const std::string& ad = "10,10,0", const std::string& gt = "0/1",
                    const std::string& info = "DP=20") {
  return "c1 " + std::to_string(pos) + " . " + ref + " " + alts + " . . " + info +
         " GT:AD:DP:PL " + gt + ":" + ad + ":20:" + pl + "\n";
}

// Six PLs for a diploid over REF, one ALT and <NON_REF>, in VCF order 0/0, 0/1, 1/1, 0/2, 1/2,
// 2/2. The 0 in second place makes 0/1 the best genotype.
const std::string kHet = "400,0,400,450,450,900";

// The reference is random, so REF and ALT bases are read from it at run time; a literal base would
// mostly contradict it and the run would be refused. The exception is c1:100-102, which the
// fixture fixes to ACG, so the rows there can spell out their alleles: A>G beside AC>A is expected
// as AC>GC, giving "AC A,GC".
std::vector<Case> cases() {
  const Reference& r = reference();
  const std::string b200 = r.at("c1", 200), b300 = r.at("c1", 300), b400 = r.at("c1", 400);
  // Steps 1 and 2 through ACGT give two different bases that also differ from the reference: for a
  // reference C they are G and T. The names do not tell the bases.
  const std::string a200 = std::string(1, r.other("c1", 200, 1));
  // With one ALT allowed, the PL of 0/0 decides between the two: 800 for this allele beats 500 for
  // a200. In the tie row both have 500, and the allele of the first input stays.
  const std::string g200 = std::string(1, r.other("c1", 200, 2));
  // Swapping this base with b300 gives the record whose REF contradicts the reference. In the
  // missing-AD row, an input without AD but with DP 12 comes out as "12,0", while an AD of "."
  // gives "0,0" and leaves DP at 20.
  const std::string y300 = std::string(1, r.other("c1", 300));
  const std::string y400 = std::string(1, r.other("c1", 400));
  const std::string b600 = r.at("c1", 600), y600 = std::string(1, r.other("c1", 600));
  const std::string b700 = r.at("c1", 700), y700 = std::string(1, r.other("c1", 700));
  // The phased case needs two sites: the second input's first genotype, 0|0 in a block at 50-60,
  // tells its ploidy, and at 600, where it has no record, the expected no-call must have two
  // alleles, "./.".
  const std::string b50 = r.at("c1", 50), y50 = std::string(1, r.other("c1", 50));
  // Depth 0 and equal PLs mean no evidence for any genotype. Mode "all" still writes the site,
  // with QUAL ".", while mode "confident" drops it.
  const std::string block500 = "c1 500 . " + r.at("c1", 500) +
                               " <NON_REF> . . END=502 GT:DP:GQ:MIN_DP:PL 0/0:0:0:0:0,0,0\n";
  // A sample of ploidy 30 (496 PLs over its 3 alleles) at a site where
  // another input brings 11 ALTs: over the merged alleles it would have
  // billions of genotypes.
  const std::string b800 = r.at("c1", 800);
  std::string manyAlts;
  // Three SNPs and eight insertions make the 11 ALTs. Each one ends in a comma so that <NON_REF>
  // can be appended directly.
  for (int k = 1; k <= 3; ++k) manyAlts += std::string(1, r.other("c1", 800, k)) + ",";
  for (const char* ins : {"A", "C", "G", "T", "AA", "CC", "GG", "TT"}) manyAlts += b800 + ins + ",";
  // Thirty alleles in GT, and 30 dots for the skipped form, since the no-call keeps the sample's
  // ploidy. With 3 alleles there are 32*31/2 = 496 PLs; with REF and 11 ALTs there would be about
  // 3.2 billion.
  std::string highPloidyGt = "0", highPloidyPl = "0", skippedGt = ".";
  for (int k = 1; k < 30; ++k) highPloidyGt += "/1", skippedGt += "/.";
  for (int k = 1; k < 496; ++k) highPloidyPl += ",90";
  // REF, 11 ALTs and <NON_REF> are 13 alleles, so a diploid needs 13*14/2 = 91 PLs and 13 ADs. The
  // 0 at index 1 favours 0/1 with the first ALT, the same base the high-ploidy sample brings, and
  // that is the one ALT expected in the output.
  std::string manyPl = "90", manyAd = "10";
  for (int k = 1; k < 91; ++k) manyPl += k == 1 ? ",0" : ",90";
  for (int k = 1; k < 13; ++k) manyAd += k == 1 ? ",10" : ",0";
  // Inputs that contradict the reference or themselves.
  const std::string b1000 = r.at("c1", 1000);
  std::string longRef = r.at("c1", 1000, 6000);
  // Index 5500 of a string that starts at 1000 is position 6500, which the error message must
  // name. All the other bases match, so a check of just the start of REF would let the record
  // through.
  longRef[5500] = r.other("c1", 6500);
  // Contig c2 has 5000 bases, so the 11 bases from 4990 are its true end, and the ten A's added in
  // the row carry REF on to 5010. The real bases match, which leaves the length as the reason for
  // the refusal.
  const std::string b4990 = r.at("c2", 4990);
  // END=600 covers the variant at 550 in the same file, which makes the two records overlap.
  const std::string block500to600 = "c1 500 . " + r.at("c1", 500) +
                                    " <NON_REF> . . END=600 GT:DP:GQ:MIN_DP:PL 0/0:20:60:20:0,60,900\n";
  // Damaged sample fields: the first sample is skipped, the second called.
  auto damaged = [&](const std::string& pl, const std::string& gt, const std::string& dp) {
    // Only PL, GT and DP vary, so a row damages one field and keeps the rest fitting. 4294967696
    // is 2^32 + 400: cut to 32 bits it would read as a plausible 400. The record's alleles are 0
    // to 2, so GT 0/3 is the first number out of range, while "2|." is accepted and the expected
    // 0/1 follows the PLs.
    return "c1 700 . " + b700 + " " + y700 + ",<NON_REF> . . DP=20 GT:AD:DP:PL " + gt + ":10,10,0:" + dp +
           ":" + pl + "\n";
  };
  // MQ of a site where every read has mapping quality 60: one sample holds
  // the SNP, one is inside a deletion that starts a base earlier, one has a
  // reference block without evidence (a no-call at the site).
  const std::string b299 = r.at("c1", 299, 2);
  // RAW_MQ is a sum of squared mapping qualities: 20 reads * 60^2 = 72000.
  const std::string mqSnp = "c1 300 . " + b300 + " " + y300 +
                            ",<NON_REF> . . DP=20;RAW_MQ=72000 GT:AD:DP:PL 0/1:10,10,0:20:" + kHet + "\n";
  // REF covers 299-300, so at 300 this sample holds the "*" allele. Its 30 reads give 30 * 3600 =
  // 108000, and together with the SNP sample 180000 over a depth of 50, whose root is 60.
  const std::string mqDeletion = "c1 299 . " + b299 + " " + b299.substr(0, 1) +
                                 ",<NON_REF> . . DP=30;RAW_MQ=108000 GT:AD:DP:PL 0/1:15,15,0:30:" + kHet + "\n";
  // The 25 reads here bring no RAW_MQ. Counted in the depth they would give sqrt(180000 / 75) =
  // 48.99 instead of the expected MQ=60.00.
  const std::string mqNoCall = "c1 290 . " + r.at("c1", 290) +
                               " <NON_REF> . . END=310 GT:DP:GQ:MIN_DP:PL 0/0:25:0:25:0,0,0\n";
  // In a refused case the faulty body comes first, because the test looks for the name of s0 in
  // the message. In the pruned-deletion row, ACG>A stretches the SNPs to TCG and CCG; its sample
  // is clearly 0/0, so the deletion goes and the shared CG must be trimmed again, leaving "A T,C".
  return {
      {"RefOtherThanTheReferenceIsRefused",
       {variant(300, y300, b300 + ",<NON_REF>", kHet), variant(300, b300, y300 + ",<NON_REF>", kHet)},
       {}, 300, "", "", {}, "REF of the record at c1:300 in ", "", 255},
      {"LongRefDifferingBeyondTheWindowIsRefused",
       {"c1 1000 . " + longRef + " " + b1000 + ",<NON_REF> . . DP=20 GT:AD:DP:PL 0/1:10,10,0:20:" + kHet +
        "\n"},
       {}, 1000, "", "", {}, "differs from the reference at c1:6500", "", 255},
      {"RefPastTheContigEndIsRefused",
       {"c2 4990 . " + r.at("c2", 4990, 11) + std::string(10, 'A') + " " + b4990 +
        ",<NON_REF> . . DP=20 GT:AD:DP:PL 0/1:10,10,0:20:" + kHet + "\n"},
       {}, 4990, "", "", {}, "reaches past the end of reference contig c2", "", 255},
      {"BlockEndingBeforeItsStartIsRefused",
       {"c1 500 . " + r.at("c1", 500) + " <NON_REF> . . END=400 GT:DP:GQ:MIN_DP:PL 0/0:20:60:20:0,60,900\n"},
       {}, 500, "", "", {}, "Cannot read record at c1:500 (it ends before its POS)", "", 255},
      {"BlockReachingOverALaterRecordIsRefused",
       {block500to600 + variant(550, r.at("c1", 550), std::string(1, r.other("c1", 550)) + ",<NON_REF>", kHet)},
       {}, 550, "", "", {}, "the block at c1:500 in ", "", 255},
      {"NonNumericPlSkipsTheSample",
       {damaged("400,O,400,450,450,900", "0/1", "20"), variant(700, b700, y700 + ",<NON_REF>", kHet)},
       {}, 700, b700 + " " + y700, "", {{0, "GT", "./."}, {1, "GT", "0/1"}},
       "PL of a sample at c1:700 in "},
      {"PlPastTheIntegerRangeSkipsTheSample",
       {damaged("4294967696,0,400,450,450,900", "0/1", "20"), variant(700, b700, y700 + ",<NON_REF>", kHet)},
       {}, 700, b700 + " " + y700, "", {{0, "GT", "./."}, {1, "GT", "0/1"}},
       "PL of a sample at c1:700 in "},
      {"NegativePlSkipsTheSample",
       {damaged("400,-5,400,450,450,900", "0/1", "20"), variant(700, b700, y700 + ",<NON_REF>", kHet)},
       {}, 700, b700 + " " + y700, "", {{0, "GT", "./."}, {1, "GT", "0/1"}},
       "PL of a sample at c1:700 in "},
      {"NonNumericDpSkipsTheSample",
       {damaged(kHet, "0/1", "2O"), variant(700, b700, y700 + ",<NON_REF>", kHet)},
       {}, 700, b700 + " " + y700, "", {{0, "GT", "./."}, {1, "GT", "0/1"}},
       "DP of a sample at c1:700 in "},
      {"GtAlleleBeyondTheRecordsAllelesSkipsTheSample",
       {damaged(kHet, "0/7", "20"), variant(700, b700, y700 + ",<NON_REF>", kHet)},
       {}, 700, b700 + " " + y700, "", {{0, "GT", "./."}, {1, "GT", "0/1"}},
       "GT of a sample at c1:700 in "},
      {"GtNamingOneAlleleTooManySkipsTheSample",
       {damaged(kHet, "0/3", "20"), variant(700, b700, y700 + ",<NON_REF>", kHet)},
       {}, 700, b700 + " " + y700, "", {{0, "GT", "./."}, {1, "GT", "0/1"}},
       "GT of a sample at c1:700 in "},
      {"GtNamingTheLastAlleleAndMissingDpAreKept",
       {damaged(kHet, "2|.", "."), variant(700, b700, y700 + ",<NON_REF>", kHet)},
       {}, 700, b700 + " " + y700, "", {{0, "GT", "0/1"}, {0, "DP", "0"}, {1, "GT", "0/1"}}, ""},
      {"MqCountsOnlyTheDepthBehindRawMq",
       {mqSnp, mqDeletion, mqNoCall},
       {}, 300, b300 + " " + y300 + ",*", "", {}, "", "MQ=60.00"},
      {"HighPloidySampleOverManyMergedAllelesIsSkipped",
       {variant(800, b800, std::string(1, r.other("c1", 800, 1)) + ",<NON_REF>", highPloidyPl, "10,10,0",
                highPloidyGt),
        variant(800, b800, manyAlts + "<NON_REF>", manyPl, manyAd)},
       {}, 800, b800 + " " + r.other("c1", 800, 1), "", {{0, "GT", skippedGt}, {1, "GT", "0/1"}},
       "GT of a sample at c1:800 in "},
      {"DeletionAndSnpShareTheLongestRef",
       {variant(100, "AC", "A,<NON_REF>", kHet), variant(100, "A", "G,<NON_REF>", kHet)},
       {}, 100, "AC A,GC", "", {}, ""},
      {"DeletionSpanningASnpGivesStar",
       {variant(100, "AC", "A,<NON_REF>", kHet), variant(101, "C", "T,<NON_REF>", kHet)},
       {}, 101, "C T,*", "", {}, ""},
      {"SymbolicDeletionAlleleIsStar",
       {variant(100, "AC", "A,<NON_REF>", kHet) + variant(101, "C", "<*:DEL>,<NON_REF>", kHet),
        variant(101, "C", "T,<NON_REF>", kHet)},
       {}, 101, "C T,*", "", {}, ""},
      {"LiteralStarAllele",
       {variant(100, "AC", "A,<NON_REF>", kHet) + variant(101, "C", "*,<NON_REF>", kHet),
        variant(101, "C", "T,<NON_REF>", kHet)},
       {}, 101, "C T,*", "", {}, ""},
      {"MaxAltAllelesKeepsTheStrongerAllele",
       {variant(200, b200, a200 + ",<NON_REF>", "500,0,900,510,910,1000"),
        variant(200, b200, g200 + ",<NON_REF>", "800,0,900,810,910,1000")},
       {"--max_alt_alleles", "1"}, 200, b200 + " " + g200, "", {}, ""},
      {"MaxAltAllelesTieKeepsTheFirst",
       {variant(200, b200, a200 + ",<NON_REF>", "500,0,900,510,910,1000"),
        variant(200, b200, g200 + ",<NON_REF>", "500,0,900,510,910,1000")},
       {"--max_alt_alleles", "1"}, 200, b200 + " " + a200, "", {}, ""},
      {"MissingAdIsDepthThenZeros",
       {"c1 300 . " + b300 + " " + y300 + ",<NON_REF> . . DP=12 GT:DP:PL 0/1:12:" + kHet + "\n",
        variant(300, b300, y300 + ",<NON_REF>", kHet, ".")},
       {}, 300, b300 + " " + y300, "", {{0, "AD", "12,0"}, {1, "AD", "0,0"}, {1, "DP", "20"}}, ""},
      {"ExtraFormatValueIsCopiedUnchanged",
       {"c1 300 . " + b300 + " " + y300 + ",<NON_REF> . . DP=12 GT:DP:PL:XT 0/1:12:" + kHet +
        ":a%sb\n"},
       {}, 300, b300 + " " + y300, "", {{0, "XT", "a%sb"}}, ""},
      {"VariantWithoutDepthIsSkippedWithAWarning",
       {variant(400, b400, y400 + ",<NON_REF>", kHet, "0,0,0", "0/1", "DP=0")},
       {}, 400, "", "", {}, "variant at c1:400 skipped: its INFO DP sums to 0"},
      {"ReferenceOnlySiteInModeAllHasMissingQual",
       {block500, block500}, {"--emit_mode", "all"}, 500, r.at("c1", 500) + " .", ".", {}, ""},
      {"ReferenceOnlySiteWithoutEvidenceSkippedInModeConfident",
       {block500, block500}, {"--emit_mode", "confident"}, 500, "", "", {}, ""},
      {"ExtendedSnpsLoseThePrunedDeletionsSuffix",
       {variant(100, "ACG", "A,<NON_REF>", "0,300,3000,300,3000,3000", "20,0,0", "0/0"),
        variant(100, "A", "T,<NON_REF>", kHet), variant(100, "A", "C,<NON_REF>", kHet)},
       {}, 100, "A T,C", "", {}, ""},
      {"PhasedFirstGenotypeIsDiploid",
       {variant(50, b50, y50 + ",<NON_REF>", kHet) + variant(600, b600, y600 + ",<NON_REF>", kHet),
        "c1 50 . " + b50 + " <NON_REF> . . END=60 GT:DP:GQ:MIN_DP:PL 0|0:20:60:20:0,60,900\n"},
       {}, 600, b600 + " " + y600, "", {{1, "GT", "./."}}, ""},
      {"PlOfTheWrongLengthSkipsTheSample",
       {variant(700, b700, y700 + ",<NON_REF>", "0,30,300"),
        variant(700, b700, y700 + ",<NON_REF>", kHet)},
       {}, 700, b700 + " " + y700, "", {{0, "GT", "./."}, {1, "GT", "0/1"}},
       "PL of a sample at c1:700 in "},
      {"AdOfTheWrongLengthSkipsTheSample",
       {variant(700, b700, y700 + ",<NON_REF>", kHet, "1,2"),
        variant(700, b700, y700 + ",<NON_REF>", kHet)},
       {}, 700, b700 + " " + y700, "", {{0, "GT", "./."}}, "AD of a sample at c1:700 in "},
  };
}

TEST(DEREdudidCases, HandMadeGvcfs) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case lets the fixed names out.vcf.gz and s0, s1 be reused without one
    // case reading another's files.
    TempDir dir;
    // The order matters on the command line: options, then the output path, then the inputs.
    std::vector<std::string> algo = c.options;
    algo.push_back(dir.path("out.vcf.gz"));
    for (size_t k = 0; k < c.bodies.size(); ++k)
      algo.push_back(writeGvcf(dir, "s" + std::to_string(k), {"S" + std::to_string(k)}, c.bodies[k]));
    const ProgramResult run = runJoint({"-t", "2"}, algo);
    // Checked before the exit code is looked at, so it covers both the reason for a refusal and
    // the warnings of runs that succeed.
    if (!c.stderrHas.empty()) {
      EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
    }
    if (c.exitCode != 0) {
      EXPECT_EQ(run.exit_code, c.exitCode) << run.err;
      // The input is named.
      EXPECT_NE(run.err.find(dir.path("s0.g.vcf.gz")), std::string::npos) << run.err;
      continue;
    }
    // A failed ASSERT leaves the whole test, so the cases after it do not run, whereas a failed
    // EXPECT lets the loop go on.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string found;
    for (const std::string& l : dataLines(dir.path("out.vcf.gz"))) {
      const std::vector<std::string> cols = split(l, '\t');
      // Positions are matched on c1 alone, so a case on another contig can be checked here only as
      // a refusal. If several records share the position, the last one is kept.
      if (cols[0] == "c1" && cols[1] == std::to_string(c.pos)) found = l;
    }
    if (c.refAlt.empty()) {
      EXPECT_EQ(found, "");
      continue;
    }
    ASSERT_NE(found, "") << "no record at c1:" << c.pos;
    const std::vector<std::string> cols = split(found, '\t');
    EXPECT_EQ(cols[3] + " " + cols[4], c.refAlt) << found;
    if (!c.qual.empty()) {
      EXPECT_EQ(cols[5], c.qual) << found;
    }
    if (!c.infoHas.empty()) {
      // Whole items are compared, so MQ=60.00 is not found inside RAW_MQ=60.00 or MQ=60.001.
      const std::vector<std::string> items = split(cols[7], ';');
      EXPECT_NE(std::find(items.begin(), items.end(), c.infoHas), items.end()) << found;
    }
    for (const SampleCheck& s : c.samples)
      EXPECT_EQ(formatValue(found, s.sample, s.key), s.value) << s.key << " in " << found;
  }
}

}  // namespace

namespace {

// The annotation words take fields out of the joint records as they do
// for the callers of reads: a name is dropped in the form the output has,
// although the inputs bring it in its GVCF form (RAW_MQ for MQ, FORMAT SB
// for FS and SOR) or as a value of their own (MQ). The header loses the
// line of what no record holds. A name's last word counts.
TEST(DEREdudidCases, AnnotationExclusionsTakeTheirFieldsOut) {
  const Reference& r = reference();
  const std::string b300 = r.at("c1", 300), y300 = std::string(1, r.other("c1", 300));
  // The fixture's header does not declare SB or RAW_MQ, so both are inserted ahead of its INFO DP
  // line. That line has to exist: without it find returns npos and insert throws.
  auto headerOf = [](const std::string& sample) {
    std::string h = gvcfHeader({sample});
    return h.insert(h.find("##INFO=<ID=DP,"),
                    "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"Strand counts\">\n"
                    "##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description=\"Raw mapping quality\">\n");
  };
  // The SB counts agree with the other fields: in 3,7,6,4 the first pair and the second pair each
  // add up to 10, as in AD 10,10, and all four to the DP of 20.
  auto record = [&](const std::string& info, const std::string& sb) {
    return "c1 300 . " + b300 + " " + y300 + ",<NON_REF> . . " + info + " GT:AD:DP:PL:SB 0/1:10,10,0:20:" + kHet +
           ":" + sb + "\n";
  };
  // A key in neither list is not checked in that row. In the fifth row the second option brings MQ
  // back after the first removed it, and FS stays out.
  struct Row {
    std::vector<std::string> words;
    std::vector<std::string> kept, gone;  // INFO keys of the record at c1:300
  } rows[] = {
      {{}, {"MQ", "FS", "SOR", "DP", "QD"}, {"RAW_MQ"}},
      {{"--annotation", "!MQ"}, {"FS", "SOR", "DP"}, {"MQ", "RAW_MQ"}},
      {{"--annotation", "!FS,!SOR"}, {"MQ", "DP"}, {"FS", "SOR"}},
      {{"--annotation", "!FS"}, {"MQ", "SOR"}, {"FS"}},
      {{"--annotation", "!MQ", "--annotation", "!FS,MQ"}, {"MQ", "SOR"}, {"FS"}},
      {{"--annotation", "!QD,!DP"}, {"MQ", "FS"}, {"QD", "DP"}},
  };
  // Every row runs with both input forms, since MQ can be computed from RAW_MQ or come in as a
  // value of its own, and an exclusion must work on either path.
  for (bool ownMq : {false, true}) {
    for (const Row& row : rows) {
      std::string what = ownMq ? "inputs with MQ:" : "inputs with RAW_MQ:";
      for (const std::string& w : row.words) what += " " + w;
      SCOPED_TRACE(what);
      TempDir dir;
      std::vector<std::string> algo = row.words;
      algo.push_back(dir.path("out.vcf.gz"));
      const std::string info = ownMq ? "DP=20;MQ=55.00" : "DP=20;RAW_MQ=72000";
      algo.push_back(writeGvcf(dir, "s0", {"S0"}, record(info, "3,7,6,4"), headerOf("S0")));
      algo.push_back(writeGvcf(dir, "s1", {"S1"}, record(info, "5,5,2,8"), headerOf("S1")));
      const ProgramResult run = runJoint({"-t", "2"}, algo);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      const std::vector<std::string> records = dataLines(dir.path("out.vcf.gz"));
      // This guards the use of records[0] below; both inputs have their one record at c1:300, so
      // they must merge into a single line.
      ASSERT_EQ(records.size(), 1u);
      std::vector<std::string> keys;
      // The key is the part before "=", so the values play no role in this test.
      for (const std::string& item : split(split(records[0], '\t')[7], ';')) keys.push_back(split(item, '=')[0]);
      const std::string headerText = shell("bgzip -dc '" + dir.path("out.vcf.gz") + "' | grep '^##INFO'");
      for (const std::string& k : row.kept) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k << " in " << records[0];
        // The comma closes the ID, so MQ does not match a longer name that starts with it, and the
        // full prefix keeps it from matching RAW_MQ.
        EXPECT_NE(headerText.find("##INFO=<ID=" + k + ","), std::string::npos) << k;
      }
      for (const std::string& k : row.gone) {
        EXPECT_EQ(std::find(keys.begin(), keys.end(), k), keys.end()) << k << " in " << records[0];
        EXPECT_EQ(headerText.find("##INFO=<ID=" + k + ","), std::string::npos) << k;
      }
      // SB is there in both inputs but is expected to be missing from the output whatever the
      // annotation words say, even in the row without any.
      EXPECT_EQ(formatValue(records[0], 0, "SB"), "(absent)") << records[0];
    }
  }
}

}  // namespace
