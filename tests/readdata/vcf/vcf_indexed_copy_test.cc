/*
 * Checks that copyAndIndexVcf reproduces a VCF byte for byte and leaves an index that answers
 * region queries, ".tbi" beside a ".gz" output and ".idx" beside a plain one. Input comes from a
 * path or from a stream the caller opened, and a null output path indexes the input where it lies.
 * Good results are compared with tabix on the same text or read back through VCFCache and
 * GenomeIndex. Failing calls go through errorOf, which turns the exception into text to compare,
 * and are followed by a look for index files, which must not remain.
 */
#include "readdata/vcf/vcf_indexed_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "readdata/featidx/genome_index.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_read_fixture.h"
#include "readdata/vcf/vcf_writer.h"
#include "test_support.h"

using namespace vcfread_test;

namespace {

// Catches std::runtime_error alone, so an exception of another type escapes and fails the test.
// The "no error" result matches no expected message, which makes a call that wrongly succeeds show
// up in the comparison.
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
  // 70000 bytes exceed the 64 KiB a BGZF block can hold, so this line has to span blocks in the
  // copy.
  std::string longLine = wide.line + ";" + std::string(70000, 'w');
  body += longLine + "\n";
  const std::string in = dir.write("in.vcf", body);
  const std::string out = dir.path("out.vcf.gz");
  copyAndIndexVcf(in.c_str(), out.c_str(), nullptr);
  ASSERT_TRUE(exists(out + ".tbi"));
  EXPECT_EQ(shellOut("bgzip -dc '" + out + "'"), body);
  // The chr3 query starts past the wide record's 2995 and can find it through its END alone.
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
  // With "stdin" as the input name the data is taken from this stream, not from a file of that
  // name.
  FILE* stream = std::fopen(in.c_str(), "r");
  const std::string piped = dir.path("piped.vcf");
  copyAndIndexVcf("stdin", piped.c_str(), stream);
  // The caller still owns its stream.
  EXPECT_EQ(std::fclose(stream), 0);
  const std::string before = readFile(in);
  // A null output path writes the index beside the input. The bytes saved above show that the file
  // itself stays as it was.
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
    // Rec counts from 1 with an inclusive end, the query is 0-based and half-open. A record at POS
    // 5100 starts at 5099 and counts, one at 5101 starts at 5100 and does not; an end of 5000 is
    // out, 5001 is in.
    for (const Rec& r : recs) want += r.contig == "chr1" && r.pos - 1 < 5100 && r.end > 5000;
    EXPECT_EQ(lines.size(), want) << p;
    // Contig lengths come from the header's contig lines.
    EXPECT_EQ(cache.getContigs().at(1).length, 20000u);
  }
}

// A header that lists its contigs in another order than the body: the
// index lists them as the body has them, as tabix does, and appending the
// copy to another output keeps the body's order.
TEST(CopyAndIndexVcf, IndexListsContigsInBodyOrder) {
  TempDir dir;
  // The order 1, 2, 10 differs both from the header's 10, 2, 1 and from a sort by name, which
  // would give 1, 10, 2, so neither can pass by chance.
  const std::string body = "1\t5\t.\tA\tG\t.\t.\t.\n2\t3\t.\tA\tG\t.\t.\t.\n10\t9\t.\tA\tG\t.\t.\t.\n";
  const std::string in = dir.write("in.vcf", header({{"10", 100}, {"2", 100}, {"1", 100}}) + body);
  auto names = [](const std::string& path) {
    VCFCache cache(path.c_str());
    std::string out;
    for (const Contig& c : cache.getContigs()) out += std::string(c.name) + " ";
    return out;
  };
  for (const char* name : {"out.vcf.gz", "out.vcf"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.path(name);
    copyAndIndexVcf(in.c_str(), out.c_str(), nullptr);
    EXPECT_EQ(names(out), "1 2 10 ");
    // The name's last letter tells the compressed copy, the one tabix can list contigs from.
    if (out.back() == 'z') {
      EXPECT_EQ(shellOut("tabix -l '" + out + "'"), "1\n2\n10\n");
    }
    const std::string again = dir.path(std::string("again_") + name);
    VCFWriter w("test");
    w.open(again.c_str());
    w.merge(out.c_str());
    // The output must be closed before bcftools and the cache read it, or its tail and its index
    // may not be on disk yet.
    w.close();
    const std::string text = shellOut("bcftools view -H '" + again + "'");
    EXPECT_EQ(text, body);
    EXPECT_EQ(names(again), "1 2 10 ");
  }
  copyAndIndexVcf(in.c_str(), nullptr, nullptr);
  EXPECT_EQ(names(in), "1 2 10 ");
}

// A damaged first block: indexing in place fails with the stream's reason
// and writes no index, instead of indexing an empty file.
TEST(CopyAndIndexVcf, DamagedGzipInPlaceFails) {
  TempDir dir;
  const std::string good = indexedVcf(dir, "good.vcf.gz", text(denseRecords()));
  const std::string bytes = readFile(good);
  // A BGZF header stores the block's total size less one in bytes 16 and 17, low byte first: 0x34
  // 0x12 gives 52 + 256 * 18 + 1 = 4661. The uint8_t casts keep bytes from 0x80 up from turning
  // negative where char is signed.
  const size_t firstBlock = size_t(uint8_t(bytes[16])) + 256 * size_t(uint8_t(bytes[17])) + 1;
  // The end-of-file block alone takes 28 bytes, so the strict comparison demands another block
  // besides it.
  ASSERT_LT(firstBlock + 28, bytes.size());  // more blocks follow the first
  std::string badCrc = bytes;
  // A block ends with a 4-byte CRC and a 4-byte length. Flipping a bit 8 bytes before the end
  // spoils the checksum and leaves the compressed data as it was.
  badCrc[firstBlock - 8] ^= 0x40;
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"cut.vcf.gz", bytes.substr(0, firstBlock / 2), "truncated file"},
      {"crc.vcf.gz", badCrc, "corrupted or invalid header"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name, c.bytes);
    EXPECT_EQ(errorOf([&] { copyAndIndexVcf(path.c_str(), nullptr, nullptr); }),
              "Failed to read from file " + path + ", " + c.reason);
    EXPECT_FALSE(exists(path + ".tbi")) << c.name;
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
      {"contig resumes", h + "c\t10\t.\tA\tG\t.\t.\t.\nd\t1\t.\tA\tG\t.\t.\t.\nc\t20\t.\tA\tG\t.\t.\t.\n",
       " is not sorted at line 7 (c:20)"},
      {"too few fields", h + "c\t10\t.\n", "Too few fields at line 5"},
      {"truncated", h + "c\t10\t.\tA\tG\t.\t.\t.", "Truncated file "},
  };
  for (const Case& c : cases) {
    // The empty name stands for a null output path, that is, indexing the input in place.
    for (const char* outName : {"out.vcf.gz", "out.vcf", ""}) {
      TempDir dir;
      const std::string in = dir.write("in.vcf", c.body);
      const std::string out = *outName ? dir.path(outName) : "";
      // A stale index of an earlier output must not survive either.
      if (*outName) dir.write(std::string(outName) + (out.back() == 'z' ? ".tbi" : ".idx"), "stale");
      const std::string err = errorOf([&] { copyAndIndexVcf(in.c_str(), *outName ? out.c_str() : nullptr, nullptr); });
      std::string want = c.message;
      // Completes the expected text: the sorting messages get the input path in front, the
      // truncation message gets it at the end, and "Too few fields" is compared as it stands.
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
  // SVEND=5 comes before END=2000 and XEND=7 stands alone, so a search for "END=" that ignores
  // where a key begins would take the wrong number for both records at 100.
  const std::string body = header({{"c", 5000}}) + "c\t100\t.\tA\tG\t.\t.\tSVEND=5;END=2000\n" +
                           "c\t100\t.\tA\tT\t.\t.\tXEND=7\n" + "c\t150\t.\tA\tT\t.\t.\t.\n";
  const std::string in = dir.write("in.vcf", body);
  const std::string out = dir.path("out.vcf.gz");
  copyAndIndexVcf(in.c_str(), out.c_str(), nullptr);
  // Only the first record reaches 1500, through END=2000. The next query expects both records at
  // 100, in file order.
  EXPECT_EQ(shellOut("tabix '" + out + "' c:1500-1600 | cut -f 5"), "G\n");
  EXPECT_EQ(shellOut("tabix '" + out + "' c:100-100 | cut -f 5"), "G\nT\n");
}

// INFO END before POS: the record is copied and indexed by POS and REF, as
// tabix does with its own index, and the first such record is reported
// once. END = POS is a valid one-base record; END = POS - 1 is the first
// that is not.
TEST(CopyAndIndexVcf, EndBeforePosIsIndexedByPos) {
  TempDir dir;
  const std::string body = header({{"c", 5000}}) +
                           "c\t100\t.\tA\tG\t.\t.\tEND=100\n"     // line 4: END = POS
                           "c\t200\t.\tACG\tT\t.\t.\tEND=199\n"   // line 5: END = POS - 1
                           "c\t300\t.\tA\tT\t.\t.\tDP=2;END=5\n"  // line 6: far before
                           "c\t400\t.\tA\tT\t.\t.\t.\n";
  const std::string in = dir.write("in.vcf", body);
  const std::string oracle = dir.path("oracle.vcf.gz");
  shellOut("bgzip -c '" + in + "' > '" + oracle + "' && tabix -f -p vcf '" + oracle + "' 2>/dev/null");
  const std::string warning = "Warning: " + in +
                              " line 5 (c:200): INFO END 199 lies before POS; records like it are indexed by POS\n";
  const std::string gz = dir.path("out.vcf.gz"), plain = dir.path("out.vcf");
  EXPECT_EQ(stderrOf([&] { copyAndIndexVcf(in.c_str(), gz.c_str(), nullptr); }), warning);
  EXPECT_EQ(stderrOf([&] { copyAndIndexVcf(in.c_str(), plain.c_str(), nullptr); }), warning);
  EXPECT_EQ(shellOut("bgzip -dc '" + gz + "'"), body);
  EXPECT_EQ(readFile(plain), body);
  // The record at 200 has a 3-base REF and covers 200 to 202, so 202 finds it and 203 does not.
  // Position 5 finds nothing although the record at 300 carries END=5.
  struct Query {
    uint32_t pos;  // 1-based
    const char* want;
  } queries[] = {{99, ""}, {100, "100 "}, {101, ""}, {199, ""}, {200, "200 "}, {202, "200 "},
                 {203, ""}, {5, ""}, {300, "300 "}, {301, ""}, {400, "400 "}};
  // The plain copy's .idx: a query that must find a record returns a chunk
  // holding its line.
  std::unique_ptr<GenomeIndex> idx(createGenomeIndex(plain.c_str(), IndexOptions{}));
  ASSERT_TRUE(idx->load(plain.c_str()));
  const GenomeIndex::ContigIndex* ci = idx->find("c");
  ASSERT_NE(ci, nullptr);
  for (const Query& q : queries) {
    const std::string region = "c:" + std::to_string(q.pos) + "-" + std::to_string(q.pos);
    const std::string cut = " | cut -f 2 | tr '\\n' ' '";
    EXPECT_EQ(shellOut("tabix '" + gz + "' " + region + cut), q.want) << region;
    EXPECT_EQ(shellOut("tabix '" + oracle + "' " + region + cut), q.want) << region;
    // An index may return chunks holding more than the region asked for, so an empty answer cannot
    // be demanded of it.
    if (!*q.want) continue;
    // The wanted text ends in a blank, which is dropped: "200 " searches for newline, "c", tab,
    // "200", tab. Adding 1 steps over the newline to the line's first byte.
    const size_t lineStart = body.find("\nc\t" + std::string(q.want, std::strlen(q.want) - 1) + "\t") + 1;
    const size_t lineEnd = body.find('\n', lineStart) + 1;
    std::vector<Chunk> chunks;
    ci->query(q.pos - 1, q.pos, chunks);
    bool held = false;
    // Chunks of a plain file are byte ranges with an exclusive end, and the copy equals body, so
    // offsets in body can be compared directly.
    for (const Chunk& c : chunks) held |= c.first <= int64_t(lineStart) && int64_t(lineEnd) <= c.second;
    EXPECT_TRUE(held) << region;
  }
}

// Coordinates are 32-bit: a POS, END or REF span reaching 2^32 is refused
// with the record named, instead of wrapping into the index; the last
// position that fits is indexed.
TEST(CopyAndIndexVcf, PositionsFrom2To32AreRefused) {
  TempDir dir;
  const std::string h = header({{"c", 0}});
  const std::string in = dir.write("last.vcf", h + "c\t4294967290\t.\tA\tG\t.\t.\tEND=4294967295\n" +
                                                   "c\t4294967295\t.\tA\tG\t.\t.\t.\n");
  const std::string out = dir.path("last_out.vcf");
  copyAndIndexVcf(in.c_str(), out.c_str(), nullptr);
  std::unique_ptr<GenomeIndex> idx(createGenomeIndex(out.c_str(), IndexOptions{}));
  ASSERT_TRUE(idx->load(out.c_str()));
  std::vector<Chunk> chunks;
  // The 0-based range asks for position 4294967294, which the first record covers through its END
  // and the second, at 4294967295, does not. The record count then shows that the second was
  // indexed too.
  EXPECT_TRUE(idx->find("c")->query(4294967293u, 4294967294u, chunks));
  EXPECT_EQ(idx->recordCount, 2u);

  struct Case {
    const char* line;
    const char* at;
  } cases[] = {
      {"c\t4294967296\t.\tA\tG\t.\t.\t.", "c:4294967296"},
      {"c\t18446744073709551617\t.\tA\tG\t.\t.\t.", "c:18446744073709551617"},
      {"c\t4294967295\t.\tAC\tG\t.\t.\t.", "c:4294967295"},
      {"c\t7\t.\tA\tG\t.\t.\tEND=4294967296", "c:7"},
  };
  for (const Case& c : cases) {
    // A good record comes first, so the refusal strikes after a record has already been accepted
    // for the index.
    const std::string bad = dir.write("bad.vcf", h + "c\t5\t.\tA\tG\t.\t.\t.\n" + c.line + "\n");
    for (const char* name : {"bad_out.vcf", "bad_out.vcf.gz"}) {
      const std::string o = dir.path(name);
      EXPECT_EQ(errorOf([&] { copyAndIndexVcf(bad.c_str(), o.c_str(), nullptr); }),
                std::string("Cannot index record at ") + c.at + " of file " + bad +
                    ": positions must lie below 4294967296")
          << c.line;
      EXPECT_FALSE(exists(o + ".idx") || exists(o + ".tbi")) << c.line;
    }
  }
}

TEST(CopyAndIndexVcf, FullDiskLeavesNoIndex) {
  TempDir dir;
  const std::string in = dir.write("in.vcf", text(denseRecords()));
  for (const char* name : {"full.vcf", "full.vcf.gz"}) {
    const std::string out = dir.path(name);
    // Writes to /dev/full fail for lack of space. The link keeps the ending that selects the
    // format, and an index beside it would land in the temporary directory, where there is room,
    // so its absence shows that the failed copy prevented it.
    std::filesystem::create_symlink("/dev/full", out);
    const std::string err = errorOf([&] { copyAndIndexVcf(in.c_str(), out.c_str(), nullptr); });
    // rfind with position 0 tests for a prefix; the system's own reason follows and is not
    // compared.
    EXPECT_EQ(err.rfind("Failed to write to file " + out + ", ", 0), 0u) << err;
    EXPECT_FALSE(exists(out + ".tbi") || exists(out + ".idx")) << name;
  }
}

TEST(CopyAndIndexVcf, OpenFailures) {
  TempDir dir;
  const std::string in = dir.write("in.vcf", header({{"c", 5}}));
  std::string err;
  // stderrOf keeps whatever is printed during the failure out of the test's output; the message
  // itself leaves through err. The directory "no" does not exist.
  stderrOf([&] { err = errorOf([&] { copyAndIndexVcf(in.c_str(), dir.path("no/out.vcf").c_str(), nullptr); }); });
  EXPECT_EQ(err.rfind("Failed to create file " + dir.path("no/out.vcf") + ", ", 0), 0u) << err;
  stderrOf([&] { err = errorOf([&] { copyAndIndexVcf(dir.path("none.vcf").c_str(), dir.path("o.vcf").c_str(), nullptr); }); });
  EXPECT_EQ(err.rfind("Failed to open file " + dir.path("none.vcf") + ", ", 0), 0u) << err;
}

}  // namespace
