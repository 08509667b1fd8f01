#include "readdata/reference/fasta_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "test_support.h"

namespace {

struct Seq {
  std::string name;
  std::string bases;
  unsigned lineBases = 60;
};

// Writes a FASTA file with '\n' (or "\r\n") terminators and, unless `fai` is
// false, the .fai that describes it. Returns the FASTA path.
std::string writeFasta(const TempDir& dir, const std::string& file, const std::vector<Seq>& seqs,
                       bool fai = true, const std::string& eol = "\n") {
  std::string fa, idx;
  for (const Seq& s : seqs) {
    fa += ">" + s.name + " some description" + eol;
    idx += s.name + "\t" + std::to_string(s.bases.size()) + "\t" + std::to_string(fa.size()) +
           "\t" + std::to_string(s.lineBases) + "\t" + std::to_string(s.lineBases + eol.size()) +
           "\n";
    for (size_t i = 0; i < s.bases.size(); i += s.lineBases)
      fa += s.bases.substr(i, s.lineBases) + eol;
  }
  std::string path = dir.write(file, fa);
  if (fai) dir.write(file + ".fai", idx);
  return path;
}

std::string randomBases(size_t n, unsigned seed) {
  static const char kAlphabet[] = "ACGTNacgtn";
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = kAlphabet[rng() % 10];
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string fetch(FASTAHandle& h, const char* contig, uint32_t start, uint32_t end, int* n) {
  std::string buf(end > start ? end - start : 0, '\0');
  *n = h.fetch(contig, start, end, buf.data());
  return buf.substr(0, *n > 0 ? static_cast<size_t>(*n) : 0);
}

// Opening `path` must fail with exactly `message` as an input error, and
// print nothing itself.
void expectOpenFails(const std::string& path, const std::string& message) {
  SCOPED_TRACE(message);
  std::string err = stderrOf([&] {
    try {
      FASTAHandle h(path.c_str());
      ADD_FAILURE() << "opened";
    } catch (const ComponentError& e) {
      EXPECT_STREQ(e.what(), "Invalid input file");
      EXPECT_EQ(e.kind(), ErrorKind::input);
      EXPECT_EQ(e.detail() + "\n", message);
    }
  });
  EXPECT_EQ(err, "");
}

TEST(FASTAHandleOpen, RefusesBadReferencesWithExactMessages) {
  TempDir dir;
  std::string good = writeFasta(dir, "ref.fa", {{"chr1", "ACGT"}});
  std::string missing = dir.path("missing.fa");
  expectOpenFails(missing, "Failed to open FASTA file " + missing + ": No such file or directory\n");

  // A missing index names where it was looked for and how to make it.
  std::string noIndex = writeFasta(dir, "noidx", {{"chr1", "ACGT"}}, false);
  expectOpenFails(noIndex, "Failed to find FASTA index file for " + noIndex + "\n(looked for " + noIndex +
                               ".fai; make it with: samtools faidx " + noIndex + ")\n");
  std::string noIndexDot = writeFasta(dir, "noidx.fa", {{"chr1", "ACGT"}}, false);
  expectOpenFails(noIndexDot, "Failed to find FASTA index file for " + noIndexDot + "\n(looked for " + noIndexDot +
                                  ".fai or " + dir.path("noidx.fai") + "; make it with: samtools faidx " +
                                  noIndexDot + ")\n");
  // A dot in a directory's name is no extension of the file's.
  std::filesystem::create_directories(dir.path("v1.2"));
  std::string inDottedDir = writeFasta(dir, "v1.2/ref", {{"chr1", "ACGT"}}, false);
  dir.write("v1.fai", "chr1\t4\t6\t4\t5\n");
  expectOpenFails(inDottedDir, "Failed to find FASTA index file for " + inDottedDir + "\n(looked for " +
                                   inDottedDir + ".fai; make it with: samtools faidx " + inDottedDir + ")\n");

  // An index given as the reference: a real one fails the header check, an
  // empty one is recognised by its name.
  expectOpenFails(good + ".fai", "Invalid FASTA header at line 1 in " + good + ".fai\n");
  std::string emptyFai = dir.write("x.fai", "");
  expectOpenFails(emptyFai, "FASTA input " + emptyFai + " is an index file\n");

  struct HeaderCase {
    std::string text, message;
  } headers[] = {
      {"\rX\n>c\nA\n", "Invalid FASTA header at line 1 in %P\n"},
      {"ACGT\n>c\nA\n", "Invalid FASTA header at line 1 in %P\n"},
      {"\n\r\n;ok\nfoo\n>c\n", "Invalid FASTA header at line 4 in %P\n"},
      {";" + std::string(12000, 'x') + "\n>c\nA\n", "Comment too long at line 1 in %P\n"},
      {"\n;" + std::string(11253, 'x') + "\n>c\n", "Comment too long at line 2 in %P\n"},
      {";short comment at end of file", "Comment too long at line 1 in %P\n"},
  };
  for (const HeaderCase& c : headers) {
    std::string path = dir.write("h.fa", c.text);
    dir.write("h.fa.fai", "c\t1\t3\t1\t2\n");
    std::string want = c.message;
    want.replace(want.find("%P"), 2, path);
    expectOpenFails(path, want);
  }

  std::string fifo = dir.path("pipe.fa");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.write("pipe.fa.fai", "c\t1\t3\t1\t2\n");
  expectOpenFails(fifo, "FASTA file " + fifo +
                            " is a FIFO, not a regular file: its reader seeks in it or reads it again, so give it as "
                            "a regular file\n");
  std::string subdir = dir.path("sub.fa");
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
  expectOpenFails(subdir, "FASTA file " + subdir + " is a directory, not a file\n");
}

TEST(FASTAHandleOpen, RefusesBadIndexEntries) {
  struct Case {
    std::string fai;
    int line;
    const char* kind;
  } cases[] = {
      {"chr1\t4\t6\t4\t5\nchr1\t4\t6\t4\t5\n", 2, "Duplicate"},
      {"chr1 x\t4\t6\t4\t5\nchr1\t4\t6\t4\t5\n", 2, "Duplicate"},  // name cut at the blank
      {"chr1\t4\t6\t4\t5\n\n", 2, "Malformed"},
      {"chr1 4 6 4 5\n", 1, "Malformed"},
      {"chr1\t4\t6\t4\n", 1, "Malformed"},
      {"chr1\t-4\t6\t4\t5\n", 1, "Malformed"},
      {"chr1\t4\t-6\t4\t5\n", 1, "Malformed"},
      {"chr1\t4294967296\t6\t4\t5\n", 1, "Malformed"},
      {"chr1\t4\t6\t0\t5\n", 1, "Malformed"},
      {"chr1\t4\t6\t4\t3\n", 1, "Malformed"},
      {"chr1\t4\t6\tx\t5\n", 1, "Malformed"},
      {"chr1\t4294967295\t9223372036854775000\t1\t1\n", 1, "Malformed"},
      {"chr1\t4\t6\t4\t5\n\x8f\x02junk", 2, "Malformed"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fai);
    std::string path = dir.write("r.fa", ">chr1\nACGT\n");
    std::string fai = dir.write("r.fa.fai", c.fai);
    expectOpenFails(path, std::string(c.kind) + " FASTA index entry at line " +
                              std::to_string(c.line) + " in " + fai + "\n");
  }
  // An empty index names no contig of a reference that has one.
  std::string path = dir.write("e.fa", ">chr1\nACGT\n");
  std::string fai = dir.write("e.fa.fai", "");
  expectOpenFails(path, "FASTA index file " + fai + " has no entries\n");
}

TEST(FASTAHandleOpen, AcceptsCommentsBlankLinesAndMissingHeaders) {
  TempDir dir;
  std::string path = dir.write("c.fa", "\n\r\n;" + std::string(5000, 'x') + "\n;\n>c\nACGT\n");
  dir.write("c.fa.fai", "c\t4\t" + std::to_string(5010) + "\t4\t5\n");
  FASTAHandle h(path.c_str());
  int n;
  EXPECT_EQ(fetch(h, "c", 0, 4, &n), "ACGT");

  // No '>' line at all: the header check passes and the index decides.
  std::string bare = dir.write("bare.fa", "\n;x\n");
  dir.write("bare.fa.fai", "c\t1\t2\t1\t2\n");
  FASTAHandle b(bare.c_str());
  EXPECT_EQ(fetch(b, "c", 0, 1, &n), "X");
}

TEST(FASTAHandleOpen, PrefersAppendedIndexOverReplacedExtension) {
  TempDir dir;
  std::string path = writeFasta(dir, "ref.fa", {{"chr1", "ACGT"}, {"other", "TTTT"}});
  // An index of the second contig only.
  dir.write("ref.fai", "other\t4\t52\t60\t61\n");
  std::vector<Contig> contigs;
  std::map<std::string, int> index;
  {
    FASTAHandle preferred(path.c_str());
    preferred.getContigs(contigs, index);
    ASSERT_EQ(contigs.size(), 2u);
    EXPECT_STREQ(contigs[0].name, "chr1");
  }

  ASSERT_EQ(::unlink((path + ".fai").c_str()), 0);
  FASTAHandle h(path.c_str());
  contigs.clear();
  index.clear();
  h.getContigs(contigs, index);
  ASSERT_EQ(contigs.size(), 1u);
  EXPECT_STREQ(contigs[0].name, "other");
}

// An index whose contigs do not start after their own header lines, or
// whose line width does not fit the FASTA's lines (a damaged index, or one
// made for another FASTA), is refused naming it and the FASTA; indexes that
// fit open, whatever the header lines hold after the name or however long
// they are.
TEST(FASTAHandleOpen, AnIndexMustFitItsFastasHeaderLines) {
  TempDir dir;
  const std::string longTail(400, 'd');
  const std::string fa = ">chr1 desc\nACGT\nAC\n>chr2\tmore\nGG\n>chr3 " + longTail + "\r\nTT\r\nTT\r\n";
  const std::string path = dir.write("r.fa", fa);
  const std::string c1 = "chr1\t6\t11\t4\t5\n", c2 = "chr2\t2\t30\t2\t3\n";
  const std::string c3 = "chr3\t4\t" + std::to_string(fa.size() - 8) + "\t2\t4\n";
  const std::string header = "does not start after a", lines = "does not have lines of";
  struct Case {
    std::string fai;
    std::string bad;          // the contig refused, "" when the index opens
    const std::string* what;  // why
  } cases[] = {
      {c1 + c2 + c3, "", nullptr},
      {c3 + c2 + c1, "", nullptr},                              // any order
      {c3 + c1, "", nullptr},                                   // a long header: its end is checked
      {"\"hr1\t6\t11\t4\t5\n" + c2, "\"hr1", &header},       // a name damaged
      {"chr2\t4\t11\t4\t5\n", "chr2", &header},               // another contig's place
      {c1 + "chr2\t2\t29\t2\t3\n", "chr2", &header},          // an offset one short
      {c1 + "chr2\t2\t31\t2\t3\n", "chr2", &header},          // one past
      {"chr\t6\t11\t4\t5\n", "chr", &header},                 // a prefix of the header's name
      {"chr1\t6\t11\t4\t7\n", "chr1", &lines},                // a line width no FASTA has
      {"chr1\t6\t11\t3\t4\n", "chr1", &lines},                // bases taken for line ends
      {c1 + "chr3\t4\t" + std::to_string(fa.size() - 8) + "\t2\t3\n", "chr3", &lines},  // "\r\n" taken as "\n"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fai);
    dir.write("r.fa.fai", c.fai);
    if (!c.bad.empty()) {
      std::string err;
      const std::string out = stderrOf([&] {
        try {
          FASTAHandle h(path.c_str());
          ADD_FAILURE() << "opened";
        } catch (const ComponentError& e) {
          err = e.detail();
        }
      });
      EXPECT_EQ(out, "");
      EXPECT_EQ(err.rfind("FASTA index " + path + ".fai does not fit " + path + ": its contig " + c.bad + " (line ", 0),
                0u) << err;
      EXPECT_NE(err.find(*c.what), std::string::npos) << err;
      EXPECT_NE(err.find("(remake the index with: samtools faidx " + path + ")"), std::string::npos) << err;
      continue;
    }
    FASTAHandle h(path.c_str());
    int n;
    if (c.fai.find("chr1") != std::string::npos) EXPECT_EQ(fetch(h, "chr1", 0, 6, &n), "ACGTAC");
    if (c.fai.find("chr3") != std::string::npos) EXPECT_EQ(fetch(h, "chr3", 0, 4, &n), "TTTT");
  }
  // An index of some contigs only, the file going on after its last: it
  // does not fit the file, whatever its date.
  dir.write("r.fa.fai", c2 + c1);
  EXPECT_EQ(test_support::errorLineOf([&] { FASTAHandle h(path.c_str()); }).rfind("Stale index for FASTA file " + path + ": " + path +
                                                                  ".fai does not fit the file (its last contig ends at byte ",
                                                              0),
            0u);
}

// A .fai is read when its last contig ends where the file ends, whatever
// its date: an older one (cp of the index, then of the file, crossing a
// second) with a warning, a newer one without a word. One that does not
// fit is refused as stale, also when it is newer than the file: the file
// goes on past its last contig, or ends before it (another FASTA's index).
TEST(FASTAHandleOpen, AnIndexIsReadOnlyWhenItFitsTheFileWhateverItsDate) {
  TempDir dir;
  const std::string a = randomBases(250, 1), b = randomBases(130, 2);
  const std::string faiAB = "a\t250\t3\t60\t61\nb\t130\t261\t60\t61\n";
  const std::string faA = ">a\n" + a.substr(0, 60) + "\n" + a.substr(60, 60) + "\n" + a.substr(120, 60) + "\n" +
                          a.substr(180, 60) + "\n" + a.substr(240) + "\n";
  const std::string faAB = faA + ">b\n" + b.substr(0, 60) + "\n" + b.substr(60, 60) + "\n" + b.substr(120) + "\n";
  ASSERT_EQ(faAB.size(), 394u);
  struct Row {
    const char* what;
    std::string fasta;
    std::string fai;
    std::string misfit;  // empty: read with a warning
  } rows[] = {
      {"identical copy", faAB, faiAB, ""},
      {"identical copy, last line without its line end", faAB.substr(0, faAB.size() - 1), faiAB, ""},
      {"identical copy, empty lines after the last contig", faAB + "\n\n", faiAB, ""},
      {"identical copy, lines of \"\\r\\n\"", "", "", ""},  // written by writeFasta below
      {"a contig appended", faAB + ">c\nACGT\n", faiAB, "its last contig ends at byte 394, the file has 402"},
      {"bases appended to the last contig", faAB + "ACGT\n", faiAB,
       "its last contig ends at byte 394, the file has 399"},
      {"bases removed from the last contig", faAB.substr(0, faAB.size() - 6) + "\n", faiAB,
       "its last contig ends at byte 394, the file has 389"},
      {"the index lacks the last contig", faAB, "a\t250\t3\t60\t61\n",
       "its last contig ends at byte 258, the file has 394"},
  };
  int n = 0;
  for (bool older : {true, false})
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + (older ? ", index older" : ", index newer"));
    const std::string name = "r" + std::to_string(n++) + ".fa";
    std::string path;
    if (row.fasta.empty()) {
      path = writeFasta(dir, name, {{"a", a}, {"b", b}}, true, "\r\n");
    } else {
      path = dir.write(name, row.fasta);
      dir.write(name + ".fai", row.fai);
    }
    std::filesystem::last_write_time(path + ".fai", std::filesystem::last_write_time(path) +
                                                        std::chrono::seconds(older ? -5 : 5));
    std::string err;
    const std::string warning = stderrOf([&] {
      try {
        FASTAHandle h(path.c_str());
        int got;
        EXPECT_EQ(fetch(h, "b", 0, 130, &got), upper(b));
      } catch (const ComponentError& e) {
        err = e.detail();
      }
    });
    if (row.misfit.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(warning, older ? "Warning: index " + path + ".fai is older than " + path +
                                     " but fits it, so it is used; if " + path +
                                     " changed after the index was made, remake it with: samtools faidx " + path + "\n"
                               : "");
    } else {
      EXPECT_EQ(err, "Stale index for FASTA file " + path + ": " + path +
                         (older ? ".fai is older than the file and does not fit it (" : ".fai does not fit the file (") +
                         row.misfit + "); remake it with: samtools faidx " + path);
    }
  }
}

TEST(FASTAHandleOpen, FindsIndexesOfPathsLongerThan1024Bytes) {
  // Both index candidates of a long path must be tried whole, not cut.
  TempDir dir;
  std::string sub;
  for (int i = 0; i < 6; ++i) sub += std::string(200, static_cast<char>('a' + i)) + "/";
  ASSERT_TRUE(std::filesystem::create_directories(dir.path(sub)));
  std::string path = writeFasta(dir, sub + "ref.fa", {{"chr1", "ACGT"}});
  ASSERT_GT(path.size(), 1024u);
  int n;
  {
    FASTAHandle h(path.c_str());
    EXPECT_EQ(fetch(h, "chr1", 0, 4, &n), "ACGT");
  }
  ASSERT_EQ(std::rename((path + ".fai").c_str(), dir.path(sub + "ref.fai").c_str()), 0);
  FASTAHandle h(path.c_str());
  EXPECT_EQ(fetch(h, "chr1", 1, 3, &n), "CG");
}

TEST(FASTAHandleFetch, ReadsAcrossLinesAndClipsAtContigEnd) {
  TempDir dir;
  const std::string bases = randomBases(1000, 1);
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
    std::string path = writeFasta(dir, "f.fa", {{"chr0", "AC"}, {"chr1", bases}}, true, eol);
    FASTAHandle h(path.c_str());
    struct Case {
      uint32_t start, end;
      int count;
    } cases[] = {
        {100, 200, 100}, {59, 61, 2}, {60, 120, 60}, {0, 1000, 1000}, {990, 1200, 10},
        {999, 1000, 1},  {1000, 1010, 0}, {5, 5, 0}, {7, 3, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
      int n;
      std::string got = fetch(h, "chr1", c.start, c.end, &n);
      ASSERT_EQ(n, c.count);
      EXPECT_EQ(got, upper(bases.substr(c.start, static_cast<size_t>(c.count))));
    }
    int n;
    EXPECT_EQ(stderrOf([&] { fetch(h, "chrX", 0, 10, &n); }), "");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(fetch(h, "chr0", 0, 5, &n), "AC");
  }
}

TEST(FASTAHandleFetch, UpperCasesLettersOnly) {
  TempDir dir;
  std::string path = writeFasta(dir, "s.fa", {{"s", "acgtnRyk*-.N", 5}});
  FASTAHandle h(path.c_str());
  int n;
  EXPECT_EQ(fetch(h, "s", 0, 12, &n), "ACGTNRYK*-.N");

  // Every byte a line may hold, next to the letters' edges ('`' before
  // 'a', '{' after 'z') and with its high bit set, at every offset of an
  // eight-byte word and across line ends.
  std::string all;
  for (int c = 0x21; c < 0x100; ++c)
    if (c != '>') all += static_cast<char>(c);
  all += "`az{\xe1\xfa" + all;
  for (size_t width : {size_t(61), size_t(8), size_t(1000)}) {
    SCOPED_TRACE("width " + std::to_string(width));
    FASTAHandle w(writeFasta(dir, "w.fa", {{"w", all, width}}).c_str());
    for (uint32_t from : {0u, 1u, 7u, 13u}) {
      SCOPED_TRACE("from " + std::to_string(from));
      EXPECT_EQ(fetch(w, "w", from, uint32_t(all.size()), &n), upper(all.substr(from)));
      EXPECT_EQ(n, int(all.size() - from));
    }
  }
}

TEST(FASTAHandleFetch, TruncatedFileReportsTheContig) {
  TempDir dir;
  const std::string bases = randomBases(1000, 2);
  std::string path = writeFasta(dir, "t.fa", {{"chr1", bases}});
  // Cut while open, so that the open judges the index on the whole file
  // whatever the clock: the fetch names the contig cut short.
  FASTAHandle h(path.c_str());
  ASSERT_EQ(::truncate(path.c_str(), 500), 0);
  int n;
  EXPECT_EQ(fetch(h, "chr1", 0, 100, &n), upper(bases.substr(0, 100)));
  EXPECT_EQ(stderrOf([&] { fetch(h, "chr1", 400, 600, &n); }),
            "Truncated contig chr1 in FASTA file " + path + "\n");
  EXPECT_EQ(n, -1);
}

TEST(FASTAHandleFetch, OffsetsPastFourGigabytes) {
  // A sparse file whose one contig spans more than 2^32 bytes: the bases
  // at its end are only reachable with 64-bit offsets.
  TempDir dir;
  const uint64_t length = 4200000000ull;
  const std::string head = ">big\n";
  std::string path = dir.write("big.fa", head);
  dir.write("big.fa.fai", "big\t" + std::to_string(length) + "\t5\t60\t61\n");
  const uint32_t start = 4199999990u;
  const uint64_t pos = head.size() + uint64_t{start / 60} * 61 + start % 60;
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string tail = "acgtACGTnn";  // bases 4199999990..4199999999, one line
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(pos)),
            static_cast<ssize_t>(tail.size()));
  // The first line's end, where the open looks for it.
  ASSERT_EQ(::pwrite(fd, "\n", 1, static_cast<off_t>(head.size() + 60)), 1);
  ::close(fd);
  FASTAHandle h(path.c_str());
  int n;
  EXPECT_EQ(fetch(h, "big", start, start + 20, &n), "ACGTACGTNN");
}

TEST(FASTAHandleContigs, IndexOrderWithZeroStarts) {
  TempDir dir;
  std::string path = writeFasta(dir, "o.fa", {{"chrB", "ACGT"}, {"chrA", "AC"}, {"chr10", "A"}});
  FASTAHandle h(path.c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int> index;
  h.getContigs(contigs, index);
  h.getContigs(contigs, index);  // adds nothing
  ASSERT_EQ(contigs.size(), 3u);
  EXPECT_STREQ(contigs[0].name, "chrB");
  EXPECT_STREQ(contigs[2].name, "chr10");
  EXPECT_EQ(contigs[1].length, 2u);
  for (const Contig& c : contigs) EXPECT_EQ(c.start, 0u);
  EXPECT_EQ(index.at("chrA"), 1);
}

TEST(FASTAHandleCopy, CopiesReadIndependentlyOnTheirOwnThreads) {
  TempDir dir;
  std::vector<Seq> seqs = {{"c1", randomBases(50000, 3)}, {"c2", randomBases(30000, 4), 70}};
  std::string path = writeFasta(dir, "m.fa", seqs);
  FASTAHandle source(path.c_str());
  int n;
  // A copy does not move the source: the source's next sequential fetch
  // still gets the right bases.
  EXPECT_EQ(fetch(source, "c1", 0, 100, &n), upper(seqs[0].bases.substr(0, 100)));
  {
    FASTAHandle copy(source);
    EXPECT_EQ(fetch(copy, "c2", 500, 600, &n), upper(seqs[1].bases.substr(500, 100)));
  }
  EXPECT_EQ(fetch(source, "c1", 100, 200, &n), upper(seqs[0].bases.substr(100, 100)));

  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FASTAHandle mine(source);
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 2000; ++i) {
        const Seq& s = seqs[rng() % 2];
        uint32_t a = rng() % s.bases.size();
        uint32_t b = a + rng() % 300;
        int got;
        std::string bases = fetch(mine, s.name.c_str(), a, b, &got);
        if (bases != upper(s.bases.substr(a, b - a))) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(FASTAHandleOracle, AgreesWithSamtoolsIndexAndFetch) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  TempDir dir;
  std::vector<Seq> seqs = {{"x", randomBases(7000, 5), 61}, {"y", randomBases(333, 6), 50}};
  std::string path = writeFasta(dir, "s.fa", seqs, false);
  int status = -1;
  test_support::runCommand("samtools faidx " + path, &status);
  ASSERT_EQ(status, 0);
  FASTAHandle h(path.c_str());
  std::istringstream in(
      test_support::runCommand("samtools faidx -n 100000 " + path + " x:100-6543 y:1-333", &status));
  ASSERT_EQ(status, 0);
  std::string header, x, y;
  std::getline(in, header);
  std::getline(in, x);
  std::getline(in, header);
  std::getline(in, y);
  int n;
  EXPECT_EQ(upper(x), fetch(h, "x", 99, 6543, &n));
  EXPECT_EQ(upper(y), fetch(h, "y", 0, 333, &n));
}

}  // namespace
