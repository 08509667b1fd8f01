// The digest of a reference's bases a --shard part records: the same bases
// digest alike however the FASTA lays them out (another line width, lower
// case, a copy at another path) and on any number of threads; one base
// changed, or bases moved from one contig to the next with the lengths
// kept, digests otherwise, also deep inside a contig longer than one piece.

#include "readdata/reference/bases_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/reference/fasta_handle.h"
#include "test_support.h"

namespace {

// Writes `contigs` (name, bases) as a FASTA of `width` bases a line with
// its .fai, and returns the digest of its bases on `threads` threads.
std::string digestOf(const TempDir& dir, const std::string& file,
                     const std::vector<std::pair<std::string, std::string>>& contigs, size_t width,
                     int32_t threads = 1) {
  std::string fa, fai;
  for (const auto& [name, bases] : contigs) {
    fa += ">" + name + " a description\n";
    fai += name + "\t" + std::to_string(bases.size()) + "\t" + std::to_string(fa.size()) + "\t" +
           std::to_string(width) + "\t" + std::to_string(width + 1) + "\n";
    for (size_t i = 0; i < bases.size(); i += width) fa += bases.substr(i, width) + "\n";
  }
  const std::string path = dir.write(file, fa);
  dir.write(file + ".fai", fai);
  FASTAHandle fasta(path.c_str());
  std::vector<Contig> list;
  std::map<std::string, int> index;
  fasta.getContigs(list, index);
  return referenceBasesDigest(fasta, list, threads);
}

TEST(ReferenceBasesDigest, LayoutDoesNotCountEveryBaseDoes) {
  TempDir dir;
  std::mt19937 rng(5);
  // The first contig spans three pieces of the digest, the last is short.
  auto random = [&](size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGTN"[rng() % 5];
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> ref = {
      {"c1", random((size_t(1) << 23) + 12345)}, {"c2", random(70000)}, {"c3", random(7)}};
  const std::string base = digestOf(dir, "ref.fa", ref, 60);
  ASSERT_EQ(base.size(), 16u);

  auto lower = ref;
  for (char& c : lower[1].second) c = char(std::tolower(c));
  auto changed = ref;  // one base deep inside the first contig's second piece
  changed[0].second[(size_t(1) << 22) + 777] = changed[0].second[(size_t(1) << 22) + 777] == 'A' ? 'C' : 'A';
  auto masked = ref;  // 100 bases turned to N, as a hard-masked build
  for (size_t i = 30000; i < 30100; ++i) masked[1].second[i] = 'N';
  if (masked[1].second == ref[1].second) masked[1].second[30000] = 'A';
  auto shifted = ref;  // the same lengths, c2 and c3 swapping their first bases
  std::swap(shifted[1].second[0], shifted[2].second[0]);
  if (shifted == ref) shifted[2].second[0] = shifted[2].second[0] == 'A' ? 'C' : 'A';
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> contigs;
    size_t width;
    int32_t threads;
    bool same;
  } cases[] = {
      {"the same file again", ref, 60, 1, true},
      {"re-wrapped at 80 bases a line", ref, 80, 1, true},
      {"re-wrapped at 13 bases a line", ref, 13, 2, true},
      {"a contig left out", {ref[0], ref[1]}, 60, 1, false},
      {"in lower case", lower, 60, 1, true},
      {"on four threads", ref, 61, 4, true},
      {"on more threads than pieces", ref, 60, 64, true},
      {"one base changed deep in a contig", changed, 60, 3, false},
      {"100 bases masked", masked, 60, 1, false},
      {"contigs swapping a base", shifted, 60, 1, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string digest = digestOf(dir, "case" + std::to_string(i) + ".fa", c.contigs, c.width, c.threads);
    if (c.same)
      EXPECT_EQ(digest, base) << c.what;
    else
      EXPECT_NE(digest, base) << c.what;
  }
}

// A reference whose index promises bases the file does not hold is
// refused naming the contig and the file, never digested as if whole. The
// open refuses an index that does not fit its file, so the file is cut
// after it was opened.
TEST(ReferenceBasesDigest, AFastaCutShortIsRefused) {
  TempDir dir;
  const std::string path = dir.write("cut.fa", ">c1\nACGTACGTAC\nACGTACGTAC\nACGTACGTAC\nACGTACGTAC\n");
  dir.write("cut.fa.fai", "c1\t40\t4\t10\t11\n");
  auto fasta = std::make_unique<FASTAHandle>(path.c_str());
  ASSERT_EQ(::truncate(path.c_str(), 18), 0);
  std::vector<Contig> list;
  std::map<std::string, int> index;
  fasta->getContigs(list, index);
  testing::internal::CaptureStderr();
  try {
    referenceBasesDigest(*fasta, list, 2);
    ADD_FAILURE() << "a cut reference was digested";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read the bases of contig c1 from FASTA file " + path);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
