// The flag, mapping-quality and overclipping filters: option texts as the
// command line gives them (through the registry where the filter has a
// name), and their keep/drop decisions.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readdata/reads/flag_filter.h"
#include "readdata/reads/map_qual_filter.h"
#include "readdata/reads/overclipping_filter.h"
#include "readdata/reads/qualcal_filter.h"
#include "readdata/reads/read.h"
#include "readdata/align/record_fixture.h"

namespace {

// Creates a registered filter from a --read_filter text ("Name[,options]"),
// capturing what it prints.
std::unique_ptr<ReadFilter> create(const std::string& text, std::string* err) {
  size_t comma = text.find(',');
  std::string name = text.substr(0, comma);
  std::string options = comma == std::string::npos ? "" : text.substr(comma + 1);
  testing::internal::CaptureStderr();
  ReadFilter* f = readFilterRegistry().at(name)->create(
      comma == std::string::npos ? nullptr : options.c_str());
  *err = testing::internal::GetCapturedStderr();
  return std::unique_ptr<ReadFilter>(f);
}

TEST(BuiltinReadFilters, RegisteredVisibleInNameOrder) {
  const ReadFilterRegistry& reg = readFilterRegistry();
  auto mq = reg.find("MapQualFilter");
  auto oc = reg.find("OverclippingFilter");
  ASSERT_NE(mq, reg.end());
  ASSERT_NE(oc, reg.end());
  EXPECT_TRUE(mq->second->isVisible());
  EXPECT_TRUE(oc->second->isVisible());
  EXPECT_EQ(reg.count("FlagFilter"), 0u);  // made by code only
}

TEST(BuiltinReadFilters, OptionTexts) {
  struct Case {
    const char* text;
    bool accepted;
    const char* err;
  } cases[] = {
      {"MapQualFilter", true, ""},
      {"MapQualFilter,", true, ""},
      {"MapQualFilter,min_map_qual=0", true, ""},
      {"MapQualFilter,min_map_qual=+20", true, ""},
      // Numbers are read whole.
      {"MapQualFilter,min_map_qual=abc", false, "MapQualFilter: Invalid min_map_qual value abc\n"},
      {"MapQualFilter,min_map_qual=2O", false, "MapQualFilter: Invalid min_map_qual value 2O\n"},
      {"OverclippingFilter,min_align_len=3O", false, "OverclippingFilter: Invalid min_align_len value 3O\n"},
      {"MapQualFilter,min_mapq=5", false, "MapQualFilter: Unknown option min_mapq\n"},
      // The map is walked in key order, so messages come in key order.
      {"MapQualFilter,zz=1,aa=2", false,
       "MapQualFilter: Unknown option aa\nMapQualFilter: Unknown option zz\n"},
      {"OverclippingFilter,min_align_len=-1", false,
       "OverclippingFilter: min_align_len need be non-negative\n"},
      {"OverclippingFilter,count_both_ends=TRUE", true, ""},
      {"OverclippingFilter,count_both_ends=maybe", false,
       "OverclippingFilter: Unknown count_both_ends val maybe\n"},
      {"OverclippingFilter,min_len=3", false, "OverclippingFilter: Unknown option min_len\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    std::unique_ptr<ReadFilter> f = create(c.text, &err);
    EXPECT_EQ(f != nullptr, c.accepted) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
  }
  std::string err;
  auto mq = create("MapQualFilter,min_map_qual=+20", &err);
  EXPECT_EQ(static_cast<MapQualFilter*>(mq.get())->min_map_qual, 20);
  auto dflt = create("MapQualFilter,", &err);
  EXPECT_EQ(static_cast<MapQualFilter*>(dflt.get())->min_map_qual, 10);
}

// How a --shard part records each registered filter: spellings of one
// effect (a default stated or left out, numbers and words typed otherwise,
// parameters in another order, settings that change nothing) record one
// text, and every other effect another. QualCalFilter is recorded by what
// it changes of its table (its path is recorded by content apart), the
// others by their settings text. Every filter in the registry has its rows.
TEST(BuiltinReadFilters, ARecordedFilterIsItsEffectWhateverItsSpelling) {
  const std::string t = "QualCalFilter,table=t.table";
  // Filter name -> groups of spellings; each group one effect.
  const std::map<std::string, std::vector<std::vector<std::string>>> spellings = {
      {"MapQualFilter",
       {{"MapQualFilter", "MapQualFilter,", "MapQualFilter,min_map_qual=10", "MapQualFilter,min_map_qual=+10",
         "MapQualFilter,min_map_qual=010"},
        {"MapQualFilter,min_map_qual=20", "MapQualFilter,min_map_qual=+20"},
        {"MapQualFilter,min_map_qual=0"}}},
      {"OverclippingFilter",
       {{"OverclippingFilter", "OverclippingFilter,min_align_len=30", "OverclippingFilter,count_both_ends=true",
         "OverclippingFilter,count_both_ends=TRUE,min_align_len=30",
         "OverclippingFilter,min_align_len=+30,count_both_ends=True"},
        {"OverclippingFilter,count_both_ends=false", "OverclippingFilter,min_align_len=30,count_both_ends=FALSE"},
        {"OverclippingFilter,min_align_len=20"},
        {"OverclippingFilter,min_align_len=20,count_both_ends=false"}}},
      {"QualCalFilter",
       {// As -q loads the table: a prior of 0 leaves each read group its
        // own estimate; rounding needs two levels; 6 is the table's floor.
        {t, t + ",indel=true", t + ",prior=0", t + ",rounding_down=true", t + ",rounding_down=false",
         t + ",min_qual=6", t + ",levels="},
        {t + ",indel=false", t + ",indel=FALSE,rounding_down=true"},
        {t + ",levels=10/20/30", t + ",levels=30/10/20", t + ",levels=10/20/20/30",
         t + ",levels=10/20/30,rounding_down=false"},
        {t + ",levels=10/20/30,rounding_down=true", t + ",rounding_down=TRUE,levels=30/20/10"},
        {t + ",levels=10", t + ",levels=10,rounding_down=true"},
        // Two levels of one, not the one-level map.
        {t + ",levels=10/10", t + ",levels=10/10/10"},
        {t + ",levels=10/10,rounding_down=true"},
        {t + ",min_qual=10", t + ",min_qual=+10"},
        {t + ",prior=5", t + ",prior=5.0", t + ",prior=+5", t + ",prior=0.5e1"},
        {t + ",prior=5.5"},
        {t + ",levels=20/10,rounding_down=true,indel=false,min_qual=8,prior=30",
         t + ",prior=30,min_qual=8,indel=false,rounding_down=true,levels=10/20"}}},
  };
  // Every registered filter but those read_filter_test.cc registers in
  // this program.
  const std::set<std::string> testFilters = {"UnitPicky", "_UnitPicky"};
  for (const auto& [name, builder] : readFilterRegistry())
    EXPECT_TRUE(spellings.count(name) || testFilters.count(name)) << name << " has no spellings in the table";
  for (const auto& [name, groups] : spellings) {
    std::set<std::string> effects;
    for (const std::vector<std::string>& group : groups) {
      std::set<std::string> recorded;
      for (const std::string& text : group) {
        std::string err;
        std::unique_ptr<ReadFilter> f = create(text, &err);
        ASSERT_TRUE(f) << text << ": " << err;
        const auto* qualcal = dynamic_cast<const QualCalFilter*>(f.get());
        recorded.insert(qualcal ? qualcal->tableSettingsText() : f->settingsText());
      }
      EXPECT_EQ(recorded.size(), 1u) << group.front() << ": one effect recorded as " << recorded.size() << " texts";
      EXPECT_TRUE(effects.insert(*recorded.begin()).second)
          << group.front() << " records " << *recorded.begin() << " as another effect does";
    }
  }
  std::string err;
  EXPECT_EQ(create("MapQualFilter", &err)->settingsText(), "MapQualFilter,min_map_qual=10");
  EXPECT_EQ(create("OverclippingFilter", &err)->settingsText(),
            "OverclippingFilter,count_both_ends=true,min_align_len=30");
  auto full = create(t + ",levels=20/10/20,rounding_down=true,indel=false,min_qual=8,prior=30", &err);
  EXPECT_EQ(dynamic_cast<const QualCalFilter&>(*full).tableSettingsText(),
            "indel=false,levels=10/20,rounding_down=true,min_qual=8,prior=30");
  EXPECT_EQ(dynamic_cast<const QualCalFilter&>(*create(t, &err)).tableSettingsText(), "");
}

// A run's filters as a part records them: the set of those that change
// which reads are kept. A filter that keeps every read, or every read
// another keeps, is left out; the set recreated from its texts keeps the
// very reads the whole list keeps, over reads at each threshold's edge.
TEST(BuiltinReadFilters, ARunsFiltersRecordWhatTheyKeepTogether) {
  const std::string mq = "MapQualFilter,min_map_qual=", oc = "OverclippingFilter,count_both_ends=";
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"MapQualFilter,min_map_qual=0"}, {}},
      {{"MapQualFilter", "MapQualFilter,min_map_qual=+10"}, {mq + "10"}},
      {{"MapQualFilter,min_map_qual=20", "MapQualFilter"}, {mq + "20"}},
      {{"MapQualFilter", "MapQualFilter,min_map_qual=20", "MapQualFilter,min_map_qual=0"}, {mq + "20"}},
      {{"OverclippingFilter,min_align_len=40", "OverclippingFilter"}, {oc + "true,min_align_len=40"}},
      // Counting either end drops more than counting both.
      {{"OverclippingFilter,count_both_ends=false", "OverclippingFilter"}, {oc + "false,min_align_len=30"}},
      {{"OverclippingFilter,count_both_ends=false,min_align_len=20", "OverclippingFilter,min_align_len=40"},
       {oc + "false,min_align_len=20", oc + "true,min_align_len=40"}},
      // Overlapping clips count a negative length: 0 still drops a read.
      {{"OverclippingFilter,min_align_len=0"}, {oc + "true,min_align_len=0"}},
      {{"OverclippingFilter", "MapQualFilter,min_map_qual=20", "MapQualFilter"},
       {mq + "20", oc + "true,min_align_len=30"}},
  };
  struct Shape {
    const char* cigar;
    int length;
  };
  const Shape shapes[] = {{"40S25M35S", 100}, {"75M25S", 100}, {"10M90S", 100}, {"20M", 20}, {"100S", 100},
                          {"5S30M5S", 40},    {"5S29M6S", 40}, {"29M6S", 35},   {"15S20M", 35}};
  std::vector<std::unique_ptr<testfx::Rec>> recs;
  for (const Shape& shape : shapes)
    for (int mapq : {0, 9, 10, 19, 20, 60})
      recs.push_back(std::make_unique<testfx::Rec>("r", 0, 100, shape.cigar, std::string(shape.length, 'A'), 0, mapq));
  auto keeps = [&recs](const std::vector<std::unique_ptr<ReadFilter>>& filters) {
    std::string kept;
    for (const auto& rec : recs) {
      BAMRead read(rec->r, nullptr, false, 0);
      bool keep = true;
      for (const auto& f : filters) keep = keep && f->filter(&read) == &read;
      kept += keep ? '1' : '0';
    }
    return kept;
  };
  for (const Case& c : cases) {
    std::string err, what;
    std::vector<std::unique_ptr<ReadFilter>> given, again;
    std::vector<const ReadFilter*> list;
    for (const std::string& text : c.given) {
      given.push_back(create(text, &err));
      ASSERT_TRUE(given.back()) << text << ": " << err;
      list.push_back(given.back().get());
      what += text + " ";
    }
    const std::vector<std::string> recorded = readFilterSetRecord(list);
    EXPECT_EQ(recorded, c.recorded) << what;
    for (const std::string& text : recorded) again.push_back(create(text, &err));
    EXPECT_EQ(keeps(again), keeps(given)) << what;
  }
}

TEST(BuiltinReadFilters, MapQualDecisions) {
  struct Case {
    int mapq;
    const char* options;
    bool kept;
  } cases[] = {
      {9, nullptr, false}, {10, nullptr, true}, {0, nullptr, false},
      {255, nullptr, true}, {0, "min_map_qual=0", true}, {254, "min_map_qual=255", false},
  };
  for (const Case& c : cases) {
    MapQualFilter f;
    ASSERT_TRUE(f.parseOptions(c.options));
    testfx::Rec rec("r", 0, 100, "10M", "ACGTACGTAC", 0, c.mapq);
    BAMRead read(rec.r, nullptr, false, 0);
    EXPECT_EQ(f.filter(&read) == &read, c.kept) << c.mapq << " " << (c.options ? c.options : "");
  }
}

TEST(BuiltinReadFilters, OverclippingDecisions) {
  struct Case {
    const char* cigar;
    int length;
    bool countBothEnds;
    bool kept;
  } cases[] = {
      {"40S25M35S", 100, true, false},   // 25 aligned, both ends clipped
      {"40S25M35S", 100, false, false},
      {"75M25S", 100, true, true},       // 75 aligned
      {"10M90S", 100, true, true},       // one end clipped
      {"10M90S", 100, false, false},
      {"90S10M", 100, false, false},
      {"20M", 20, true, true},           // short but unclipped
      {"20M", 20, false, true},
      {"100S", 100, true, false},        // all clip: both ends, negative length
      {"100S", 100, false, false},
      {"5H10S15M10S5H", 35, true, false},  // hard clips are looked through
      {"5H30M5S", 35, true, true},       // exactly min_align_len
      {"5S30M5S", 40, true, true},       // exactly min_align_len, both ends clipped
      {"5S29M6S", 40, true, false},      // one base short
      {"30M5S", 35, false, true},        // exactly, one end, either end counts
      {"29M6S", 35, false, false},
  };
  for (const Case& c : cases) {
    OverclippingFilter f;
    f.count_both_ends = c.countBothEnds;
    testfx::Rec rec("r", 0, 100, c.cigar, std::string(c.length, 'A'));
    BAMRead read(rec.r, nullptr, false, 0);
    EXPECT_EQ(f.filter(&read) == &read, c.kept) << c.cigar << " both=" << c.countBothEnds;
  }
}

TEST(BuiltinReadFilters, FlagFilterMasks) {
  struct Case {
    const char* options;
    bool accepted;
    uint32_t drop, keep;
    const char* err;
  } cases[] = {
      {nullptr, true, 0, 0, ""},
      {"duplicate=enable", true, 0x400, 0, ""},
      {"duplicate=DISABLE", true, 0, 0x400, ""},
      {"duplicate=yes", false, 0, 0, "FlagFilter: Unknown duplicate val yes\n"},
      {"secondary=enable", false, 0, 0, "FlagFilter: Unknown option secondary\n"},
  };
  for (const Case& c : cases) {
    FlagFilter f;
    testing::internal::CaptureStderr();
    bool ok = f.parseOptions(c.options);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(f.dropMask, c.drop);
    EXPECT_EQ(f.keepMask, c.keep);
  }
  FlagFilter f;
  ASSERT_TRUE(f.parseOptions("duplicate=enable"));
  testfx::Rec dup("d", 0, 100, "4M", "ACGT", 0x400);
  testfx::Rec plain("p", 0, 100, "4M", "ACGT", 0x10);
  BAMRead d(dup.r, nullptr, false, 0), p(plain.r, nullptr, false, 0);
  EXPECT_EQ(f.filter(&d), nullptr);
  EXPECT_EQ(f.filter(&p), &p);
}

}  // namespace
