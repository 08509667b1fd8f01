// A VCF caller on the shared output road, end to end: the test-only
// VcfPartTest algo writes one record per window through per-shard temporary
// files merged in shard order. The output is the same whatever the thread
// count, its index answers region queries, the .idx records the output's
// own name, stale indexes go, and scratch never stays.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "readdata/bam/bam_test_support.h"
#include "readdata/featidx/genome_index.h"
#include "support/files.h"
#include "support/run.h"

namespace fs = std::filesystem;
using bamtest::run;

namespace {

const std::string kTestDriver = KORV_DRIVER_TESTALGO_BIN;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class VcfOutputRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ref = dir.file("ref.fa");
    std::string text;
    for (auto [name, len] : {std::pair{"c1", 12000}, std::pair{"c2", 7500}}) {
      text += ">" + std::string(name) + "\n";
      for (int i = 0; i < len; ++i) text += "ACGT"[(i * 7 + len) % 4] + std::string(i % 60 == 59 ? "\n" : "");
      text += "\n";
    }
    bamtest::writeFile(ref, text);
    run("samtools faidx '" + ref + "'");
  }
  // The data lines the run must write: windows of 1000 in shards of 3000.
  static std::string expectedBody(const std::string& contig = "") {
    std::string out;
    for (auto [name, len] : {std::pair{"c1", 12000}, std::pair{"c2", 7500}}) {
      if (!contig.empty() && contig != name) continue;
      for (int b = 0; b < len; b += 1000)
        out += std::string(name) + "\t" + std::to_string(b + 1) + "\t.\tA\tC\t" +
               std::to_string((b % 3000) / 1000) + "\t.\tDP=0\n";
    }
    return out;
  }
  ProgramResult drive(const std::string& threads, const std::vector<std::string>& algo) {
    std::vector<std::string> args = {"-t", threads, "-r", ref, "--traverse_param", "3000/1000",
                                     "--algo", "VcfPartTest"};
    args.insert(args.end(), algo.begin(), algo.end());
    return runProgram(kTestDriver, args, {{"KORVANTA_TMPDIR", nullptr}});
  }
  bamtest::TempDir dir;
  std::string ref;
};

TEST_F(VcfOutputRun, ShardsMergeInOrderWithTheirIndexWhateverTheThreadCount) {
  for (const char* name : {"out.vcf.gz", "out.vcf"}) {
    for (bool gvcfWriter : {false, true}) {
      const bool gz = std::string(name).ends_with(".gz");
      std::string out = dir.file(name);
      std::string kept = out + (gz ? ".tbi" : ".idx"), stale = out + (gz ? ".idx" : ".tbi");
      std::vector<std::string> algo = {out};
      if (gvcfWriter) algo.insert(algo.begin(), "--gvcf_writer");
      // The .idx records the data file's time to the second; two runs may
      // straddle a second.
      auto indexBytes = [&] {
        std::string bytes = test_support::readFile(kept);
        size_t name = gz ? std::string::npos : bytes.find(out + std::string(1, '\0'));
        if (!gz) EXPECT_NE(name, std::string::npos);
        if (name != std::string::npos) bytes.replace(name + out.size() + 1 + 8, 8, 8, '\0');
        return bytes;
      };
      std::string bytes1, index1;
      for (const char* threads : {"1", "4"}) {
        bamtest::writeFile(stale, "an index of an earlier output");
        ProgramResult r = drive(threads, algo);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        SCOPED_TRACE(std::string(name) + (gvcfWriter ? " gvcf writer" : "") + " -t " + threads);
        EXPECT_EQ(run("bcftools view -H '" + out + "'"), expectedBody());
        EXPECT_FALSE(fs::exists(stale));
        if (bytes1.empty()) {
          bytes1 = test_support::readFile(out);
          index1 = indexBytes();
        } else {
          EXPECT_TRUE(test_support::readFile(out) == bytes1);
          EXPECT_TRUE(indexBytes() == index1);
        }
        // Region queries through the written index.
        std::unique_ptr<GenomeIndex> idx(createGenomeIndex(out.c_str(), IndexOptions{}));
        ASSERT_TRUE(idx->load(out.c_str()));
        if (gz) {
          EXPECT_EQ(run("bcftools view -H -r c2 '" + out + "'"), expectedBody("c2"));
          EXPECT_EQ(run("bcftools view -H -r c1:3001-4001 '" + out + "'"),
                    "c1\t3001\t.\tA\tC\t0\t.\tDP=0\nc1\t4001\t.\tA\tC\t1\t.\tDP=0\n");
        } else {
          // The .idx names the data file by its final name.
          std::string index = test_support::readFile(kept);
          EXPECT_NE(index.find(out), std::string::npos);
          EXPECT_EQ(index.find(".korv_"), std::string::npos);
        }
        std::vector<std::string> files = {"out.vcf", "out.vcf.idx", "out.vcf.gz", "out.vcf.gz.tbi",
                                          "ref.fa", "ref.fa.fai"};
        for (const std::string& f : listDir(dir.file("")))
          EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
      }
    }
  }
}

TEST_F(VcfOutputRun, TheReferenceAsOutputIsRefused) {
  std::string before = test_support::readFile(ref);
  ProgramResult r = drive("2", {dir.file("./ref.fa")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "VcfPartTest: output " + dir.file("./ref.fa") + " is the same file as input " +
                       ref + "\n");
  EXPECT_EQ(test_support::readFile(ref), before);
  r = drive("2", {ref + ".fai"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(listDir(dir.file("")), (std::vector<std::string>{"ref.fa", "ref.fa.fai"}));
}

}  // namespace
