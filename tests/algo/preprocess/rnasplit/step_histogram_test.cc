// The step histograms' bin widths and file text.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "algo/preprocess/rnasplit/step_histogram.h"
#include "support/files.h"
#include "test_support.h"

namespace {

TEST(StepHistogram, BinWidthFollowsTheLargestKey) {
  // largest key -> width; q = (largest + 10) / 20 picks 1, 2, 5 or 10
  // times a power of ten, and a largest key below 10 bins by 1.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 1},     {9, 1},     {10, 1},    {29, 1},    {30, 2},     {49, 2},
      {50, 5},    {109, 5},   {110, 10},  {130, 10},  {330, 10},   {490, 20},
      {830, 50},  {1990, 100}, {3590, 100}, {1000000, 50000},
  };
  for (auto [largest, width] : cases) EXPECT_EQ(stepBinWidth(largest), width) << largest;
}

TEST(StepHistogram, FileText) {
  StepHistogram h = {{0, 3}, {9, 1}, {10, 2}, {19, 4}, {210, 1}};
  std::string text = formatStepHistogram(h);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 22u);  // bins 0, 10, ..., 210
  EXPECT_EQ(lines[0], "0 4");
  EXPECT_EQ(lines[1], "10 6");
  EXPECT_EQ(lines[2], "20 0");
  EXPECT_EQ(lines[21], "210 1");
  // Small keys bin by one; an empty histogram is an empty file.
  EXPECT_EQ(formatStepHistogram({{0, 2}, {3, 1}}), "0 2\n1 0\n2 0\n3 1\n");
  EXPECT_EQ(formatStepHistogram({}), "");

  StepHistogram sum = {{1, 1}};
  addStepHistogram(sum, {{1, 2}, {4, 1}});
  EXPECT_EQ(sum, (StepHistogram{{1, 3}, {4, 1}}));
  EXPECT_EQ(largestStepKey(sum), 4);
  EXPECT_EQ(largestStepKey({}), 0);

  TempDir dir;
  std::unique_ptr<OutputFile> file = createStepHistogram("A", dir.file("h.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("h.txt")));  // until complete
  writeStepHistogram("A", *file, h);
  EXPECT_EQ(test_support::readFile(dir.file("h.txt")), text);
  EXPECT_EQ(test_support::errorOf([&] { createStepHistogram("A", dir.file("no/h.txt")); }),
            "A: cannot open file " + dir.file("no/h.txt") + ", No such file or directory");
}

}  // namespace
