// The one read of a part that a merge copies by: the kind told by the
// bytes, the records handed out in order, the ranges built from them, and
// the parts refused naming them.

#include "readdata/vcf/vcf_part_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reference/part_end.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/vcf/gvcf_writer.h"
#include "test_support.h"

namespace {

const char kHead[] =
    "##fileformat=VCFv4.2\n##korvantaPart=stand-in\n##contig=<ID=c1,length=5000>\n"
    "##contig=<ID=c2,length=5000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// The line a --shard run ends its parts with.
const std::string kEnd = kPartEndLine;

std::string rec(const std::string& contig, int pos) {
  return contig + "\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\tDP=3\n";
}

// Writes each piece as a block of its own (block-gzip whatever the name).
std::string bgzip(const std::string& path, const std::vector<std::string>& pieces) {
  BGZFHandle w;
  EXPECT_EQ(w.openFile(path.c_str(), "w"), 0);
  for (const std::string& p : pieces) {
    EXPECT_EQ(w.write(p.data(), p.size()), int64_t(p.size()));
    EXPECT_EQ(w.flush(), 0);
  }
  EXPECT_EQ(w.close(), 0);
  return path;
}

struct Seen {
  std::vector<std::string> header;
  std::vector<std::string> records;
};

VcfPartScan scan(const std::string& path, Seen& seen) {
  VcfPartLines lines;
  lines.header = [&](const std::string& l) { seen.header.push_back(l); };
  lines.record = [&](const std::string& c, int64_t pos) { seen.records.push_back(c + ":" + std::to_string(pos)); };
  IndexOptions options;
  options.format = "vcf";
  std::unique_ptr<IOHandle> in(openIOHandleByContent(path.c_str()));
  if (!in) throw std::runtime_error("cannot open " + path);
  return scanVcfPart("Genotyper", path, std::move(in), options, lines);
}

// A part is block-gzip or plain by its bytes, whatever its name, also read
// through /dev/stdin redirected from it.
TEST(VcfPartScan, TellsTheKindByTheBytes) {
  TempDir dir;
  const std::string body =
      std::string(kHead) + rec("c1", 10) + rec("c1", 10) + rec("c1", 700) + rec("c2", 5) + kEnd;
  struct Case {
    std::string path;
    bool bgzf;
    bool viaStdin;
  };
  const std::vector<Case> cases = {
      {bgzip(dir.path("p.vcf.gz"), {body}), true, false},
      {bgzip(dir.path("renamed.vcf"), {body}), true, false},
      {bgzip(dir.path("stdin.vcf.gz"), {body}), true, true},
      {dir.write("plain.vcf", body), false, false},
      {dir.write("plain-named.vcf.gz", body), false, false},
      {dir.write("plain-stdin.vcf", body), false, true},
  };
  for (const Case& c : cases) {
    Seen seen;
    VcfPartScan s;
    if (c.viaStdin) {
      const int saved = ::dup(0);
      const int fd = ::open(c.path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ::dup2(fd, 0);
      ::close(fd);
      try {
        s = scan("/dev/stdin", seen);
      } catch (...) {
        ::dup2(saved, 0);
        ::close(saved);
        throw;
      }
      ::dup2(saved, 0);
      ::close(saved);
    } else {
      s = scan(c.path, seen);
    }
    EXPECT_EQ(s.bgzf, c.bgzf) << c.path;
    EXPECT_EQ(seen.header.size(), 5u) << c.path;
    EXPECT_EQ(seen.header.at(1), "##korvantaPart=stand-in\n") << c.path;
    EXPECT_EQ(seen.records, (std::vector<std::string>{"c1:10", "c1:10", "c1:700", "c2:5"})) << c.path;
    ASSERT_EQ(s.index->getContigs().size(), 2u) << c.path;
    EXPECT_EQ(s.index->indices.at("c1")->count, 3) << c.path;
    EXPECT_EQ(s.index->indices.at("c2")->count, 1) << c.path;
    EXPECT_EQ(s.index->recordCount, 4u) << c.path;
    // Back at the start for the copy.
    char first[3] = {};
    EXPECT_EQ(s.in->read(first, 2), 2) << c.path;
    EXPECT_STREQ(first, "##") << c.path;
  }
}

// The ranges of a GVCF part: each contig's records between its head block
// line and its tail (or the next contig's head) line; a contig holding only
// a head line has an entry without records.
TEST(VcfPartScan, RangesLieBetweenTheBlockLines) {
  TempDir dir;
  const std::string head1 = "#FGQB\t10\t0\t1\tc1\t1\t0\n", tail1 = "#FGQB\t5\t0\t1\tc1\t900\t0\n";
  const std::string head2 = "#FGQB\t100\t0\t1\tc2\t1\t0\n";
  const std::string text = std::string(kHead) + head1 + rec("c1", 20) + rec("c1", 30) + tail1 + head2 + kEnd;
  const std::string path = dir.write("p.g.vcf", text);
  Seen seen;
  VcfPartScan s = scan(path, seen);
  EXPECT_EQ(seen.records, (std::vector<std::string>{"c1:20", "c1:30"}));
  const GenomeIndex::ContigIndex* c1 = s.index->indices.at("c1");
  const int64_t start = int64_t(std::string(kHead).size() + head1.size());
  EXPECT_EQ(c1->startOffset, start);
  EXPECT_EQ(c1->endOffset, start + int64_t(rec("c1", 20).size() + rec("c1", 30).size()));
  EXPECT_EQ(c1->count, 2);
  ASSERT_NE(s.index->indices.at("c2"), nullptr);
  EXPECT_EQ(s.index->indices.at("c2")->count, 0);
}

// A part whose bytes do not read as a whole, sorted part is refused naming
// it; the healthy look-alikes pass.
TEST(VcfPartScan, RefusesWhatItCannotReadWhole) {
  TempDir dir;
  const std::string h = kHead;
  struct Case {
    const char* what;
    std::string path;
    std::string fault;  // empty: passes
  };
  const std::string whole = h + rec("c1", 10) + rec("c1", 20) + kEnd;
  std::string cut =
      test_support::readFile(bgzip(dir.path("whole.vcf.gz"), {h, rec("c1", 10) + rec("c1", 20) + kEnd}));
  std::string damaged = cut;
  const std::vector<size_t> blocks = bgzfBlockOffsets(damaged);
  damaged[blocks.at(1) + 20] ^= 0x55;
  const std::vector<Case> cases = {
      {"healthy, two blocks", dir.path("whole.vcf.gz"), ""},
      {"healthy text", dir.write("whole.vcf", whole), ""},
      {"no records", dir.write("empty.vcf", h + kEnd), ""},
      {"END before POS", dir.write("end.vcf", h + "c1\t10\t.\tA\tC\t50\tPASS\tEND=5\n" + kEnd), ""},
      // Parts written before parts carried an end line: block-gzip ones
      // still show they are whole, text ones cannot.
      {"block-gzip without the end line", bgzip(dir.path("earlier.vcf.gz"), {h, rec("c1", 10)}), ""},
      {"text cut at a line's end", dir.write("cutline.vcf", h + rec("c1", 10)), "is cut short: it lacks its end line"},
      {"lines after the end line", dir.write("joined.vcf", whole + rec("c1", 30) + kEnd),
       "holds lines after its end line"},
      {"no end-of-file block", dir.write("cut.vcf.gz", cut.substr(0, cut.size() - 28)), "is cut short"},
      {"a damaged block", dir.write("damaged.vcf.gz", damaged), "Genotyper: " + dir.path("damaged.vcf.gz") + ": "},
      {"last line without its end", dir.write("noeol.vcf", whole.substr(0, whole.size() - 1)),
       "is cut short: its last line has no end"},
      {"a record cut", dir.write("noeol2.vcf", h + rec("c1", 10) + "c1\t20\t.\tA"),
       "is cut short: its last line has no end"},
      {"a header line among records", dir.write("mid.vcf", h + rec("c1", 10) + "##x=1\n" + rec("c1", 20)),
       "holds a header line among its records at line 7"},
      {"POS goes back", dir.write("back.vcf", h + rec("c1", 20) + rec("c1", 10)),
       "holds c1:10 after c1:20 (line 7); its records are out of order"},
      {"a contig resumes", dir.write("resume.vcf", h + rec("c1", 20) + rec("c2", 5) + rec("c1", 30)),
       "holds c1:30 after c2:5 (line 8); its records are out of order"},
      {"a record after its contig's tail line",
       dir.write("tail.vcf", h + "#FGQB\t1\t0\t1\tc1\t1\t0\n" + rec("c1", 20) + "#FGQB\t1\t0\t1\tc1\t90\t0\n" +
                                 rec("c1", 95)),
       "holds c1:95 after the block line that ends c1 (line 9); the part was changed after its run wrote it"},
      {"three columns", dir.write("short.vcf", h + "c1\t10\t.\n"), "holds a malformed record at line 6"},
      {"no POS", dir.write("nopos.vcf", h + "c1\tx\t.\tA\n"), "holds a malformed record at line 6"},
  };
  for (const Case& c : cases) {
    Seen seen;
    if (c.fault.empty()) {
      EXPECT_NO_THROW(scan(c.path, seen)) << c.what;
      continue;
    }
    try {
      scan(c.path, seen);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.path), std::string::npos) << c.what << ": " << text;
      const bool named = text.find("Genotyper: partial file " + c.path + " " + c.fault) != std::string::npos ||
                         text.find(c.fault) == 0;
      EXPECT_TRUE(named) << c.what << ": " << text;
    }
  }
}

// The merge copies what the read saw: a block of one record added before
// the block of the part's tail line is copied, and an index file beside
// the part, left from before the block was added, is not read.
TEST(VcfPartScan, TheCopyHoldsEveryRecordRead) {
  TempDir dir;
  const std::string h = kHead;
  const std::string head1 = "#FGQB\t0\t-1\t-1\tc1\t10\t\t\t\t\n", head2 = "#FGQB\t0\t-1\t-1\tc2\t7\t\t\t\t\n";
  const std::string tail2 = "#FGQB\t-1\t-1\t-1\tc2\t10\t\t\t\t\n";
  const std::string part = bgzip(dir.path("p.vcf.gz"), {h, head1 + rec("c1", 10) + rec("c1", 20), head2 + rec("c2", 7),
                                                        rec("c2", 9), tail2 + kEnd});
  // An index file that is none: it is not read.
  test_support::writeFile(part + ".tbi", "not an index");

  Seen seen;
  VcfPartScan s = scan(part, seen);
  EXPECT_EQ(seen.records, (std::vector<std::string>{"c1:10", "c1:20", "c2:7", "c2:9"}));
  const std::string out = dir.path("out.vcf.gz");
  {
    GVCFWriter w("Genotyper");
    w.open(out.c_str());
    w.mergeOpened(part.c_str(), s.in.get(), s.index.get());
    w.close();
  }
  BGZFHandle r;
  ASSERT_EQ(r.openFile(out.c_str(), "r"), 0);
  std::string text, line;
  while (readWholeLine(&r, line)) text += line;
  // The joined output carries no part stamp and no end line.
  std::string unstamped = h;
  unstamped.erase(unstamped.find("##korvantaPart="), std::string("##korvantaPart=stand-in\n").size());
  EXPECT_EQ(text, unstamped + rec("c1", 10) + rec("c1", 20) + rec("c2", 7) + rec("c2", 9));
}

// A part is copied only into an output of its own kind.
TEST(VcfPartScan, RefusesAPartOfAnotherKindThanTheOutput) {
  TempDir dir;
  const std::string part = dir.write("plain.vcf.gz", std::string(kHead) + rec("c1", 10) + kEnd);
  Seen seen;
  VcfPartScan s = scan(part, seen);
  GVCFWriter w("Genotyper");
  w.open(dir.path("out.vcf.gz").c_str());
  try {
    w.mergeOpened(part.c_str(), s.in.get(), s.index.get());
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Genotyper: Incompatible file format " + part);
  }
  w.close();
}

}  // namespace
