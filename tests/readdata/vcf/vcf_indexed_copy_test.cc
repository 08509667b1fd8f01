#include "readdata/vcf/vcf_indexed_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_read_fixture.h"
#include "test_support.h"

using namespace vcfread_test;

namespace {

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(CopyAndIndexVcf, GzipCopyIsAnsweredByTabix) {
  KORV_SKIP_WITHOUT_TOOLS("tabix", "bgzip");
  TempDir dir;
  const auto recs = denseRecords();
  std::string body = text(recs);
  // A long line is copied whole and indexed up to its END.
  const Rec wide = makeRec("chr3", 2995, "wide", 1, 2999);
  std::string longLine = wide.line + ";" + std::string(70000, 'w');
  body += longLine + "\n";
  const std::string in = dir.write("in.vcf", body);
  const std::string out = dir.path("out.vcf.gz");
  copyAndIndexVcf(in.c_str(), out.c_str(), nullptr);
  ASSERT_TRUE(exists(out + ".tbi"));
  EXPECT_EQ(shellOut("bgzip -dc '" + out + "'"), body);
  for (const char* region : {"chr1:5000-5100", "chr1:30000-46000", "chr2:1-40", "chr3:2998-2998"}) {
    const std::string ours = shellOut(std::string("tabix '") + out + "' " + region);
    std::string expected;
    // tabix' own index of the same text is the oracle.
    const std::string ref = dir.path("ref.vcf.gz");
    shellOut("bgzip -c '" + in + "' > '" + ref + "' && tabix -f -p vcf '" + ref + "'");
    expected = shellOut("tabix '" + ref + "' " + region);
    EXPECT_EQ(ours, expected) << region;
  }
}

TEST(CopyAndIndexVcf, PlainCopyAndInPlaceIndexFeedTheReader) {
  TempDir dir;
  const auto recs = denseRecords();
  const std::string in = dir.write("in.vcf", text(recs));
  const std::string out = dir.path("out.vcf");
  copyAndIndexVcf(in.c_str(), out.c_str(), nullptr);
  EXPECT_TRUE(exists(out + ".idx"));
  FILE* stream = std::fopen(in.c_str(), "r");
  const std::string piped = dir.path("piped.vcf");
  copyAndIndexVcf("stdin", piped.c_str(), stream);
  // The caller still owns its stream.
  EXPECT_EQ(std::fclose(stream), 0);
  const std::string before = readFile(in);
  copyAndIndexVcf(in.c_str(), nullptr, nullptr);
  EXPECT_EQ(readFile(in), before);
  for (const std::string& p : {in, out, piped}) {
    EXPECT_EQ(readFile(p), before);
    VCFCache cache(p.c_str());
    cache.setContig("chr1");
    cache.advance(5000, 5100);
    std::vector<const VCFLine*> lines;
    cache.fetch(5000, 5100, lines);
    size_t want = 0;
    for (const Rec& r : recs) want += r.contig == "chr1" && r.pos - 1 < 5100 && r.end > 5000;
    EXPECT_EQ(lines.size(), want) << p;
    // Contig lengths come from the header's contig lines.
    EXPECT_EQ(cache.getContigs().at(1).length, 20000u);
  }
}

TEST(CopyAndIndexVcf, RefusesBadInputAndLeavesNoIndex) {
  const std::string h = header({{"c", 1000}, {"d", 1000}});
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // after the input path
  };
  const Case cases[] = {
      {"unsorted", h + "c\t10\t.\tA\tG\t.\t.\t.\nc\t9\t.\tA\tG\t.\t.\t.\n", " is not sorted at line 6 (c:9)"},
      {"end before pos", h + "c\t10\t.\tA\tG\t.\t.\tEND=5\n", " is not sorted at line 5 (c:10)"},
      {"contig resumes", h + "c\t10\t.\tA\tG\t.\t.\t.\nd\t1\t.\tA\tG\t.\t.\t.\nc\t20\t.\tA\tG\t.\t.\t.\n",
       " is not sorted at line 7 (c:20)"},
      {"too few fields", h + "c\t10\t.\n", "Too few fields at line 5"},
      {"truncated", h + "c\t10\t.\tA\tG\t.\t.\t.", "Truncated file "},
  };
  for (const Case& c : cases) {
    for (const char* outName : {"out.vcf.gz", "out.vcf", ""}) {
      TempDir dir;
      const std::string in = dir.write("in.vcf", c.body);
      const std::string out = *outName ? dir.path(outName) : "";
      // A stale index of an earlier output must not survive either.
      if (*outName) dir.write(std::string(outName) + (out.back() == 'z' ? ".tbi" : ".idx"), "stale");
      const std::string err = errorOf([&] { copyAndIndexVcf(in.c_str(), *outName ? out.c_str() : nullptr, nullptr); });
      std::string want = c.message;
      if (want.rfind(" is not", 0) == 0) want = "Input file " + in + want;
      if (want == "Truncated file ") want += in;
      EXPECT_EQ(err, want) << c.name << " " << outName;
      const std::string indexed = *outName ? out : in;
      EXPECT_FALSE(exists(indexed + ".tbi") || exists(indexed + ".idx")) << c.name << " " << outName;
    }
  }
}

TEST(CopyAndIndexVcf, EndKeyAndEqualPositions) {
  KORV_SKIP_WITHOUT_TOOLS("tabix");
  TempDir dir;
  const std::string body = header({{"c", 5000}}) + "c\t100\t.\tA\tG\t.\t.\tSVEND=5;END=2000\n" +
                           "c\t100\t.\tA\tT\t.\t.\tXEND=7\n" + "c\t150\t.\tA\tT\t.\t.\t.\n";
  const std::string in = dir.write("in.vcf", body);
  const std::string out = dir.path("out.vcf.gz");
  copyAndIndexVcf(in.c_str(), out.c_str(), nullptr);
  EXPECT_EQ(shellOut("tabix '" + out + "' c:1500-1600 | cut -f 5"), "G\n");
  EXPECT_EQ(shellOut("tabix '" + out + "' c:100-100 | cut -f 5"), "G\nT\n");
}

TEST(CopyAndIndexVcf, FullDiskLeavesNoIndex) {
  TempDir dir;
  const std::string in = dir.write("in.vcf", text(denseRecords()));
  for (const char* name : {"full.vcf", "full.vcf.gz"}) {
    const std::string out = dir.path(name);
    std::filesystem::create_symlink("/dev/full", out);
    const std::string err = errorOf([&] { copyAndIndexVcf(in.c_str(), out.c_str(), nullptr); });
    EXPECT_EQ(err.rfind("Failed to write to file " + out + ", ", 0), 0u) << err;
    EXPECT_FALSE(exists(out + ".tbi") || exists(out + ".idx")) << name;
  }
}

TEST(CopyAndIndexVcf, OpenFailures) {
  TempDir dir;
  const std::string in = dir.write("in.vcf", header({{"c", 5}}));
  std::string err;
  stderrOf([&] { err = errorOf([&] { copyAndIndexVcf(in.c_str(), dir.path("no/out.vcf").c_str(), nullptr); }); });
  EXPECT_EQ(err.rfind("Failed to create file " + dir.path("no/out.vcf") + ", ", 0), 0u) << err;
  stderrOf([&] { err = errorOf([&] { copyAndIndexVcf(dir.path("none.vcf").c_str(), dir.path("o.vcf").c_str(), nullptr); }); });
  EXPECT_EQ(err.rfind("Failed to open file " + dir.path("none.vcf") + ", ", 0), 0u) << err;
}

}  // namespace
