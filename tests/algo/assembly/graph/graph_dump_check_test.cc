#include "algo/assembly/graph/graph_dump_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

TEST(GraphDumpCheck, CompareFilesCodes) {
  TempDir dir;
  std::string a = dir.write("a.dot", "digraph {}\n");
  std::string same = dir.write("same.dot", "digraph {}\n");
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

// The check runs inside a library: a difference is an error for the run to
// report, never an exit of the process.
TEST(GraphDumpCheck, OffByDefaultAndThrowsOnADifferenceWhenOn) {
  EXPECT_FALSE(GraphDumpCheck::enabled);
  EXPECT_TRUE(checkGraphFile("/nonexistent/never/opened.dot"));
  TempDir dir;
  dir.write("g.dot", "a");
  dir.write("stored_g.dot", "b");
  dir.write("h.dot", "a");
  dir.write("stored_h.dot", "a");
  dir.write("lone.dot", "a");
  // Relative dump names under the scratch directory; the switch and the
  // working directory are put back afterwards.
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.path("").c_str()), 0);
  GraphDumpCheck::enabled = true;
  GraphDumpCheck::storedPrefix = "stored_";
  struct Case {
    const char* path;
    const char* message;  // empty: no difference
  } cases[] = {
      {"h.dot", ""},
      {"g.dot", "Have diff between g.dot and stored_g.dot"},
      {"missing.dot", "Cannot open file missing.dot"},
      {"lone.dot", "Cannot open file stored_lone.dot"},
  };
  for (const Case& c : cases) {
    std::string message;
    bool result = false;
    try {
      result = checkGraphFile(c.path);
    } catch (const GraphDumpMismatch& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.path;
    EXPECT_EQ(result, message.empty()) << c.path;
  }
  GraphDumpCheck::enabled = false;
  GraphDumpCheck::storedPrefix.clear();
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}
