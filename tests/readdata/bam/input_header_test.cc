// Merging the inputs' headers: every fault of every input reported in one
// run before the merge fails; read groups, samples, contig tables and kept
// header lines of a good merge; read-group lookup per record; the contig
// check against the reference; and output header building.

#include "readdata/align/input_header.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "readdata/bam/bam_index.h"
#include "base/error.h"
#include "readdata/bam/read_cache_fixture.h"
#include "readdata/align/output_header.h"
#include "readdata/align/record_fixture.h"
#include "test_support.h"

namespace {

using cachetest::Inputs;

// Used both as @SQ text and, through the default argument of bam(), as the binary contig list, so
// text and binary agree unless a case passes its own list.
const std::string kSq = "@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:500\n";
// A header that merges without a complaint. Cases append a faulty line to it, which leaves that
// line as the only source of an error. It is built from kSq at start-up, so it must stay below it.
const std::string kGood = "@HD\tVN:1.6\tSO:coordinate\n" + kSq + "@RG\tID:a\tSM:s\n";

// The outcome of one merge. When the constructor throws, header stays null and err and thrown are
// filled; when it succeeds, header is set and both strings stay empty.
struct Merge {
  std::string err;     // the lines of the error, each with its newline
  std::string thrown;  // what()
  std::string printed;
  std::unique_ptr<InputHeader> header;
};

// The problems come as the error's lines ahead of its closing line, and
// nothing is printed.
Merge merge(const std::vector<std::string>& paths) {
  // Must outlive the constructor call below, because it owns the handles that InputHeader receives
  // as raw pointers.
  Inputs in(paths, false);
  Merge m;
  // Capture ends after the catch block, so it is released whether or not the constructor throws.
  // gtest allows one stderr capture at a time, and a return in between would break the next one.
  testing::internal::CaptureStderr();
  try {
    m.header = std::make_unique<InputHeader>(in.handles);
  } catch (const ComponentError& e) {
    // Kept apart from detail(): the cases expect what() to hold the closing line alone, while
    // detail() holds the problems too.
    m.thrown = e.what();
    EXPECT_EQ(e.kind(), ErrorKind::input);
    const std::string closing = "Invalid input BAM files";
    // detail() ends without a newline, so one is added to make the closing line end like the
    // others. For "X\nInvalid input BAM files" the last 24 characters (23 and the newline) are
    // checked and then cut, which leaves "X\n".
    m.err = e.detail() + "\n";
    EXPECT_EQ(m.err.substr(m.err.size() - closing.size() - 1), closing + "\n");
    m.err.resize(m.err.size() - closing.size() - 1);
  }
  m.printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.printed, "");
  if (m.header) m.header->inputs.clear();  // the handles die with `in`
  return m;
}

// Gives a test its own scratch directory and a way to write header-only BAMs into it.
class InputHeaderMerge : public ::testing::Test {
 protected:
  // bam() compresses its bytes with bgzip, so no test of this fixture can build its input without
  // that tool.
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("bgzip"); }
  bamtest::TempDir dir;
  // Numbers the files in0, in1 and so on, so that inputs made later in a test do not overwrite
  // earlier ones that are still needed.
  int n = 0;
  // A header-only BAM with exactly `text`; binary contigs from `sq`.
  std::string bam(const std::string& text, const std::string& sq = kSq) {
    // The helper takes the contig lines before the text, the reverse of this method's order. Both
    // are strings, so swapping them would still compile.
    return cachetest::bamWithHeaderText(dir, "in" + std::to_string(n++), sq, text);
  }
};

// The whole error text is compared, so a case also fails when its fault sets off a second message.
TEST_F(InputHeaderMerge, EachFaultGivesItsLineThenFails) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;  // one header per input
    // Read only for the input at position 1, so it has no effect in cases with a single text.
    std::string sq2;                 // binary contigs of the second input
    // The paths are not known until bam() has written the files, hence the placeholders.
    std::string expect;              // with P0/P1 for the paths
  } cases[] = {
      {"unsorted", {"@HD\tVN:1.6\tSO:unsorted\n" + kSq + "@RG\tID:a\tSM:s\n"}, "",
       "BAM file P0 is not sorted by coordinate\n"},
      {"no SO", {"@HD\tVN:1.6\n" + kSq + "@RG\tID:a\tSM:s\n"}, "",
       "BAM file P0 is not sorted by coordinate\n"},
      {"no @HD", {kSq + "@RG\tID:a\tSM:s\n"}, "",
       "The header line (@HD) is missing in BAM file P0\n"},
      {"no @RG", {"@HD\tVN:1.6\tSO:coordinate\n" + kSq}, "",
       "There is no readgroup (@RG) in BAM file P0\n"},
      {"RG without ID", {kGood + "@RG\tSM:s\n"}, "", "Readgroup from P0 does not have ID\n"},
      {"RG without SM", {kGood + "@RG\tID:b\tLB:x\n"}, "",
       "Readgroup b from BAM file P0 has no SM tag\n"},
      {"duplicate RG", {kGood + "@RG\tID:a\tSM:s\n"}, "",
       "Readgroup a occurred more than once in BAM file P0\n"},
      {"SQ without SN", {kGood + "@SQ\tLN:5\tM5:ff\n@SQ\tLN:6\n"}, "",
       "BAM file P0 does not have SN at one @SQ line\n"},
      {"M5 conflict",
       {kGood + "@SQ\tSN:c1\tLN:1000\tM5:aa\n", kGood + "@SQ\tSN:c1\tLN:1000\tM5:bb\n"}, kSq,
       "BAM file P1 @SQ SN:c1 M5:bb does not match M5:aa from previous input files\n"},
      {"AH on one side only",
       {"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:500\tAH:*\n"
        "@RG\tID:a\tSM:s\n",
        kGood},
       kSq,
       "Inconsistent AH tag in @SQ lines for SN:c2 in the input headers\n"},
      {"length conflict", {kGood, kGood}, "@SQ\tSN:c1\tLN:1200\n@SQ\tSN:c2\tLN:500\n",
       "Incompatible contig length (c1) among input BAM files\n"},
      {"RG attributes differ", {kGood, "@HD\tVN:1.6\tSO:coordinate\n" + kSq + "@RG\tID:a\tSM:t\n"},
       kSq, "Readgroup a with different attributes is present in multiple bam files: P0, P1.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    // The second input can get binary contigs that disagree with its own text. In the length
    // conflict case both texts say c1 is 1000 long and only the binary list says 1200, so the
    // error must come from the binary lists.
    for (size_t i = 0; i < c.texts.size(); ++i)
      paths.push_back(bam(c.texts[i], i == 1 ? c.sq2 : kSq));
    Merge m = merge(paths);
    // One pass over the text: a scratch name put in may itself hold "P0".
    std::string expect;
    for (size_t at = 0; at < c.expect.size(); ++at) {
      // Zero marks the end of the string, so a final P is copied as an ordinary character.
      const char d = at + 1 < c.expect.size() ? c.expect[at + 1] : 0;
      // Only P followed by the number of an existing input is replaced. With two paths P0 and P1
      // match, while other uses of the letter P are copied as they are.
      if (c.expect[at] == 'P' && d >= '0' && size_t(d - '0') < paths.size()) {
        expect += paths[size_t(d - '0')];
        // Steps onto the digit; the loop's own increment then moves past it.
        ++at;
      } else {
        expect += c.expect[at];
      }
    }
    EXPECT_EQ(m.err, expect) << c.what;
    EXPECT_EQ(m.thrown, "Invalid input BAM files") << c.what;
  }
}

// Three inputs with different faults, some within one file and some only visible between files.
// None of them may hide another.
TEST_F(InputHeaderMerge, AllProblemsOfAllInputsInOneRun) {
  std::string a = bam("@HD\tVN:1.6\tSO:queryname\n" + kSq + "@RG\tID:x\tSM:s\tPL:P\n@RG\tSM:q\n");
  // The text repeats c1 with length 1000 and only the binary list says 999. Group x differs from
  // the first input's in PL alone, Q against P.
  std::string b = bam(kSq + "@RG\tID:x\tSM:s\tPL:Q\n@RG\tID:y\n",
                      "@SQ\tSN:c1\tLN:999\n@SQ\tSN:c2\tLN:500\n");
  std::string c = bam("@HD\tVN:1.6\tSO:coordinate\n" + kSq);
  Merge m = merge({a, b, c});
  // The order is part of the check: the contig conflict first, then the faults of single inputs in
  // input order, and last the read group conflict, which names both files that hold x.
  EXPECT_EQ(m.err, "Incompatible contig length (c1) among input BAM files\n"
                   "BAM file " + a + " is not sorted by coordinate\n"
                   "Readgroup from " + a + " does not have ID\n"
                   "Readgroup y from BAM file " + b + " has no SM tag\n"
                   "The header line (@HD) is missing in BAM file " + b + "\n"
                   "There is no readgroup (@RG) in BAM file " + c + "\n"
                   "Readgroup x with different attributes is present in multiple bam files: " +
                   a + ", " + b + ".\n");
  EXPECT_EQ(m.thrown, "Invalid input BAM files");
}

TEST_F(InputHeaderMerge, HeaderAndIndexNameTheSameContigCount) {
  // A binary contig list that lost its entries while the index kept them:
  // every placed read would be out of reach.
  std::string p = bam(kGood, "");
  // The binary list has 0 contigs in both rounds. An index of 2 must be refused, and an index of 0
  // must pass, which shows that the mismatch is the fault and not the empty list.
  for (int indexed : {2, 0}) {
    // Opened anew in each round, so the index set in the first is not carried into the second.
    Inputs in({p}, false);
    auto* idx = new BamIndex(p, "0");
    // Sets the number of contigs in the index directly, so no .bai file has to be written or
    // loaded.
    idx->resize(indexed);
    in.handles[0]->setIndex(idx);
    testing::internal::CaptureStderr();
    std::string thrown;
    try {
      InputHeader header(in.handles);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (indexed == 2) {
      // This message is expected on stderr, while the exception carries the closing line.
      EXPECT_EQ(err, "BAM file " + p + ": its header has 0 contigs but its index has 2\n");
      EXPECT_EQ(thrown, "Invalid input BAM files");
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(thrown, "");
    }
  }
}

TEST_F(InputHeaderMerge, GoodInputsMergeContigsGroupsAndLines) {
  std::string a = bam("@HD\tVN:1.6\tSO:coordinate\n" + kSq +
                      "@SQ\tSN:c1\tLN:1000\tM5:m1\tAS:asm\n"
                      "@RG\tID:a\tSM:s1\tPL:ILLUMINA\tLB:l\tCN:c\tPU:u\n@RG\tID:b\tSM:s2\n"
                      "@PG\tID:p1\n@CO\tfirst\n@XX\tother\n");
  std::string b = bam("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c2\tLN:500\tUR:u2\n"
                      "@SQ\tSN:c3\tLN:70\n@SQ\tSN:c1\tLN:1000\tM5:m1\tAS:other\n"
                      "@RG\tID:a\tSM:s1\tPL:ILLUMINA\tLB:l\tCN:c\tPU:u\n@RG\tID:c\tSM:s1\n"
                      "@PG\tID:p2\n",
                      "@SQ\tSN:c2\tLN:500\n@SQ\tSN:c3\tLN:70\n@SQ\tSN:c1\tLN:1000\n");
  Merge m = merge({a, b});
  ASSERT_TRUE(m.header) << m.err;
  EXPECT_EQ(m.err, "");
  const InputHeader& h = *m.header;
  ASSERT_EQ(h.contigs.size(), 3u);
  EXPECT_STREQ(h.contigs[2].name, "c3");  // first seen order; the extra contig last
  EXPECT_EQ(h.contigs[2].length, 70u);
  // One slot per merged contig, holding that contig's number in the input, or -1 when the input
  // lacks it. The merged order is c1, c2, c3; the second input lists c2, c3, c1, so its map is 2,
  // 0, 1.
  EXPECT_EQ(h.tidMaps[0], (std::vector<int32_t>{0, 1, -1}));
  EXPECT_EQ(h.tidMaps[1], (std::vector<int32_t>{2, 0, 1}));
  // These names keep the input's own order, so position 2 of the second input is c1 although c1 is
  // merged contig 0.
  EXPECT_STREQ(h.inputContigNames[1][2], "c1");
  EXPECT_EQ(h.getContigIndex("c3"), 2);
  EXPECT_EQ(h.getContigIndex("c1"), 0);
  // An unknown name and a null name both give -1 rather than an error.
  EXPECT_EQ(h.getContigIndex("c4"), -1);
  EXPECT_EQ(h.getContigIndex(nullptr), -1);

  // Groups are kept per input, so the shared ID a appears twice here, while rgLines below holds
  // its identical line once: four groups, three lines.
  ASSERT_EQ(h.readGroups.size(), 4u);  // a, b from the first input; a, c from the second
  EXPECT_EQ(h.rgLines, (std::vector<std::string>{
                           "@RG\tID:a\tSM:s1\tPL:ILLUMINA\tLB:l\tCN:c\tPU:u", "@RG\tID:b\tSM:s2",
                           "@RG\tID:c\tSM:s1"}));
  const ReadGroup& a0 = h.readGroups[0];
  EXPECT_STREQ(a0.platform, "ILLUMINA");
  EXPECT_STREQ(a0.library, "l");
  EXPECT_STREQ(a0.center, "c");
  EXPECT_STREQ(a0.platformUnit, "u");
  // A tag that the @RG line lacks is a null pointer, not an empty string.
  EXPECT_EQ(h.readGroups[1].platform, nullptr);
  // The per-input map gives positions in the common readGroups list. The first input takes 0 and
  // 1, so a of the second input is 2.
  EXPECT_EQ(h.readGroupIds[1].at("a"), 2);
  EXPECT_EQ(h.readGroups[2].index, 2);
  // Groups point back to their header. It sits behind a unique_ptr, so returning Merge by value
  // does not move it and the pointer stays valid.
  EXPECT_EQ(h.readGroups[2].header, m.header.get());
  // Groups with the same SM share one sample.
  EXPECT_EQ(h.sampleNames.size(), 2u);
  // Group c exists only in the second input, but its SM is s1, which a of the first input already
  // entered as sample 0.
  EXPECT_EQ(h.readGroups[3].sampleIndex, 0);
  EXPECT_STREQ(h.readGroups[3].sample, "s1");

  EXPECT_EQ(h.pgLines, (std::vector<std::string>{"@PG\tID:p1", "@PG\tID:p2"}));
  EXPECT_EQ(h.coLines, std::vector<std::string>{"@CO\tfirst"});
  EXPECT_EQ(h.otherLines, std::vector<std::string>{"@XX\tother"});
  // The first @SQ line for c1 has no M5; the value comes from a later line of the same input, and
  // the second input agrees with it.
  EXPECT_EQ(h.sqM5.at("c1"), "m1");
  // The first line for a contig, and the union of its tags (first value kept).
  EXPECT_EQ(h.sqEntries.at("c1").first, "@SQ\tSN:c1\tLN:1000");
  // The second input says AS:other. Unlike a differing M5, this is no fault, and the earlier value
  // stays.
  EXPECT_EQ(h.sqEntries.at("c1").second.at("AS"), "asm");
  EXPECT_EQ(h.sqEntries.at("c2").second.at("UR"), "u2");
}

// Writes no BAM, so it does not use the fixture and runs without bgzip.
TEST(InputHeaderEmpty, NoInputsGiveAnEmptyHeader) {
  InputHeader h(std::vector<BAMHandle*>{});
  EXPECT_TRUE(h.contigs.empty());
  EXPECT_TRUE(h.readGroups.empty());
}

TEST_F(InputHeaderMerge, RecordReadGroupLookup) {
  std::string a = bam(kGood);
  Inputs in({a}, false);
  InputHeader h(in.handles);
  struct Case {
    std::string aux;
    std::string error;  // empty: found
  } cases[] = {
      {testfx::auxZ("RG", "a"), ""},
      {"", "Read (r1 from " + a + ") has no readgroup"},
      {testfx::auxZ("XX", "a"), "Read (r1 from " + a + ") has no readgroup"},
      // Only a string names a read group.
      {testfx::auxI("RG", 97), "Read (r1 from " + a + ") has no readgroup"},
      {testfx::auxZ("RG", "zz"),
       "Read (r1 from " + a + ") has a readgroup (zz) not present in the BAM header"},
  };
  for (const Case& c : cases) {
    testfx::Rec rec("r1", 0, 10, "4M", "ACGT", 0, 60, c.aux);
    if (c.error.empty()) {
      // Compared by address: the lookup returns a pointer into readGroups, not a copy.
      EXPECT_EQ(h.getReadGroup(rec.r, 0), &h.readGroups[0]);
      continue;
    }
    try {
      h.getReadGroup(rec.r, 0);
      // Reached only when the lookup returned normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "no throw for " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The reference's contig list: names are borrowed, so they live here.
std::vector<Contig> refList(const std::vector<std::pair<const char*, uint32_t>>& contigs) {
  // The callers pass string literals, which last for the whole run, so the pointers copied into
  // Contig stay valid after the argument list is gone.
  std::vector<Contig> out;
  for (const auto& [name, len] : contigs) out.push_back(Contig{name, 0, len});
  return out;
}

TEST_F(InputHeaderMerge, ReferenceCheckMessagesAndReordering) {
  // Holds c0, which the accepted inputs lack: a reference may have contigs that no input names.
  const std::vector<Contig> ref = refList({{"c0", 50}, {"c1", 1000}, {"c2", 500}, {"c3", 70}});
  auto rg = std::string("@RG\tID:a\tSM:s\n");
  // Text and binary list come from the same lines, so the merge itself succeeds and only
  // checkReference can object.
  auto input = [&](const std::string& sq) {
    return bam("@HD\tVN:1.6\tSO:coordinate\n" + sq + rg, sq);
  };
  std::string ordered = input("@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:500\n");
  std::string later = input("@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c3\tLN:70\n");  // c3 only here
  std::string missing = input("@SQ\tSN:c1\tLN:1000\n@SQ\tSN:cX\tLN:5\n@SQ\tSN:cY\tLN:5\n");
  std::string resized = input("@SQ\tSN:c1\tLN:1001\n");
  std::string inverted = input("@SQ\tSN:c2\tLN:500\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c0\tLN:50\n");
  std::string renamed;  // another assembly's names: more than a message lists
  // Seven names, two more than the message spells out, so the expected text ends in "and 2 more".
  for (int k = 1; k <= 7; ++k) renamed += "@SQ\tSN:NC_00000" + std::to_string(k) + ".1\tLN:100\n";
  std::string otherAssembly = input(renamed);
  const std::string fix = "; use the reference the BAM was aligned to\n";

  struct Case {
    std::vector<std::string> paths;
    int result;
    std::string err;
  } cases[] = {
      {{ordered}, 0, ""},
      {{missing}, -1, "BAM file " + missing + " has 2 contigs that the reference ref.fa lacks: cX, cY" + fix},
      {{resized}, -1,
       "BAM file " + resized + " has 1 contig of another length than in the reference ref.fa: c1 (1001 bases, 1000 "
       "in the reference)" + fix},
      {{otherAssembly}, -1,
       "BAM file " + otherAssembly +
           " has 7 contigs that the reference ref.fa lacks: NC_000001.1, NC_000002.1, NC_000003.1, NC_000004.1, "
           "NC_000005.1 and 2 more" + fix},
      // Each input is named once, whichever of them lacks the contigs.
      {{ordered, missing}, -1, "BAM file " + missing + " has 2 contigs that the reference ref.fa lacks: cX, cY" + fix},
      // Sorting cannot help: the message names the FASTA and a reference
      // in the header's order as the fix.
      {{inverted}, -1,
       "Contigs in bam file " + inverted +
           " are not in the same order as the reference contigs. The input bam file need be "
           "sorted in the reference order.\n"
           "BAM file " + inverted + " lists its contigs in another order than the reference ref.fa; use the "
           "reference the BAM was aligned to, or write the reference in the BAM header's order and use that: "
           "{ samtools view -H " + inverted + " > reordered.header.sam && LC_ALL=C awk -F '\\t' '$1 == \"@SQ\" { "
           "for (i = 2; i <= NF; i++) if (substr($i, 1, 3) == \"SN:\") { print substr($i, 4); next } }' "
           "reordered.header.sam > reordered.contigs.txt && samtools faidx -r reordered.contigs.txt ref.fa > "
           "reordered.fa.part && ln reordered.fa.part reordered.fa && rm -- reordered.fa.part reordered.header.sam "
           "reordered.contigs.txt && { { samtools faidx reordered.fa; } || { rm -f -- reordered.fa reordered.fa.fai; "
           "false; }; }; } || { rm -f -- reordered.fa.part reordered.header.sam reordered.contigs.txt; false; }\n"},
  };
  for (const Case& c : cases) {
    Inputs in(c.paths, false);
    InputHeader h(in.handles);
    // Copied before the check, because checkReference may reorder the table in place.
    std::vector<Contig> before = h.contigs;
    testing::internal::CaptureStderr();
    int r = h.checkReference(ref, "ref.fa");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(r, c.result);
    // A refused reference must not add or drop contigs. The case with inverted order is left out
    // of this comparison.
    if (r < 0 && c.paths[0] != inverted) {
      EXPECT_EQ(h.contigs.size(), before.size());
    }
  }

  // Two inputs whose orders differ but each follows the reference: contigs
  // end up in reference order and every table is renumbered.
  Inputs in({later, ordered}, false);
  // The first input brings c1 and c3 and the second adds c2, so the merged order before the check
  // is c1, c3, c2.
  InputHeader h(in.handles);
  ASSERT_STREQ(h.contigs[1].name, "c3");  // first seen
  ASSERT_EQ(h.checkReference(ref, "ref.fa"), 0);
  // The reference has four contigs, but c0 is in neither input and is not added.
  ASSERT_EQ(h.contigs.size(), 3u);
  EXPECT_STREQ(h.contigs[0].name, "c1");
  EXPECT_STREQ(h.contigs[1].name, "c2");
  EXPECT_STREQ(h.contigs[2].name, "c3");
  EXPECT_EQ(h.contigIndex.at("c3"), 2);
  // Before the check this map was 0, 1, -1 for c1, c3, c2. Its slots move along with the contigs:
  // c2, which this input lacks, now comes second and c3 last.
  EXPECT_EQ(h.tidMaps[0], (std::vector<int32_t>{0, -1, 1}));
  EXPECT_EQ(h.tidMaps[1], (std::vector<int32_t>{0, 1, -1}));
}

TEST(OutputHeader, LinesContigsAndSqTags) {
  EXPECT_EQ(formatHeaderLine("PG", {}), "@PG");
  // Tags are written in the order given, not sorted.
  EXPECT_EQ(formatHeaderLine("PG", {{"ID", "x"}, {"VN", "1"}, {"CL", "a b"}}),
            "@PG\tID:x\tVN:1\tCL:a b");

  // 4000000000 fits in 32 unsigned bits but not in 31, so a signed step on the way to the text or
  // the length table would turn it into -294967296.
  std::vector<Contig> contigs = {{"c1", 0, 1000}, {"c2", 0, 4000000000u}};
  // A null first argument selects the default @HD line that is expected below.
  BamHeader* h = buildBamHeader(nullptr, contigs, {}, {}, {}, {}, {});
  EXPECT_STREQ(h->text, "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n"
                        "@SQ\tSN:c2\tLN:4000000000\n");
  EXPECT_EQ(h->textLength, strlen(h->text));
  ASSERT_EQ(h->targetCount, 2);
  EXPECT_STREQ(h->targetNames[1], "c2");
  EXPECT_EQ(h->targetLengths[1], 4000000000u);
  // Frees what the header points to but not the struct, which needs its own free. The order
  // matters, since the first call still reads through h.
  bam_header_free(h);
  free(h);

  std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> sq;
  // Only c2 has an entry, so the line for c1 has to be made from the contig table alone. SN and LN
  // are also among the tags here and must not be written twice.
  sq["c2"] = {"@SQ\tSN:c2\tLN:4000000000",
              {{"SN", "c2"}, {"LN", "4000000000"}, {"UR", "file:x"}, {"M5", "abc"}}};
  h = buildBamHeader("@HD\tVN:1.6", contigs, sq, {"@RG\tID:a"}, {"@PG\tID:me"}, {"@CO\tc"},
                     {"@XX\ty"});
  // The given @HD replaces the default, and the remaining groups follow as @SQ, @RG, @PG, @CO and
  // other lines. The lines are passed without newlines, so the builder ends them. M5 precedes UR
  // because the map is sorted by tag.
  EXPECT_STREQ(h->text, "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:1000\n"
                        "@SQ\tSN:c2\tLN:4000000000\tM5:abc\tUR:file:x\n"
                        "@RG\tID:a\n@PG\tID:me\n@CO\tc\n@XX\ty\n");
  bam_header_free(h);
  free(h);
}

}  // namespace
