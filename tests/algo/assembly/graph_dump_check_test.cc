/*
 * Tests the byte comparison of two dump files and the check built on it, which passes everything
 * while switched off and, once on, ends the process with status 255 on a difference.
 */
#include "algo/assembly/graph_dump_check.h"

#include <gtest/gtest.h>

#include "test_support.h"

TEST(GraphDumpCheck, CompareFilesCodes) {
  TempDir dir;
  std::string a = dir.write("a.dot", "digraph {}\n");
  std::string same = dir.write("same.dot", "digraph {}\n");
  // Only the first file has to be matched in full: extra text at the end of the second still gives
  // 3.
  std::string longer = dir.write("longer.dot", "digraph {}\nextra");
  std::string shorter = dir.write("shorter.dot", "digraph");
  std::string other = dir.write("other.dot", "digraph {x}\n");
  EXPECT_EQ(compareFiles(dir.path("missing"), a), 0);
  EXPECT_EQ(compareFiles(a, dir.path("missing")), 1);
  EXPECT_EQ(compareFiles(a, other), 2);
  EXPECT_EQ(compareFiles(a, shorter), 2);
  EXPECT_EQ(compareFiles(a, same), 3);
  EXPECT_EQ(compareFiles(a, longer), 3);
}

// The switch, prefix and working directory change only in the child process of EXPECT_EXIT, so
// later tests find them untouched.
TEST(GraphDumpCheck, OffByDefaultAndStopsOnADifferenceWhenOn) {
  EXPECT_FALSE(GraphDumpCheck::enabled);
  EXPECT_TRUE(checkGraphFile("/nonexistent/never/opened.dot"));
  TempDir dir;
  dir.write("g.dot", "a");
  dir.write("stored_g.dot", "b");
  dir.write("h.dot", "a");
  dir.write("stored_h.dot", "a");
  // In the child only: relative dump names under the scratch directory.
  EXPECT_EXIT(
      {
        if (chdir(dir.path("").c_str()) != 0) std::exit(1);
        GraphDumpCheck::enabled = true;
        GraphDumpCheck::storedPrefix = "stored_";
        if (!checkGraphFile("h.dot")) std::exit(2);
        checkGraphFile("g.dot");
      },
      testing::ExitedWithCode(255), "Have diff between g.dot and stored_g.dot");
}
