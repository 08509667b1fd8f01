#include "driver/run_intervals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

TEST(RunIntervals, IntervalOptionLoadsFilesParsesTextAndReplaces) {
  char path[] = "/tmp/korv_runiv_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string bed = "chr1\t0\t10\tg\n";
  ASSERT_EQ(write(fd, bed.data(), bed.size()), static_cast<ssize_t>(bed.size()));
  close(fd);

  std::unique_ptr<IntervalList> list;
  ASSERT_TRUE(loadIntervalOption(path, list));
  EXPECT_EQ(list->kind, IntervalList::kBed);
  ASSERT_TRUE(loadIntervalOption("chr2:1-10", list));  // a later option wins
  EXPECT_EQ(list->kind, IntervalList::kRegions);
  EXPECT_EQ(list->contigIndex.count("chr1"), 0u);
  IntervalList* kept = list.get();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(loadIntervalOption("chr2:0-10", list));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr2:0-10\ndriver: Invalid interval value chr2:0-10\n");
  EXPECT_EQ(list.get(), kept);
  unlink(path);

  // A missing file is reported as one, not read as a region of an unknown
  // contig; a plain word is still a contig.
  for (std::string missing : {std::string(path), std::string("targets.bed"),
                              std::string("panel.Interval_List"), std::string("lists/x")}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadIntervalOption(missing.c_str(), list)) << missing;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open file " + missing + ": No such file or directory\n");
    EXPECT_EQ(list.get(), kept);
  }
  ASSERT_TRUE(loadIntervalOption("chrbed,chr2.list:1-5", list));
  EXPECT_EQ(list->contigIndex.count("chrbed"), 1u);
}

TEST(RunIntervals, PaddingAppliesBeforeMerging) {
  std::unique_ptr<IntervalList> list;
  ASSERT_TRUE(loadIntervalOption("chr1:11-20,chr1:27-30,chr2:5", list));
  IntervalMap map;
  buildIntervalMap(*list, 3, map);
  ASSERT_EQ(map.at("chr1").size(), 1u);  // [7, 23) and [23, 33) touch
  EXPECT_EQ(map.at("chr1")[0].start, 7u);
  EXPECT_EQ(map.at("chr1")[0].end, 33u);
  EXPECT_EQ(map.at("chr2")[0].start, 1u);
  EXPECT_STREQ(map.at("chr2")[0].contig, "chr2");
}

TEST(RunIntervals, ShardOptionsAccumulate) {
  IntervalMap shards;
  ASSERT_TRUE(addShardOption("chr1:1-1000", shards));
  ASSERT_TRUE(addShardOption("chr1:2001-3000,chr2", shards));
  EXPECT_EQ(shards.at("chr1").size(), 2u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(addShardOption("chr3:1-2,chr3:x", shards));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr3:x\ndriver: Invalid shard value chr3:1-2,chr3:x\n");
}

}  // namespace
