// The evaluation's record view (variant type, first alleles, genotype
// codes, match scores, concordance) and the strata iteration, on lines
// built in memory.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/eval/eval_record.h"
#include "algo/varcal/eval/eval_strata.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Parsed lines that stay alive for the test's views.
class Lines {
 public:
  const VCFLine* add(const std::string& text) {
    texts_.push_back(std::make_unique<std::vector<char>>(text.begin(), text.end()));
    texts_.back()->push_back('\0');
    lines_.push_back(std::make_unique<VCFLine>());
    EXPECT_EQ(lines_.back()->parse(texts_.back()->data()), 0) << text;
    return lines_.back().get();
  }
  // A site line with REF, ALT and optional FILTER and sample columns.
  EvalRecord view(const std::string& ref, const std::string& alt, const std::string& samples = "",
                  const std::string& filter = "PASS") {
    std::string text = "chr1\t100\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t.";
    if (!samples.empty()) text += "\tGT\t" + samples;
    return EvalRecord(add(text), 0);
  }

 private:
  std::vector<std::unique_ptr<std::vector<char>>> texts_;
  std::vector<std::unique_ptr<VCFLine>> lines_;
};

std::string text(const Allele& a) { return std::string(a.seq, size_t(a.len)); }

TEST(EvalRecord, TypeMaskAltCountAndFirstAlleles) {
  struct Case {
    const char* ref;
    const char* alt;
    int mask;
    int altCount;
    const char* firstAlt;
  };
  const Case cases[] = {
      {"A", "G", kEvalSnp, 1, "G"},
      {"A", "AT", kEvalIndel, 1, "AT"},
      {"AT", "A", kEvalIndel, 1, "A"},
      {"AT", "GTT", kEvalIndel, 1, "GTT"},
      {"AC", "GT", kEvalMnp, 1, "GT"},
      {"AC", "AC", 0, 1, "AC"},                      // an ALT equal to REF adds no bit
      {"A", "G,AT", kEvalSnp | kEvalIndel, 2, "G"},  // mixed
      {"AC", "A,<DEL>", kEvalIndel | kEvalSymbolic, 2, "A"},
      {"A", "<>", kEvalIndel, 1, "<>"},              // too short to be symbolic
      {"C", ".", 0, 0, "."},
      {"C", ".,T", kEvalSnp, 1, ".,T"},              // a first "." keeps the rest of the column
  };
  Lines lines;
  for (const Case& c : cases) {
    EvalRecord r = lines.view(c.ref, c.alt);
    EXPECT_EQ(r.typeMask, c.mask) << c.ref << " " << c.alt;
    EXPECT_EQ(r.altCount, c.altCount) << c.ref << " " << c.alt;
    EXPECT_EQ(text(r.alt), c.firstAlt) << c.ref << " " << c.alt;
    EXPECT_EQ(text(r.ref), c.ref);
  }
}

TEST(EvalRecord, GenotypeCodes) {
  struct Case {
    const char* column;
    int code;
  };
  const Case cases[] = {
      {"./.", kGtNoCall}, {".|.:3", kGtNoCall}, {"0/0", kGtHomRef},  {"0|0:5", kGtHomRef},
      {"1/1", kGtHomVar}, {"2|2", kGtHomVar},   {"0/1", kGtHet},     {"1/2", kGtHet},
      {"10/10", kGtHomVar}, {"0/00", kGtHomRef}, {".", kGtOther},    {"1", kGtOther},
      {"./1", kGtOther},  {"0/.", kGtOther},    {"", kGtOther},      {"1/", kGtOther},
  };
  for (const Case& c : cases) EXPECT_EQ(genotypeCode(c.column), c.code) << c.column;

  Lines lines;
  EvalRecord three = lines.view("A", "G", "0/1\t1/1\t./.");
  EXPECT_EQ(three.genotypes(), (std::vector<int8_t>{kGtHet, kGtHomVar, kGtNoCall}));
  EXPECT_EQ(three.hetCount(), 1);
  EXPECT_EQ(three.homVarCount(), 1);
  // A sites-only line counts as one sample of unknown genotype.
  EXPECT_EQ(lines.view("A", "G").genotypes(), (std::vector<int8_t>{kGtOther}));
}

TEST(EvalRecord, MatchScores) {
  struct Case {
    const char* evalRef;
    const char* evalAlt;
    const char* compRef;
    const char* compAlt;
    int score;
  };
  const Case cases[] = {
      {"A", "G", "A", "G", 2},    // same SNP
      {"A", "G", "A", "T", 1},    // same type, other allele
      {"A", "G", "A", "AT", 0},   // SNP against indel
      {"C", ".", "C", "T", 1},    // a reference call matches anything
      {"C", ".", "C", "CTT", 1},
      {"C", ".", "C", ".", 2},
      {"A", "G,AT", "A", "G", 0},  // mixed against SNP: masks differ
      {"A", "G,T", "A", "G", 2},   // the first ALT decides
      {"AT", "A", "ATT", "A", 1},  // same type, other REF
  };
  Lines lines;
  for (const Case& c : cases)
    EXPECT_EQ(lines.view(c.evalRef, c.evalAlt).match(lines.view(c.compRef, c.compAlt)), c.score)
        << c.evalRef << ">" << c.evalAlt << " vs " << c.compRef << ">" << c.compAlt;
}

TEST(EvalRecord, Concordance) {
  struct Case {
    const char* ref;
    const char* alt;
    const char* otherRef;
    const char* otherAlt;
    bool concordant;
  };
  const Case cases[] = {
      {"A", "G", "A", "G", true},
      {"A", "G", "A", "T", false},
      {"A", "G", "G", "A", true},      // REF and ALT swapped
      {"A", "G", "C", "G", false},     // REF is neither of the other's alleles
      {"A", "G,T", "A", "T,G", true},  // every allele found
      {"A", "G,T", "A", "G", false},
      {"A", "G", "A", "G,T", true},    // one side biallelic: allele lists
      {"C", ".", "C", "T", false},     // "." is not among C, T
      {"A", "<*:DEL>", "A", "<*:DEL>", true},
  };
  Lines lines;
  for (const Case& c : cases)
    EXPECT_EQ(lines.view(c.ref, c.alt).concordant(lines.view(c.otherRef, c.otherAlt)), c.concordant)
        << c.ref << ">" << c.alt << " vs " << c.otherRef << ">" << c.otherAlt;
}

TEST(EvalRecord, FilterAndTransition) {
  Lines lines;
  for (const char* f : {".", "PASS"}) EXPECT_FALSE(lines.view("A", "G", "", f).isFiltered()) << f;
  for (const char* f : {"LowQual", "pass", "PASS;q10"}) EXPECT_TRUE(lines.view("A", "G", "", f).isFiltered()) << f;
  for (const char* pair : {"AG", "GA", "CT", "TC"})
    EXPECT_TRUE(lines.view(std::string(1, pair[0]), std::string(1, pair[1])).isTransition()) << pair;
  for (const char* pair : {"AC", "AT", "GC", "GT", "ag"})
    EXPECT_FALSE(lines.view(std::string(1, pair[0]), std::string(1, pair[1])).isTransition()) << pair;
}

std::vector<int> visit(std::vector<std::vector<bool>> masks) {
  std::vector<int> out;
  for (StrataIterator it(std::move(masks)); it.index() >= 0; it.next()) out.push_back(it.index());
  return out;
}

TEST(StrataIterator, VisitsAllowedStrataInOrder) {
  // Digits 2 x 3 x 1 x 3, the first the most significant.
  EXPECT_EQ(visit({{false, true}, {false, false, true}, {true}, {true, false, true}}),
            (std::vector<int>{15, 17}));
  EXPECT_EQ(visit({{true, true}, {true}}), (std::vector<int>{0, 1}));
  EXPECT_EQ(visit({{true, false, true}, {true, true}}), (std::vector<int>{0, 1, 4, 5}));
  // A mask with no state, or a stratifier without states, gives nothing.
  EXPECT_TRUE(visit({{true, true}, {false, false}}).empty());
  EXPECT_TRUE(visit({{true}, {}}).empty());
}

TEST(Stratifiers, NoveltyAndTracks) {
  auto strat = makeStratifiers({"a", "b"}, {"x"}, {1});
  Lines lines;
  EvalRecord e = lines.view("A", "G");
  EvalRecord c = lines.view("A", "G");
  std::vector<bool> mask;
  strat[3]->stratify(EvalPair{&e, &c, 0, 1}, mask);
  EXPECT_EQ(mask, (std::vector<bool>{true, true, false}));
  strat[3]->stratify(EvalPair{&e, &c, 0, 0}, mask);  // track 0 is not known
  EXPECT_EQ(mask, (std::vector<bool>{true, false, true}));
  strat[3]->stratify(EvalPair{nullptr, &c, 0, 1}, mask);  // a comp record alone is novel
  EXPECT_EQ(mask, (std::vector<bool>{true, false, true}));
  strat[0]->stratify(EvalPair{&e, nullptr, 0, 1}, mask);
  EXPECT_EQ(mask, (std::vector<bool>{false, true}));
  EXPECT_STREQ(strat[2]->name(), "JexlExpression");
}

}  // namespace
