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

// Inputs that agree in size and in their first and last MiB are compared
// whole before one is refused as a copy of the other: two uncompressed
// BAMs of several MiB that differ in one base of one read in the middle
// run together; an exact copy of one is refused.
TEST_F(Inputs, OnlyAWholeCopyIsRefused) {
  const std::string a = dir.file("a.bam"), b = dir.file("b.bam"), copy = dir.file("copy.bam");
  // 40000 reads of 100 bases on chr1: about 8 MB as uncompressed BAM.
  const std::string program =
      "'BEGIN{OFS=\"\\t\"; print \"@HD\\tVN:1.6\\tSO:coordinate\"; print \"@SQ\\tSN:chr1\\tLN:100000\";"
      " print \"@RG\\tID:g1\\tSM:s1\"; s=\"\"; q=\"\"; for(i=0;i<25;i++){s=s \"ACGT\"; q=q \"IIII\"}"
      " for(i=0;i<40000;i++){r=s; if(i==20000 && flip) r=\"T\" substr(s,2);"
      " print \"r\" i, 0, \"chr1\", 1+int(i*2.4), 60, \"100M\", \"*\", 0, 0, r, q, \"RG:Z:g1\"}}'";
  for (const char* name : {"a", "b"}) {
    const std::string sam = dir.file(std::string(name) + ".sam"), out = dir.file(std::string(name) + ".bam");
    bamtest::run(std::string("awk -v flip=") + (name[0] == 'b' ? "1 " : "0 ") + program + " > '" + sam + "'");
    bamtest::run("samtools view --no-PG -u -o '" + out + "' '" + sam + "' && samtools index '" + out + "'");
  }
  ASSERT_EQ(std::filesystem::file_size(a), std::filesystem::file_size(b));
  ASSERT_GT(std::filesystem::file_size(a), 4u << 20);
  std::filesystem::copy_file(a, copy);
  std::filesystem::copy_file(a + ".bai", copy + ".bai");
  // The two differ only between their first and last MiB.
  const std::string x = test_support::readFile(a), y = test_support::readFile(b);
  const size_t mib = 1 << 20;
  ASSERT_EQ(x.substr(0, mib), y.substr(0, mib));
  ASSERT_EQ(x.substr(x.size() - mib), y.substr(y.size() - mib));
  ASSERT_NE(x, y);
  struct Case {
    std::vector<std::string> inputs;
    std::string refusal;  // empty: the run goes on
  } cases[] = {
      {{a, b}, ""},
      {{b, a}, ""},
      {{a, b, copy}, "Input file " + copy + " is a copy of input " + a + ": the same bytes"},
      {{copy, a}, "Input file " + a + " is a copy of input " + copy + ": the same bytes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-t", "2"};
    for (const std::string& in : c.inputs) args.insert(args.end(), {"-i", in});
    args.insert(args.end(), {"--algo", "TestAlgo"});
    ProgramResult r = runProgram(kTestDriver, args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.err.find("reads: 80000\n"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
  }
}
