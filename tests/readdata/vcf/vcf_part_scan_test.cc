// The one read of a part that a merge copies by: the kind told by the
// bytes, the records handed out in order, the ranges built from them, and
// the parts refused naming them.

#include "readdata/vcf/vcf_part_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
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
  lines.record = [&](std::string_view c, int64_t pos, long) {
    seen.records.push_back(std::string(c) + ":" + std::to_string(pos));
  };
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

// Lines read where they lie in a block, or gathered across blocks; every
// column found wherever its tab falls in the line: the records handed out
// are the part's, and the index built from them finds each record that
// tabix is asked for (its offsets and its ends, by END or REF, are right).
TEST(VcfPartScan, EveryLineAndColumnWhereverTheBlocksCutThem) {
  KORV_SKIP_WITHOUT_TOOLS("tabix");
  TempDir dir;
  const std::string longName = "chrUn_with_a_longer_name";
  const std::string head = "##fileformat=VCFv4.2\n##korvantaPart=stand-in\n##contig=<ID=c1,length=300000>\n"
                           "##contig=<ID=" + longName + ",length=300000>\n"
                           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
  std::mt19937 rng(7);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  struct Rec {
    std::string contig;
    int pos, end;  // 1-based first base, 1-based last base covered
  };
  std::vector<Rec> recs;
  std::string body;
  for (const std::string& contig : {std::string("c1"), longName}) {
    // Short lines first: their last tabs fall in the bytes after the
    // line's last whole word.
    for (int i = 0; i < 8; ++i) {
      const int pos = i + 1, end = pos + 3 * i + 1;
      body += contig + "\t" + std::to_string(pos) + "\t" + std::string(size_t(i), 'i') + "\tA\t.\t.\t.\tEND=" +
              std::to_string(end) + "\n";
      recs.push_back({contig, pos, end});
    }
    int pos = 9;
    for (int i = 0; i < 1500; ++i) {
      pos += pick(150);
      const int refLength = 1 + pick(9);
      std::string ref(size_t(refLength), 'A');
      std::string info;
      int end = pos + refLength - 1;
      switch (pick(6)) {
        case 0: info = "."; break;
        case 1: info = "DP=" + std::to_string(pick(1000)); break;
        case 2: end = pos + pick(40000); info = "END=" + std::to_string(end); break;
        case 3: end = pos + pick(40000); info = "DP=4;END=" + std::to_string(end) + ";MQ=60"; break;
        case 4: info = "SVEND=" + std::to_string(pos + 90000) + ";XEND=1"; break;  // no END key
        default: info = "AN=2;DP=17;MQ=60.00;MQ0=0"; break;
      }
      std::string line = contig + "\t" + std::to_string(pos) + "\t" + std::string(size_t(pick(3)), 'i') + ".\t" + ref +
                         "\t" + (pick(2) ? "<NON_REF>" : "C") + "\t" + std::to_string(pick(100)) + "\t" +
                         (pick(2) ? "PASS" : ".") + "\t" + info;
      if (pick(3)) line += "\tGT:DP\t0/1:" + std::to_string(pick(50));
      body += line + "\n";
      recs.push_back({contig, pos, end});
    }
  }
  const std::string text = head + body + kEnd;
  // Blocks cut anywhere: one byte, mid-line, just after a newline, long.
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size();) {
    size_t n = std::vector<size_t>{1, 2, 7, 63, 64, 65, 500, 4000, 60000}[size_t(pick(9))];
    if (pick(4) == 0) {
      const size_t newline = text.find('\n', at);
      if (newline != std::string::npos) n = newline + 1 - at;
    }
    n = std::min(n, text.size() - at);
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  const std::string part = bgzip(dir.path("p.vcf.gz"), pieces);
  const std::string plain = dir.write("p.vcf", text);
  std::vector<std::string> want;
  for (const Rec& r : recs) want.push_back(r.contig + ":" + std::to_string(r.pos));
  // Each record's virtual offset, by the reader's own line reading.
  std::vector<int64_t> offsets;
  {
    BGZFHandle r;
    ASSERT_EQ(r.openFile(part.c_str(), "r"), 0);
    std::string line;
    for (int64_t at = 0; readWholeLine(&r, line); at = r.seek(0, 1))
      if (line[0] != '#') offsets.push_back(at);
    ASSERT_EQ(offsets.size(), recs.size());
  }
  for (const std::string& path : {part, plain}) {
    Seen seen;
    VcfPartScan s = scan(path, seen);
    EXPECT_EQ(seen.records, want) << path;
    EXPECT_EQ(s.index->recordCount, recs.size()) << path;
    if (path != part) continue;
    ASSERT_TRUE(s.index->save(part.c_str()));  // beside the part, as tabix looks
    // Single bases over the short lines' ends, then regions anywhere.
    std::vector<std::pair<const Rec*, std::pair<int, int>>> queries;
    for (const Rec& r : recs)
      if (r.pos <= 8) queries.push_back({&r, {r.end, r.end}});
    for (int q = 0; q < 60; ++q) {
      const Rec& at = recs[size_t(pick(int(recs.size())))];
      queries.push_back({&at, {std::max(1, at.pos - pick(20000)), at.pos + pick(3000)}});
    }
    for (const auto& [where, range] : queries) {
      const Rec& at = *where;
      const int begin = range.first, end = range.second;
      std::string expected;
      for (size_t i = 0; i < recs.size(); ++i)
        if (recs[i].contig == at.contig && recs[i].pos <= end && recs[i].end >= begin)
          expected += recs[i].contig + ":" + std::to_string(recs[i].pos) + "\n";
      const std::string region = at.contig + ":" + std::to_string(begin) + "-" + std::to_string(end);
      // The index's own answer holds every overlapping record: a record's
      // end taken short would leave it before the region's first chunk.
      std::vector<Chunk> chunks;
      s.index->indices.at(at.contig)->query(uint32_t(begin - 1), uint32_t(end), chunks);
      for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].contig != at.contig || recs[i].pos > end || recs[i].end < begin) continue;
        const bool held = std::any_of(chunks.begin(), chunks.end(),
                                      [&](const Chunk& c) { return c.first <= offsets[i] && offsets[i] < c.second; });
        EXPECT_TRUE(held) << region << " lacks " << want[i];
      }
      EXPECT_EQ(test_support::runCommand("tabix '" + part + "' " + region + " | cut -f1,2 | tr '\\t' :"), expected) << region;
    }
  }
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
  std::string owed = h;
  owed.replace(owed.find("##korvantaPart=stand-in\n"), 24,
               "##korvantaPart=algo=Genotyper reference=0123456789abcdef regions=0/c1:1-5000 kind=VCF samples= "
               "inputs= options=0123456789abcdef settings= intervals=all version=1\n");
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
      // A stamp that says its writer ends parts with the line: cut at a
      // line's end and compressed again, the part has an end-of-file block
      // of its own.
      {"block-gzip without the end line its stamp promises", bgzip(dir.path("owed.vcf.gz"), {owed, rec("c1", 10)}),
       "is cut short: it lacks its end line"},
      {"block-gzip with the end line its stamp promises",
       bgzip(dir.path("owedwhole.vcf.gz"), {owed, rec("c1", 10) + kEnd}), ""},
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
      {"equal positions, in either order", dir.write("equal.vcf", h + rec("c1", 10) + "c1\t10\t.\tA\tG\t9\t.\t.\n" +
                                                                    rec("c1", 10) + rec("c1", 11) + kEnd),
       ""},
      // Which contig comes first is the caller's to say (its reference).
      {"a later contig first", dir.write("c2first.vcf", h + rec("c2", 5) + rec("c1", 10) + kEnd), ""},
      // Compressed again after the cut, a part has an end-of-file block.
      {"a header cut before its #CHROM line",
       bgzip(dir.path("headcut.vcf.gz"), {"##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n"}),
       "is cut short inside its header: it lacks the #CHROM line"},
      {"records without a #CHROM line", dir.write("nocolumns.vcf", "##fileformat=VCFv4.2\n" + rec("c1", 10) + kEnd),
       "is cut short inside its header: it lacks the #CHROM line"},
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
    EXPECT_TRUE(std::string(e.what()).starts_with("Genotyper: Incompatible file format " + part + ": a plain part"))
        << e.what();
  }
  w.close();
}

}  // namespace
