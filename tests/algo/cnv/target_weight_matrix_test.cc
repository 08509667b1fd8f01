// The targets-by-samples matrix: median caches, removals, target matching
// and alignment, clones, appended columns, and the column totals of panel
// creation.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "algo/cnv/cnv.h"
#include "algo/cnv/target_list.h"
#include "algo/cnv/target_weight_matrix.h"
#include "test_support.h"

namespace {

// rows x cols with value r * 10 + c.
std::unique_ptr<TargetWeightMatrix> grid(int rows, int cols) {
  auto m = std::make_unique<TargetWeightMatrix>(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m->set(r, c, r * 10 + c);
  return m;
}

// Both caches follow the same cycle: a change marks them out of date, computeMedians refills the
// named one, and the getters return whatever is stored without checking the flag.
TEST(TargetWeightMatrix, MedianCachesFollowChanges) {
  TargetWeightMatrix m(2, 3);
  // A new matrix is all zeros, so medians of zero are already right and both caches start out
  // valid.
  EXPECT_TRUE(m.rowMediansValid());
  EXPECT_TRUE(m.columnMediansValid());
  EXPECT_EQ(m.rowMedians(), (std::vector<double>{0, 0}));

  m.set(0, 0, 6);
  m.set(0, 1, 2);
  EXPECT_FALSE(m.rowMediansValid());
  EXPECT_FALSE(m.columnMediansValid());
  // Row 0 now holds 6, 2, 0, median 2. The columns are {6, 0}, {2, 0} and {0, 0}; with an even
  // count the two middle values are averaged, which gives the 3, 1 and 0 expected further down.
  m.computeMedians("row");
  EXPECT_EQ(m.rowMedians(), (std::vector<double>{2, 0}));
  EXPECT_FALSE(m.columnMediansValid());
  // An unknown name is neither an error nor a request for everything: it computes nothing and
  // leaves the flags alone.
  m.computeMedians("bogus");
  EXPECT_FALSE(m.columnMediansValid());
  m.computeMedians("all");
  EXPECT_EQ(m.columnMedians(), (std::vector<double>{3, 1, 0}));

  // A valid cache is kept, so a stale value would show here.
  m.set(1, 2, 8);
  m.computeMedians("column");
  EXPECT_EQ(m.columnMedians()[2], 4);
  EXPECT_FALSE(m.rowMediansValid());

  // Removing a row keeps the other rows' medians, a column the others'.
  auto g = grid(3, 3);
  g->computeMedians("all");
  g->removeRows({0});
  EXPECT_EQ(g->rows(), 2);
  EXPECT_EQ(g->rowMedians(), (std::vector<double>{11, 21}));
  EXPECT_TRUE(g->rowMediansValid());
  EXPECT_FALSE(g->columnMediansValid());
  g->removeColumn(1);
  EXPECT_EQ(g->cols(), 2);
  EXPECT_EQ(g->get(1, 1), 22);
  // The getter shows the cached entries with only the removed column's entry dropped. The 10 and
  // 12 are the medians of the full grid; rows 1 and 2 alone would give 15 and 17, but nothing was
  // recomputed after removeRows.
  EXPECT_EQ(g->columnMedians(), (std::vector<double>{10, 12}));
  EXPECT_FALSE(g->rowMediansValid());

  // A row without columns has no median.
  EXPECT_THROW(TargetWeightMatrix(linalg::Matrix(1, 0)).computeMedians("row"), std::invalid_argument);
}

TEST(TargetWeightMatrix, RemovalsByNameAndByList) {
  auto m = grid(4, 3);
  const char* names[] = {"a", "b", "c"};
  m->sampleNames.assign(names, names + 3);
  // A name that no column carries leaves the matrix as it is.
  m->removeColumn("zz");
  EXPECT_EQ(m->cols(), 3);
  m->removeColumn("b");
  EXPECT_EQ(m->cols(), 2);
  // The elements are const char*, so this compares pointers, not text: the labels must be the same
  // pointers that were assigned.
  EXPECT_EQ(m->sampleNames, (std::vector<const char*>{names[0], names[2]}));
  EXPECT_EQ(m->get(3, 1), 32);

  // The indexes refer to the rows before the call. Old rows 1 and 3 stay; if 2 were applied after
  // row 0 had gone, old row 3 would be dropped and the last value would be 22 instead of 32.
  m->removeRows({0, 2});
  EXPECT_EQ(m->rows(), 2);
  EXPECT_EQ(m->get(0, 0), 10);
  EXPECT_EQ(m->get(1, 1), 32);
}

TEST(TargetWeightMatrix, MatchAndAlignTargets) {
  TargetList list;
  std::vector<IntervalListEntry*> rows = {list.add("1", 100, 200, "t1"), list.add("1", 300, 400, "t2"),
                                          list.add("2", 50, 60, "t3")};
  auto m = grid(3, 2);
  m->targets = rows;

  // The same entries in another order: a match only when the second argument does not ask for the
  // exact order.
  const std::vector<IntervalListEntry*> reordered = {rows[2], rows[0], rows[1]};
  EXPECT_TRUE(m->matchTargets(rows, true));
  EXPECT_FALSE(m->matchTargets(reordered, true));
  EXPECT_TRUE(m->matchTargets(reordered, false));
  // Contig, start, end and name are compared, in either mode.
  TargetList other;
  for (bool exact : {true, false}) {
    SCOPED_TRACE(exact);
    // The entry added to the other list is a separate object with equal fields, so a match here
    // means that contents are compared, not pointers.
    EXPECT_TRUE(m->matchTargets({other.add("1", 100, 200, "t1"), rows[1], rows[2]}, exact));
    EXPECT_FALSE(m->matchTargets({other.add("1", 100, 999, "t1"), rows[1], rows[2]}, exact));
    EXPECT_FALSE(m->matchTargets({other.add("1", 100, 199, "t1"), rows[1], rows[2]}, exact));
    EXPECT_FALSE(m->matchTargets({other.add("1", 101, 200, "t1"), rows[1], rows[2]}, exact));
    EXPECT_FALSE(m->matchTargets({other.add("2", 100, 200, "t1"), rows[1], rows[2]}, exact));
  }
  EXPECT_FALSE(m->matchTargets({rows[0], rows[1], other.add("3", 50, 60, "t3")}, false));
  EXPECT_FALSE(m->matchTargets({rows[0], rows[1]}, false));

  // t2 twice: the second gets a zero row; t3 is not asked for and goes.
  IntervalListEntry* fresh = other.add("9", 1, 2, "new");
  // Each old row is used once. The first request for t2 takes old row 1 (10, 11), t1 takes old row
  // 0 (0, 1), and the second t2 finds its row already taken.
  m->alignRows({rows[1], rows[0], rows[1], fresh});
  EXPECT_EQ(m->rows(), 4);
  EXPECT_EQ(m->get(0, 1), 11);
  EXPECT_EQ(m->get(1, 0), 0);
  EXPECT_EQ(m->get(2, 0), 0);
  EXPECT_EQ(m->get(2, 1), 0);
  EXPECT_EQ(m->get(3, 1), 0);
  EXPECT_EQ(m->targets[3], fresh);
  EXPECT_FALSE(m->rowMediansValid());
  m->computeMedians("all");
  EXPECT_EQ(m->rowMedians().size(), 4u);
}

TEST(TargetWeightMatrix, ClonesAreIndependentAndColumnsAppend) {
  auto m = grid(2, 2);
  m->computeMedians("all");
  std::unique_ptr<TargetWeightMatrix> copy = m->clone();
  // The clone's row 0 becomes {100, 1}, median 50.5, while the source keeps {0, 1} with median 0.5
  // and a valid cache.
  copy->set(0, 0, 100);
  copy->computeMedians("all");
  EXPECT_EQ(m->get(0, 0), 0);
  EXPECT_TRUE(m->rowMediansValid());
  EXPECT_EQ(m->rowMedians()[0], 0.5);
  EXPECT_EQ(copy->rowMedians()[0], 50.5);

  const char* left[] = {"a", "b"};
  const char* right[] = {"c"};
  m->sampleNames.assign(left, left + 2);
  TargetWeightMatrix extra(2, 1);
  extra.set(1, 0, 7);
  extra.sampleNames.assign(right, right + 1);
  // The appended matrix has the same two rows, and its column {0, 7} lands behind the existing
  // ones as column 2 together with its label.
  m->appendColumns(extra);
  EXPECT_EQ(m->cols(), 3);
  EXPECT_EQ(m->get(1, 2), 7);
  EXPECT_EQ(m->get(1, 1), 11);
  EXPECT_EQ(m->sampleNames.size(), 3u);
  m->computeMedians("all");
  EXPECT_EQ(m->columnMedians().size(), 3u);
  // The means of {0, 10}, {1, 11} and {0, 7}.
  EXPECT_EQ(columnMeans(*m), (std::vector<double>{5, 6, 3.5}));
}

TEST(TargetWeightMatrix, ColumnTotalsSumWithoutWrapAndRefuseAnEmptySample) {
  // Three counts whose total passes 2^31: a 32-bit sum would wrap.
  TargetWeightMatrix m(3, 1);
  for (int r = 0; r < 3; ++r) m.set(r, 0, 1e9);
  divideColumnsByTotals(m);
  EXPECT_DOUBLE_EQ(m.get(0, 0), 1.0 / 3);

  TargetWeightMatrix empty(2, 2);
  // Only column 0 gets a count. Column 1 totals zero, so there is nothing to divide by, and the
  // sample is refused by name.
  empty.set(0, 0, 5);
  const char* names[] = {"full", "blank"};
  empty.sampleNames.assign(names, names + 2);
  EXPECT_EQ(test_support::errorOf([&] { divideColumnsByTotals(empty); }),
            "ERROR: Sample blank has no reads on the targets.");
  // With the files each column came from, the sample's file is named.
  EXPECT_EQ(test_support::errorOf([&] { divideColumnsByTotals(empty, {"full.bam", "blank.bam"}); }),
            "ERROR: Sample blank has no reads on the targets.\nblank.bam");
  // The same check called on its own, for a table where both columns come from one file.
  EXPECT_EQ(test_support::errorOf([&] { refuseSamplesWithoutReads(empty, {"t.tsv", "t.tsv"}); }),
            "ERROR: Sample blank has no reads on the targets.\nt.tsv");
}

}  // namespace
