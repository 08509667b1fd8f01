// Failure scratch: what a run that fails removes, and what it leaves; the
// one road every removal of scratch takes.

#include "algo/output/failure_scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "algo/output/output_file.h"
#include "algo/output/run_files_fixture.h"
#include "base/path_names.h"

namespace fs = std::filesystem;

namespace {

using namespace run_files_fixture;

class FailureScratchTest : public RunFilesTest {};

TEST_F(FailureScratchTest, UncommittedOutputsLeaveTheOldOneAndNoScratch) {
  std::string out = dir.write("out.bam", "old");
  {
    OutputFile file(out, {out + ".bai"});
    file.create();
    writeText(file.writePath(), "half");
    writeText(file.writePathOf(out + ".bai"), "half index");
  }  // destroyed without commit, as when done() throws
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"out.bam"});
  EXPECT_EQ(readFile(out), "old");

  // A failing run removes the registered scratch itself.
  OutputFile file(out, {out + ".bai"});
  file.create();
  writeText(file.writePathOf(out + ".bai"), "half index");
  removeFailureScratch();
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"out.bam"});
}

// Every removal of scratch takes one road: what a tree holds goes with it,
// a link in it or given as the tree goes without what it points at; a
// scratch directory kept on purpose outlives its object and a failed run,
// which spares it, and the folders that lead to it, in a tree it removes.
TEST_F(FailureScratchTest, ATreeGoesWithWhatItHoldsButNothingReachedThroughALink) {
  const std::string outside = dir.write("outside.txt", "not the run's");
  fs::create_directory(dir / "outside_dir");
  dir.write("outside_dir/kept.txt", "not the run's either");

  ScratchDir work;
  work.create("Algo", root(), "work");
  ASSERT_TRUE(fs::is_directory(work.path()));
  fs::create_directories(work.path() + "/deep/deeper");
  writeText(work.path() + "/deep/deeper/part.txt", "part");
  fs::create_symlink(outside, work.path() + "/to_file");
  fs::create_symlink(dir / "outside_dir", work.path() + "/deep/to_dir");
  work.remove();
  EXPECT_TRUE(work.path().empty());
  EXPECT_EQ(listDir(root()), (std::vector<std::string>{"outside.txt", "outside_dir"}));
  EXPECT_EQ(readFile(outside), "not the run's");
  EXPECT_EQ(listDir(dir / "outside_dir"), std::vector<std::string>{"kept.txt"});

  fs::create_symlink(dir / "outside_dir", dir / "link_dir");
  EXPECT_FALSE(removeScratchTree(dir / "link_dir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link_dir")));
  EXPECT_EQ(listDir(dir / "outside_dir"), std::vector<std::string>{"kept.txt"});
  EXPECT_FALSE(removeScratchTree(dir / "never_made"));

  // A folder the run made goes with what it holds; one registered by a
  // file's name (a user's, put there meanwhile) stays whole.
  const std::string job = dir / "job";
  ASSERT_EQ(createFailureScratch([&] { return ::mkdir(job.c_str(), 0700) == 0 ? job : std::string(); }), job);
  fs::create_directories(dir / "job/tmp");
  writeText(dir / "job/part.txt", "part");
  addFailureScratch(dir / "part.vcf");
  fs::create_directory(dir / "part.vcf");
  writeText(dir / "part.vcf/theirs.txt", "a user's");
  std::string look;
  {
    ScratchDir kept;
    kept.create("Algo", dir / "job/tmp", "look");
    look = kept.path();
    writeText(look + "/intermediate.txt", "for a look");
    kept.keep();
  }
  EXPECT_EQ(readFile(look + "/intermediate.txt"), "for a look");
  removeFailureScratch();
  EXPECT_EQ(listDir(dir / "job"), std::vector<std::string>{"tmp"});
  EXPECT_EQ(readFile(dir / "part.vcf/theirs.txt"), "a user's");
  EXPECT_EQ(listDir(dir / "job/tmp"), std::vector<std::string>{baseNameOf(look)});
  EXPECT_EQ(readFile(look + "/intermediate.txt"), "for a look");
  EXPECT_EQ(listDir(dir / "outside_dir"), std::vector<std::string>{"kept.txt"});
}

}  // namespace
