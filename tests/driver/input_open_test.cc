// -i opens each input with its index: the run log counts the indexed reads,
// and a missing or damaged index, or a CRAM input, ends the run with exit 1.

#include <gtest/gtest.h>

#include <filesystem>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

namespace {

const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

struct Inputs : ::testing::Test {
  bamtest::TempDir dir;
  std::string bam = dir.file("in.bam");
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools");
    // Runs read every record, and a record needs a declared read group:
    // the shared fixture's records without one get RG:Z:g1.
    std::string sam = dir.file("in.sam");
    bamtest::run("awk 'BEGIN{OFS=\"\\t\"} /^@/ || /\\tRG:Z:/ {print; next} {print $0 \"\\tRG:Z:g1\"}' '" +
                 std::string(KORV_TEST_DATA) + "/reads_small.sam' > '" + sam + "'");
    bamtest::samToBam(sam, bam, true);
  }
  ProgramResult runWith(const std::string& input) {
    return runProgram(kTestDriver, {"-t", "1", "-i", input, "--algo", "TestAlgo"});
  }
};

}  // namespace

TEST_F(Inputs, IndexedInputCountsItsReads) {
  ProgramResult r = runWith(bam);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("reads: 22\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("input file size: " + std::to_string(std::filesystem::file_size(bam))),
            std::string::npos)
      << r.err;
}

TEST_F(Inputs, IndexProblemsEndTheRun) {
  std::string bai = bam + ".bai";
  std::filesystem::remove(bai);
  struct Case {
    const char* what;
    std::string indexBytes;  // empty: no index file
    std::string message;
  } cases[] = {
      {"missing", "",
       "Failed to load index file " + dir.file("in.bai") + ", No such file or directory\n(looked for " + bai + " or " +
           dir.file("in.bai") + "; make it with: samtools index " + bam + ")\n"},
      {"bad magic", "BAM\1xxxx", "Incorrect bam index file format for file " + bai + "\n"},
      {"truncated", std::string("BAI\1\2\0\0\0\5\0", 10),
       "Failed to read index file " + bai + ", corrupted/truncated file at offset 8\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(bai);
    if (!c.indexBytes.empty()) bamtest::writeFile(bai, c.indexBytes);
    ProgramResult r = runWith(bam);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
}


// One file named twice would be read twice, every read counted twice; any
// spelling of it is refused before anything runs.
TEST_F(Inputs, FileGivenTwiceIsRefused) {
  std::filesystem::create_symlink(bam, dir.file("link.bam"));
  std::filesystem::create_hard_link(bam, dir.file("hard.bam"));
  for (const std::string& second : {bam, dir.file("link.bam"), dir.file("hard.bam"), dir.file("./in.bam")}) {
    ProgramResult r = runProgram(kTestDriver, {"-t", "1", "-i", bam, "-i", second, "--algo", "TestAlgo"});
    EXPECT_EQ(r.exit_code, 1) << second;
    EXPECT_NE(r.err.find("Input file " + second + " is the same file as input " + bam), std::string::npos)
        << second << ": " << r.err;
  }
}

// A copy of an input given beside it would count every read twice too; it
// is known by its size and its first and last bytes (header, first and
// last records). Files cut from one input by region share the header and
// the end block, never their records, and still run together.
TEST_F(Inputs, CopyOfAnInputIsRefusedWhilePartsByRegionRunTogether) {
  const std::string copy = dir.file("copy.bam"), chr1 = dir.file("chr1.bam"), chr2 = dir.file("chr2.bam");
  std::filesystem::copy_file(bam, copy);
  bamtest::run("samtools view -b -o '" + chr1 + "' '" + bam + "' chr1 && samtools index '" + chr1 + "'");
  bamtest::run("samtools view -b -o '" + chr2 + "' '" + bam + "' chr2 && samtools index '" + chr2 + "'");
  std::filesystem::copy_file(bam + ".bai", copy + ".bai");
  struct Case {
    std::vector<std::string> inputs;
    std::string refusal;  // empty: the run goes on
  } cases[] = {
      {{bam, copy}, "Input file " + copy + " is a copy of input " + bam},
      {{chr1, bam, chr2, copy}, "Input file " + copy + " is a copy of input " + bam},
      {{chr1, chr2}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-t", "1"};
    for (const std::string& in : c.inputs) args.insert(args.end(), {"-i", in});
    args.insert(args.end(), {"--algo", "TestAlgo"});
    ProgramResult r = runProgram(kTestDriver, args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.err.find("reads: 18\n"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << c.inputs.size();
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
  }
}
