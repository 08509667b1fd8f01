/*
 * Checks how AssembledHaplotypes files what an assembly yields: results by k-mer size, haplotypes
 * by their bases. Adding something new returns true, a repeat returns false, and a null or
 * conflicting argument throws with a fixed message. The tests build small haplotypes and results,
 * add them in a chosen order and read back the containers, the log text and the dump.
 */
#include "algo/assembly/assembly_result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support.h"

namespace {

std::unique_ptr<Haplotype> hap(const std::string& bases, bool isRef = false, const char* contig = "chr1") {
  auto h = std::make_unique<Haplotype>(copyBases(bases.data(), bases.size()), bases.size());
  h->isRef = isRef;
  h->loc.contigName = contig;
  h->loc.start = 100;
  h->loc.end = 100 + static_cast<int32_t>(bases.size());
  return h;
}

// The tests hand this raw pointer to the container and don't delete it; the one result whose add
// throws is held in a unique_ptr instead.
AssemblyResult* result(int k, int* ids) { return new AssemblyResult(2, std::make_unique<GRAPH::SeqGraph>(k, ids)); }

template <class Fn>
std::string refusal(Fn&& fn) {
  // Other exception types pass through and fail the test.
  try {
    fn();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace

TEST(AssembledHaplotypes, ResultsAreFiledOncePerKmerSize) {
  int ids = 0;
  AssembledHaplotypes held;
  AssemblyResult* r10 = result(10, &ids);
  EXPECT_TRUE(held.add(r10));
  EXPECT_FALSE(held.add(r10));
  std::unique_ptr<AssemblyResult> other(result(10, &ids));
  EXPECT_EQ(refusal([&] { held.add(other.get()); }),
            "a different assembly result with the same kmerSize was already added");
  // A null graph is accepted with status 0 and filed under -1, while status 1 demands a graph.
  AssemblyResult* none = new AssemblyResult(0, nullptr);
  EXPECT_TRUE(held.add(none));
  EXPECT_EQ(held.results.at(-1), none);
  EXPECT_EQ(refusal([] { AssemblyResult bad(1, nullptr); }), "graph is NULL, status is 1");
  // The casts pick the overload, since a bare nullptr would fit both pointer types.
  EXPECT_EQ(refusal([&] { held.add(static_cast<AssemblyResult*>(nullptr)); }), "NULL AssemblyResult");
  EXPECT_EQ(refusal([&] { held.add(static_cast<const Haplotype*>(nullptr)); }), "input haplotype == NULL");
  auto h = hap("ACGT");
  EXPECT_EQ(refusal([&] { held.add(h.get(), nullptr); }), "input assembly result == NULL");
}

TEST(AssembledHaplotypes, HaplotypesAreKeptOncePerBasesAsOwnedCopies) {
  int ids = 0;
  AssembledHaplotypes held;
  EXPECT_EQ(stderrOf([&] { held.dump(stderr); }), "");
  {
    std::string bases = "ACGTAC";
    Haplotype first(bases.data(), bases.size());
    first.score = 0.5;
    EXPECT_TRUE(held.add(&first));
    bases[0] = 'T';  // the copy keeps its own bases
  }
  auto same = hap("ACGTAC", true);  // reference flag, other location
  // A repeat must not overwrite the held score of 0.5.
  same->score = 9;
  EXPECT_FALSE(held.add(same.get()));
  EXPECT_EQ(held.refHaplotype, nullptr);  // an equal non-reference copy is held
  ASSERT_EQ(held.haplotypes.size(), 1u);
  EXPECT_EQ(std::string(held.haplotypes[0]->bases), "ACGTAC");
  EXPECT_DOUBLE_EQ(held.haplotypes[0]->score, 0.5);

  auto ref = hap("GGGG", true);
  auto ref2 = hap("CCCC", true);
  EXPECT_TRUE(held.add(ref.get()));
  EXPECT_TRUE(held.add(ref2.get()));
  // The second reference haplotype is kept too, but the first stays the reference.
  EXPECT_EQ(std::string(held.refHaplotype->bases), "GGGG");

  // With a result: a held haplotype still files a new result.
  AssemblyResult* r = result(25, &ids);
  const std::string said = R"([^ ]+ AssemblyResult ERROR:SW Error: this haplo has already been added\n)";
  // The return value is true if either the haplotype or the result is new, so the message is
  // logged even on this successful call; the next call repeats both and returns false.
  std::string err = stderrOf([&] { EXPECT_TRUE(held.add(ref.get(), r)); });
  EXPECT_TRUE(test_support::regexMatch(err, said)) << err;
  err = stderrOf([&] { EXPECT_FALSE(held.add(ref.get(), r)); });
  EXPECT_TRUE(test_support::regexMatch(err, said)) << err;
  auto fresh = hap("TTTTT");
  EXPECT_TRUE(held.add(fresh.get(), r));

  std::string dump = stderrOf([&] { held.dump(stderr); });
  EXPECT_EQ(dump,
            "Ref haplotype coords unmapped\nHaplotype count 4\nKmer sizes count 1\n"
            "Kmer sizes values 25,\nKmer size 25 count 1\n");
}

TEST(CopyBases, CopiesAndTerminates) {
  std::unique_ptr<char[]> empty(copyBases("xyz", 0));
  EXPECT_STREQ(empty.get(), "");
  std::unique_ptr<char[]> two(copyBases("xyz", 2));
  EXPECT_STREQ(two.get(), "xy");
}
