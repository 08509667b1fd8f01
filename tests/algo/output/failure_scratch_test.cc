// Failure scratch: what a run that fails removes, and what it leaves.

#include "algo/output/failure_scratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "algo/output/output_file.h"
#include "algo/output/run_files_fixture.h"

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

}  // namespace
