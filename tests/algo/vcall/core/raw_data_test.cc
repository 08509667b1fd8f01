// Accumulators that merge annotation values across the inputs of a joint
// call.

#include "algo/vcall/core/raw_data.h"

#include <gtest/gtest.h>

#include <memory>

#include "algo/vcall/core/annotator_registry.h"
#include "algo/vcall/core/annotator.h"

namespace {

// Feeds the texts to the accumulator (each with the map) and formats it;
// "<none>" when format gives nothing, "<bad>" when a text is refused.
std::string run(AnnotationRawData& d, const std::vector<std::string>& texts,
                const std::vector<int>& map = {0, 1}) {
  d.reset();
  for (const std::string& t : texts)
    if (!d.accumulate(map, t.data(), t.size())) return "<bad>";
  std::string key, value;
  if (!d.format(key, value)) return "<none>";
  EXPECT_EQ(key, d.name);
  return value;
}

TEST(RawData, MedianAndSum) {
  const struct {
    bool sum;
    std::vector<std::string> texts;
    std::string out;
  } cases[] = {
      {false, {"3", "10", "7"}, "7"},
      {false, {"3", "10"}, "10"},  // upper middle
      {false, {"2.5", "4"}, "4.000"},
      {false, {"-3"}, "-3.000"},  // a sign is not a digit
      {false, {}, "<none>"},
      {false, {""}, "0"},
      {false, {"010", "9"}, "10"},  // decimal, not octal
      {false, {"0x10"}, "<bad>"},
      {false, {"nan"}, "<bad>"},
      {false, {"12abc"}, "<bad>"},
      {true, {"12", "30"}, "42"},
      {true, {"1.5", "2"}, "3.500"},
      {true, {}, "<none>"},
      {true, {"4000000000", "4000000000"}, "8000000000"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<AnnotationRawData> d;
    if (c.sum)
      d = std::make_unique<SumRawData>("K");
    else
      d = std::make_unique<MedianRawData>("K");
    EXPECT_EQ(run(*d, c.texts), c.out) << (c.sum ? "sum " : "median ") << c.texts.size();
  }
}

TEST(RawData, AlleleSpecificSums) {
  ASSumRawData<int> ints("AS_SB_TABLE", 2);
  EXPECT_EQ(run(ints, {"1,2|3,4|5,6"}, {0, 2}), "1,2|5,6");
  EXPECT_EQ(ints.values, (std::vector<int>{1, 2, 5, 6}));
  EXPECT_EQ(run(ints, {"1,2|3,4", "10,20|30,40"}), "11,22|33,44");
  EXPECT_EQ(run(ints, {"1,2|3,4"}, {0, -1}), "1,2|0,0");
  EXPECT_EQ(run(ints, {"1,2,3|4,5"}), "<bad>");  // three numbers in a piece
  EXPECT_EQ(run(ints, {"1|4,5"}), "<bad>");
  EXPECT_EQ(run(ints, {"1,2"}), "<bad>");  // no piece for allele 1
  EXPECT_EQ(run(ints, {"010,0x1|1,1"}), "<bad>");
  EXPECT_EQ(run(ints, {"010,08|1,1"}), "10,8|1,1");  // leading zeros are decimal

  ASSumRawData<double> doubles("AS_RAW_MQ", 1);
  EXPECT_EQ(run(doubles, {"3600|1800.5", "100|0"}), "3700.000|1800.500");
  EXPECT_EQ(run(doubles, {"1|"}), "<bad>");  // empty final piece
  EXPECT_EQ(run(doubles, {}), "<none>");
}

TEST(RawData, AlleleSpecificHistograms) {
  ASKVRawData kv("AS_RAW_MQRankSum");
  EXPECT_EQ(run(kv, {"20,3,25,1|30,2"}), "20,3,25,1|30,2");
  EXPECT_EQ(run(kv, {"20,1|30,2", "25,1,20,2|"}), "20,3,25,1|30,2");
  EXPECT_EQ(run(kv, {"20,1|30,2"}, {1, 0}), "30,2|20,1");
  EXPECT_EQ(run(kv, {"20,1,5|30,2"}), "<bad>");  // odd count
  EXPECT_EQ(run(kv, {"020,1|0x1e,2"}), "<bad>");
  EXPECT_EQ(run(kv, {"020,1|"}), "20,1|");
  // After reset only the separators remain until new pairs arrive.
  kv.reset();
  std::string key, value;
  ASSERT_TRUE(kv.format(key, value));
  EXPECT_EQ(value, "|");
  ASKVRawData empty("AS_RAW_ReadPosRankSum");
  EXPECT_FALSE(empty.format(key, value));
}

TEST(RawData, BuildersChooseTheKind) {
  const struct {
    const char* builder;
    const char* name;
    std::string text;
    std::string out;
  } cases[] = {
      {"DP", "DP", "12", "24"},  // summed
      {"DP", "RAW_MQ", "1.5", "3.000"},
      {"AS_RAW_MQ", "AS_RAW_MQ", "1|2", "2.000|4.000"},
      {"AS_SB_TABLE", "AS_SB_TABLE", "1,2|3,4", "2,4|6,8"},
      {"AS_RAW_MQRankSum", "AS_RAW_BaseQRankSum", "30,1|20,1", "30,2|20,2"},
      {"FS", "FS", "3", "3"},  // median
      {"AC", "AC", "3", "3"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<AnnotationRawData> d(infoAnnotatorRegistry.at(c.builder)->newRawData(c.name));
    EXPECT_EQ(run(*d, {c.text, c.text}), c.out) << c.name;
  }
  std::unique_ptr<AnnotationRawData> other(Annotator::newRawData("XYZ"));
  EXPECT_EQ(run(*other, {"1", "2", "9"}), "2");
}

}  // namespace
