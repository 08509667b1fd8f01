#include "algo/assembly/readthreading/kmer_table.h"

#include <gtest/gtest.h>

#include "base/profile.h"

#include <string>
#include <vector>

namespace {

std::vector<int64_t> ids(const std::string& s, bool isRef, int k, KMerFactory& t) {
  std::vector<int64_t> out;
  computeKmerIds(s.data(), static_cast<int>(s.size()), isRef, k, t, out);
  return out;
}

}  // namespace

TEST(KmerTable, IdsInFirstSeenOrderAcrossSequences) {
  KMerFactory t;
  std::string ref = "ACGTA", read = "GACGTT";
  EXPECT_EQ(ids(ref, true, 3, t), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(ids(read, false, 3, t), (std::vector<int64_t>{3, 0, 1, 4}));
  EXPECT_EQ(t.count, 5u);
  // The stored record keeps pointing at the first sequence's bases.
  EXPECT_EQ(t.kmer(0)->bases, ref.data());
  EXPECT_EQ(t.intern(read.data() + 1, 3, kmerHash(read.data() + 1, 3)), 0);
  EXPECT_TRUE(ids("AC", false, 3, t).empty());
}

TEST(KmerTable, RollingHashMatchesTheDirectHash) {
  std::string s = "ACGTTGCANNacgt";
  const int k = 5;
  uint64_t top = kmerHashTopPower(k);
  uint64_t h = kmerHash(s.data(), k);
  for (size_t j = 1; j + k <= s.size(); ++j) {
    h = (h - top * static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(s[j - 1])))) * 33 +
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(s[j + k - 1])));
    EXPECT_EQ(h, kmerHash(s.data() + j, k)) << j;
  }
  EXPECT_EQ(kmerHash("AC", 2), uint64_t{'A'} * 33 + 'C');
}

TEST(KmerTable, OnlyUpperCaseNucleotidesShareIdsThroughTheSuccessorCache) {
  // A reference k-mer followed by a non-nucleotide must not lend its id to
  // a read k-mer with another byte there: the graph would spell a base the
  // read does not have.
  KMerFactory t;
  std::string ref = "ACCN", iupac = "ACCR", lower = "ACCa", upper = "ACCA", again = "ACCN";
  EXPECT_EQ(ids(ref, true, 3, t), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(ids(iupac, false, 3, t), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(ids(lower, false, 3, t), (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(ids(upper, false, 3, t), (std::vector<int64_t>{0, 4}));
  // The same bytes still find their id by lookup.
  EXPECT_EQ(ids(again, false, 3, t), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(std::string(t.kmer(2)->bases, 3), "CCR");
}

TEST(KmerTable, RecordsLiveInBlocksOf256WithStableAddresses) {
  profile_counter* calls = profile_get("\"KMerFactory::allocateBuff\"");
  uint64_t before = calls->calls.load();
  KMerFactory t;
  EXPECT_EQ(t.blockCount(), 1u);
  std::vector<std::string> kmers;
  for (int i = 0; i < 300; ++i) {
    std::string s;
    for (int b = 0, v = i; b < 5; ++b, v /= 4) s += "ACGT"[v % 4];
    kmers.push_back(s);
  }
  std::vector<const Kmer*> first;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(t.intern(kmers[i].data(), 5, kmerHash(kmers[i].data(), 5)), i);
    first.push_back(t.kmer(i));
    if (i == 255) {
      EXPECT_EQ(t.blockCount(), 1u);
    }
    if (i == 256) {
      EXPECT_EQ(t.blockCount(), 2u);
    }
  }
  EXPECT_EQ(calls->calls.load() - before, 2u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(t.kmer(i), first[i]);
    EXPECT_EQ(std::string(t.kmer(i)->bases, 5), kmers[i]);
  }
  // Extra sequences keep their bytes for the table's life.
  const char* kept = t.keepSequence("ACGTACGTACGTACGTACGTACGT");
  for (int i = 0; i < 100; ++i) t.keepSequence("TT");
  EXPECT_EQ(std::string(kept), "ACGTACGTACGTACGTACGTACGT");
}
