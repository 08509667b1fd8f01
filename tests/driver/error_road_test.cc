// The one error road, end to end: whatever kind of error an algo or a
// reader throws, and wherever it is thrown, the driver prints its message
// once as a whole line (no blank line, no category text beside it) and
// exits 1 before the stages, 255 inside one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

// How often `line` (a whole line, newline included) occurs in `text`.
int lineCount(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size())
    n += at == 0 || text[at - 1] == '\n';
  return n;
}

TEST(ErrorRoad, EveryKindIsPrintedOnceWithTheExitOfItsStage) {
  TempDir dir;
  std::string ref = dir.write("ref.fa", ">c1\nACGTACGTAC\n");
  dir.write("ref.fa.fai", "c1\t10\t4\t10\t11\n");
  struct Stage {
    const char* name;
    int exit;
  } stages[] = {{"ctor", 1}, {"init", 255}, {"engine", 255}, {"merge", 255}, {"done", 255}};
  for (const char* kind : {"input", "output", "usage", "internal", "std"}) {
    for (const Stage& stage : stages) {
      SCOPED_TRACE(std::string(kind) + " in " + stage.name);
      ProgramResult r = runProgram(kTestDriver, {"-t", "2", "-r", ref, "--algo", "TestAlgo", "--fail",
                                                 stage.name, "--fail_kind", kind});
      const std::string line = std::string("TestAlgo: failure in ") + stage.name + "\n";
      EXPECT_EQ(r.exit_code, stage.exit) << r.err;
      EXPECT_EQ(lineCount(r.err, line), 1) << r.err;
      // The message is the last line; nothing follows a failure.
      ASSERT_GE(r.err.size(), line.size());
      EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
      EXPECT_EQ(r.err.find("\n\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("summary only"), std::string::npos) << r.err;
    }
  }
}

TEST(ErrorRoad, ReaderFailuresBeforeTheStagesAreOneLine) {
  TempDir dir;
  std::string missing_bam = dir.path("missing.bam"), missing_ref = dir.path("missing.fa");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-i", missing_bam, "--algo", "ReadWriter", dir.path("o.bam")},
       "driver: --input " + missing_bam + ": No such file or directory\n"},
      {{"-r", missing_ref, "--algo", "ReadWriter", dir.path("o.bam")},
       "driver: --reference " + missing_ref + ": No such file or directory\n"},
      {{"--algo", "ReadWriter", "--bam_compression", "x", dir.path("o.bam")},
       "ReadWriter: Invalid bam_compression value x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ProgramResult r = runProgram(kDriver, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
