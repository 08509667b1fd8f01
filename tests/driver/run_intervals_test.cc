/*
 * Checks how interval and shard option values become per-contig regions. Values go through
 * loadIntervalOption into one list that grows from call to call, and buildIntervalMap then turns
 * that list into padded, merged, 0-based half-open intervals. Shard values go straight into a map
 * through addShardOption. Refused values are checked by their exact stderr text, captured around
 * the call.
 */
#include "driver/run_intervals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

TEST(RunIntervals, IntervalOptionLoadsFilesParsesTextAndAddsUp) {
  // A writable array, because mkstemp replaces the X's in place; afterwards path names the file it
  // created.
  char path[] = "/tmp/korv_runiv_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string bed = "chr1\t0\t10\tg\n";
  ASSERT_EQ(write(fd, bed.data(), bed.size()), static_cast<ssize_t>(bed.size()));
  close(fd);

  std::unique_ptr<IntervalList> list;
  ASSERT_TRUE(loadIntervalOption(path, list));
  EXPECT_EQ(list->kind, IntervalList::kBed);
  ASSERT_TRUE(loadIntervalOption("chr2:1-10", list));  // each option adds its regions
  // The kind no longer says kBed once a region text has joined the BED file's list, yet chr1 from
  // the file must still be there.
  EXPECT_EQ(list->kind, IntervalList::kRegions);
  EXPECT_EQ(list->contigIndex.count("chr1"), 1u);
  EXPECT_EQ(list->contigIndex.count("chr2"), 1u);
  // Non-owning, used only to compare addresses: a refused value must leave the caller holding the
  // same list object.
  IntervalList* kept = list.get();
  testing::internal::CaptureStderr();
  // Region text counts from 1, so a start of 0 is refused. Two lines are expected, one for the
  // piece that failed and one for the whole option value.
  EXPECT_FALSE(loadIntervalOption("chr2:0-10", list));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr2:0-10\ndriver: Invalid interval value chr2:0-10\n");
  EXPECT_EQ(list.get(), kept);
  // Removed here so that the loop below can use the same path as a missing file.
  unlink(path);

  // A missing file is reported as one, not read as a region of an unknown
  // contig; a plain word is still a contig.
  for (std::string missing : {std::string(path), std::string("targets.bed"),
                              std::string("panel.Interval_List"), std::string("lists/x")}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadIntervalOption(missing.c_str(), list)) << missing;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "driver: --interval " + missing + ": No such file or directory\n");
    EXPECT_EQ(list.get(), kept);
  }
  // Neither piece may be taken for a file: "chrbed" has no dot before "bed", and "chr2.list" is
  // followed by a range.
  ASSERT_TRUE(loadIntervalOption("chrbed,chr2.list:1-5", list));
  EXPECT_EQ(list->contigIndex.count("chrbed"), 1u);
}

// --interval given twice is the union of the two lists, whatever their
// kinds; a Picard list keeps its header, which the other list must share,
// and whose contigs hold every region.
TEST(RunIntervals, IntervalsGivenTwiceAreTheirUnion) {
  TempDir dir;
  const std::string head = "@HD\tVN:1.0\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:500\n";
  const std::string picard = dir.write("a.interval_list", head + "c1\t1\t100\t+\tt1\n");
  // Differs from the first list's header in the length of c1 (999, not 1000) and in lacking c2.
  const std::string other = dir.write("b.interval_list", "@HD\tVN:1.0\n@SQ\tSN:c1\tLN:999\nc1\t1\t5\t+\tt\n");
  const std::string bed = dir.write("b.bed", "c2\t10\t20\n");
  struct Case {
    std::vector<std::string> given;
    std::string refusal;                      // "" when taken
    std::map<std::string, std::string> map;  // contig -> its regions, 0-based
  } cases[] = {
      {{"c1:1-10", "c1:5-20,c2:1-5"}, "", {{"c1", "0-20"}, {"c2", "0-5"}}},
      {{bed, "c1:1-10"}, "", {{"c1", "0-10"}, {"c2", "10-20"}}},
      {{"c2:1-5", picard}, "", {{"c1", "0-100"}, {"c2", "0-5"}}},
      {{picard, bed}, "", {{"c1", "0-100"}, {"c2", "10-20"}}},
      {{picard, "c3:1-5"}, "Contig c3 of a region text is not in the header of interval list " + picard + "\n", {}},
      {{picard, other}, "Interval lists " + picard + " and " + other + " have different headers\n", {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<IntervalList> list;
    testing::internal::CaptureStderr();
    bool taken = true;
    // The && skips the remaining values after a refusal, so the captured text holds that one
    // message alone.
    for (const std::string& g : c.given) taken = taken && loadIntervalOption(g.c_str(), list);
    // Fetching the text also ends the capture, which must happen before the continue below: gtest
    // allows one stderr capture at a time.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.refusal) << c.given[0] << " " << c.given[1];
    EXPECT_EQ(taken, c.refusal.empty());
    if (!taken) continue;
    IntervalMap map;
    buildIntervalMap(*list, 0, map);
    std::map<std::string, std::string> shown;
    for (const auto& [contig, ivs] : map)
      for (const Interval& iv : ivs)
        shown[contig] += (shown[contig].empty() ? "" : ",") + std::to_string(iv.start) + "-" + std::to_string(iv.end);
    // Regions left unmerged would show as a comma list: c1:1-10 with c1:5-20 would give
    // "0-10,4-20" instead of "0-20".
    EXPECT_EQ(shown, c.map) << c.given[0] << " " << c.given[1];
    EXPECT_EQ(list->header.empty(), c.given[0] != picard && c.given[1] != picard);
  }
}

TEST(RunIntervals, PaddingAppliesBeforeMerging) {
  std::unique_ptr<IntervalList> list;
  // The chr1 regions are [10, 20) and [26, 30), a gap of 6, which 3 bases of padding on each side
  // just close.
  ASSERT_TRUE(loadIntervalOption("chr1:11-20,chr1:27-30,chr2:5", list));
  IntervalMap map;
  buildIntervalMap(*list, 3, map);
  ASSERT_EQ(map.at("chr1").size(), 1u);  // [7, 23) and [23, 33) touch
  EXPECT_EQ(map.at("chr1")[0].start, 7u);
  EXPECT_EQ(map.at("chr1")[0].end, 33u);
  // Position 5 is 4 when counted from 0, less 3 of padding.
  EXPECT_EQ(map.at("chr2")[0].start, 1u);
  EXPECT_STREQ(map.at("chr2")[0].contig, "chr2");
}

TEST(RunIntervals, ShardOptionsAccumulate) {
  IntervalMap shards;
  ASSERT_TRUE(addShardOption("chr1:1-1000", shards));
  ASSERT_TRUE(addShardOption("chr1:2001-3000,chr2", shards));
  // [0, 1000) and [2000, 3000) lie apart, so both calls' regions stay separate entries.
  EXPECT_EQ(shards.at("chr1").size(), 2u);
  testing::internal::CaptureStderr();
  // A good piece before the bad one does not save the value; the first message names just the bad
  // piece, the second the full text.
  EXPECT_FALSE(addShardOption("chr3:1-2,chr3:x", shards));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr3:x\ndriver: Invalid shard value chr3:1-2,chr3:x\n");
}

}  // namespace
