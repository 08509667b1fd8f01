/*
 * Tests the pair HMM driver and the code that picks its engine. The driver tests build short reads
 * and haplotypes, run computeLikelihoods into a reads-by-haplotypes array and compare it with a
 * fresh engine called directly, with the log on stderr, or with marks set beforehand. The
 * selection tests pass processor features and engine names as plain values, so most of them give
 * the same answer on any machine. The last one checks that the selected engines belong to the
 * thread that selected them.
 */
#include "algo/vcall/likelihood/pair_hmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/likelihood/pair_hmm_engines.h"
#include "algo/vcall/likelihood/pair_hmm_models.h"
#include "base/cpu_features.h"
#include "base/env_tunables.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_record.h"
#include "test_support.h"

namespace {

// bases and quals point into the object's own text and qv, so a clip made from a TestRead is
// usable only while that object lives.
class TestRead : public Read {
 public:
  TestRead(const std::string& b, uint8_t q, const char* n = "r") : text(b), qv(b.size(), q) {
    bases = text.data();
    quals = qv.data();
    length = static_cast<int32_t>(text.size());
    name = n;
    mapq = 60;
  }
  std::string text;
  std::vector<uint8_t> qv;
};

// Covers the whole read, ungapped, with half-open ends: 8 bases give read range [0, 8) and
// reference range [10, 18).
ReadClip clipOf(TestRead& r) {
  ReadClip c;
  c.read = &r;
  c.readStart = 0;
  c.readEnd = r.length;
  c.refStart = 10;
  c.refEnd = 10 + r.length;
  return c;
}

// A non-zero refSuffix marks the reference; the driver's log then prints REF for that haplotype
// instead of HAP.
Allele hap(const std::string& s, bool ref = false) {
  Allele a = Allele::view(s.data(), static_cast<int>(s.size()));
  a.refSuffix = ref ? 1 : 0;
  return a;
}

// The name of the engine the driver's thread uses.
std::string threadEngineName() {
  const env_tunables& t = startup_env_tunables();
  return t.phmm_set ? t.phmm : defaultPairHMMEngineName(PairHMMCpu::current());
}

// One read against one haplotype on a fresh engine of `name`.
double direct(const std::string& name, const PairHMM& hmm, const ReadClip& clip,
              const std::string& h, int maxRead, int maxHap) {
  // The engine must be sized before the read is loaded, and the read loaded before it is scored.
  // maxRead and maxHap may exceed this pair's lengths, so callers can pass the largest sizes of
  // the batch the driver saw.
  auto e = createPairHMMEngine(name.c_str());
  e->initialize(maxRead, maxHap, hmm.model().scratchSize(maxRead));
  hmm.model().loadRead(clip, *e, false);
  return e->computeLikelihood(clip.readEnd - clip.readStart, clip.read->getBases() + clip.readStart,
                              static_cast<int>(h.size()), h.data(), false);
}

TEST(PairHMMDriver, EvaluatesInSequenceOrderAndFillsEachHaplotypesColumn) {
  auto hmm = PairHMM::forIndels(45, 10);
  const std::vector<std::string> seqs = {"ACGTTGCAAC", "ACGTTGCA", "ACGTTGCAAB"};
  std::vector<Allele> haps = {hap(seqs[0]), hap(seqs[1], true), hap(seqs[2])};
  TestRead r1("CGTTGCAA", 30, "r1"), r2("GTTGCAAC", 25, "r2");
  std::vector<ReadClip> reads = {clipOf(r1), clipOf(r2)};
  std::vector<double> result(6, 0.0);
  // Debug value -1 logs every read and haplotype pair, which makes the evaluation order visible.
  std::string err = stderrOf([&] { hmm->computeLikelihoods(reads, haps, result.data(), 0, 2, -1); });
  // Sorted order A..., AB, AC; the reference line says REF.
  std::string order;
  for (size_t pos = 0; (pos = err.find("\n", pos)) != std::string::npos; ++pos) {
    size_t start = err.rfind('\n', pos - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = err.substr(start, pos - start);
    // rfind with position 0 matches only at the start of the line, so it serves as a prefix test.
    if (line.rfind("HAP\t", 0) == 0 || line.rfind("REF\t", 0) == 0) order += line + ";";
  }
  // The haplotypes run in the order 1, 2, 0 of the input, and the same sequence repeats for the
  // second read.
  EXPECT_EQ(order,
            "REF\tACGTTGCA;HAP\tACGTTGCAAB;HAP\tACGTTGCAAC;"
            "REF\tACGTTGCA;HAP\tACGTTGCAAB;HAP\tACGTTGCAAC;");
  // The log counts reference positions from 1 with an inclusive end, so [10, 18) prints as 11-18.
  EXPECT_NE(err.find("r1\t11-18\tCGTTGCAA\t"), std::string::npos);

  const std::string name = threadEngineName();
  // Engine names starting with f compute in single precision and get the looser tolerance.
  const double tol = name[0] == 'f' ? 1e-4 : 1e-10;
  // Scores must sit at read * 3 + input haplotype index, whatever order they were evaluated in. 8
  // and 10 are the longest read and haplotype.
  for (int a = 0; a < 2; ++a)
    for (int h = 0; h < 3; ++h)
      EXPECT_NEAR(result[a * 3 + h], direct(name, *hmm, reads[a], seqs[h], 8, 10), tol)
          << a << " " << h;
}

TEST(PairHMMDriver, SkipsMarkedAndEmptyReadsAndScoresOnlyTheRange) {
  auto hmm = PairHMM::forHaplotypes(0);
  const std::string h = "ACGTACGTAA";
  std::vector<Allele> haps = {hap(h)};
  TestRead a("ACGTAC", 30), b("CGTACG", 30), c("GTACGT", 30), d("TACGTA", 30);
  std::vector<ReadClip> reads = {clipOf(a), clipOf(b), clipOf(c), clipOf(d)};
  reads[2].readEnd = reads[2].readStart;  // no bases
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN already in a read's entry tells the driver to skip it. The 7s are sentinels: a computed
  // log likelihood would not be positive, so a surviving 7 means nothing was written.
  std::vector<double> result = {7, nan, 7, 7};
  // The range [1, 3) holds just the marked read and the empty one, so this call leaves all four
  // entries as they were.
  hmm->computeLikelihoods(reads, haps, result.data(), 1, 3, 0);
  EXPECT_EQ(result[0], 7);  // outside the range
  EXPECT_TRUE(std::isnan(result[1]));
  EXPECT_EQ(result[2], 7);
  EXPECT_EQ(result[3], 7);
  // The range starts at 3, yet the score goes to the read's own row, not to the start of the
  // array.
  hmm->computeLikelihoods(reads, haps, result.data(), 3, 4, 0);
  EXPECT_LT(result[3], 0);
}

TEST(PairHMMDriver, FloatResultsBelowTheThresholdComeFromTheDoubleEngine) {
  const std::string name = threadEngineName();
  if (name[0] != 'f') GTEST_SKIP() << "the thread's engine is double precision";
  auto hmm = PairHMM::forIndels(45, 10);
  const std::string h = "ACGACGACGACGACGACGACGACGACGACG";
  std::vector<Allele> haps = {hap(h)};
  // The first read matches the start of the haplotype exactly; the second is 80 Ts against a
  // haplotype without a T, which pushes its score under the threshold.
  TestRead close("ACGACGACGACGACGA", 30), far(std::string(80, 'T'), 40);
  std::vector<ReadClip> reads = {clipOf(close), clipOf(far)};
  std::vector<double> result(2, 0.0);
  hmm->computeLikelihoods(reads, haps, result.data(), 0, 2, 0);
  // The double engine has the same name but for its first letter, as in frhsse and drhsse.
  std::string fallback = name;
  fallback[0] = 'd';
  EXPECT_GT(result[0], kPairHMMFloatFallbackThreshold);
  // Equality is exact because the same kind of engine runs with the batch's sizes, 80 and 30, even
  // for this read of 16 bases.
  EXPECT_EQ(result[0], direct(name, *hmm, reads[0], h, 80, 30));
  EXPECT_LT(result[1], kPairHMMFloatFallbackThreshold);
  EXPECT_EQ(result[1], direct(fallback, *hmm, reads[1], h, 80, 30));
}

// A positive debug value d logs only cell d - 1, counted along the rows as read * haplotypes +
// haplotype; 0 logs nothing.
TEST(PairHMMDriver, PositiveDebugSelectsOneCell) {
  auto hmm = PairHMM::forIndels(45, 10);
  std::vector<std::string> seqs = {"ACGTAAC", "ACGTTTC"};
  std::vector<Allele> haps = {hap(seqs[0]), hap(seqs[1])};
  TestRead r1("CGTA", 30, "first"), r2("GTTT", 30, "second");
  std::vector<ReadClip> reads = {clipOf(r1), clipOf(r2)};
  std::vector<double> result(4, 0.0);
  // Cell 4 - 1 = 3: read 1, haplotype 1.
  std::string err = stderrOf([&] { hmm->computeLikelihoods(reads, haps, result.data(), 0, 2, 4); });
  EXPECT_EQ(err.find("first\t"), std::string::npos);
  EXPECT_NE(err.find("second\t"), std::string::npos);
  EXPECT_EQ(err.find("HAP\tACGTAAC"), std::string::npos);
  EXPECT_NE(err.find("HAP\tACGTTTC\n"), std::string::npos);
  EXPECT_NE(err.find("sum = "), std::string::npos);  // engine lines for the read
  err = stderrOf([&] { hmm->computeLikelihoods(reads, haps, result.data(), 0, 2, 0); });
  EXPECT_EQ(err, "");
}

// The driver itself writes the NaN that it skips on when it finds one beforehand. This happens
// with the forHaplotypes model; the equally hopeless read of Ts under forIndels above keeps its
// finite score.
TEST(PairHMMDriver, PoorlyModelledReadsAreMarked) {
  auto hmm = PairHMM::forHaplotypes(0);
  const std::string h = "ACGTACGTACGTACGTACGT";
  std::vector<Allele> haps = {hap(h, true), hap(h)};
  TestRead bad("TTTTTTTTTTTTTTTTTTTT", 35);
  std::vector<ReadClip> reads = {clipOf(bad)};
  std::vector<double> result(2, 0.0);
  hmm->computeLikelihoods(reads, haps, result.data(), 0, 1, 0);
  EXPECT_TRUE(std::isnan(result[0]));
}

TEST(PairHMMSelection, DefaultNameFollowsTheProcessorAndTheOperatingSystem) {
  // AVX needs both of these bits and osAvx as well; if one is missing the choice drops to SSE4.1,
  // then to the plain engine.
  const uint32_t sse = CPUID1_ECX_SSE41, avx = CPUID1_ECX_AVX | CPUID1_ECX_OSXSAVE;
  const struct {
    // maxLeaf is the highest CPUID leaf. At 0 the feature leaf does not exist, so the ecx bits are
    // ignored and the name is frh.
    uint32_t maxLeaf, ecx;
    bool osAvx;
    const char* name;
  } cases[] = {
      {13, sse | avx, true, "fhravx"},  {13, sse | avx, false, "frhsse"},
      {13, sse | CPUID1_ECX_AVX, true, "frhsse"},  // OS not using XSAVE
      {13, sse, true, "frhsse"},        {13, 0, true, "frh"},
      {0, sse | avx, true, "frh"},      {13, avx, false, "frh"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(defaultPairHMMEngineName(PairHMMCpu::fromReadings(c.maxLeaf, c.ecx, c.osAvx)), c.name)
        << std::hex << c.ecx << " " << c.osAvx;
}

TEST(PairHMMSelection, NamesFallbacksAndFailures) {
  PairHMMCpu none, all;
  all.sse41 = all.avx = true;
  // Unknown names, of any length, name the variable.
  for (const std::string& bad : {std::string("bogus"), std::string(""), std::string("FHR"),
                                std::string(1000, 'f'), std::string("fhravx2")}) {
    // Only invalid_argument is caught, so another exception type fails the test too. Names are
    // case-sensitive: FHR is rejected while fhr is accepted below.
    try {
      makePairHMMEngines(bad.c_str(), all);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("environment variable phmm"), std::string::npos);
    }
  }
  // EXPECT_THROW checks just the type, so the inner catch compares the message and rethrows.
  EXPECT_THROW(
      {
        try {
          makePairHMMEngines("fhravx", none);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "AVX instructions are not supported");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(
      {
        try {
          makePairHMMEngines("drhsse", none);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "SSE4.1 instructions are not supported");
          throw;
        }
      },
      std::runtime_error);

  // A double-precision primary has nothing more precise to fall back on; float names bring the
  // double engine of the same kind.
  PairHMMEngines e = makePairHMMEngines("drh", none);
  EXPECT_TRUE(dynamic_cast<EngineRH<double>*>(e.primary.get()));
  EXPECT_FALSE(e.fallback);
  e = makePairHMMEngines("fhr", none);
  EXPECT_TRUE(dynamic_cast<EngineHR<float>*>(e.primary.get()));
  EXPECT_TRUE(dynamic_cast<EngineHR<double>*>(e.fallback.get()));
  // A null name means the default for the given processor, here frh as no feature is present.
  e = makePairHMMEngines(nullptr, none);
  EXPECT_TRUE(dynamic_cast<EngineRH<float>*>(e.primary.get()));
  EXPECT_TRUE(dynamic_cast<EngineRH<double>*>(e.fallback.get()));
  if (PairHMMCpu::current().avx) {
    e = makePairHMMEngines(nullptr, PairHMMCpu::current());
    EXPECT_TRUE(dynamic_cast<EngineHRAVX<float>*>(e.primary.get()));
    EXPECT_TRUE(dynamic_cast<EngineHRAVX<double>*>(e.fallback.get()));
  }
  for (const char* name : kPairHMMEngineNames) EXPECT_TRUE(createPairHMMEngine(name, all)) << name;
  // Here a null name yields no engine, unlike in makePairHMMEngines.
  EXPECT_FALSE(createPairHMMEngine(nullptr, all));
}

TEST(PairHMMSelection, StartupSettingCheck) {
  const env_tunables& t = startup_env_tunables();
  // With phmm set, the outcome would depend on its value.
  if (t.phmm_set) GTEST_SKIP() << "phmm is set for this run";
  EXPECT_NO_THROW(checkPairHMMEngineSetting());
}

TEST(PairHMMSelection, EveryThreadHasItsOwnEngines) {
  selectPairHMMEngine();
  PairHMM::Engine* mine = pairHMMPrimaryEngine();
  ASSERT_TRUE(mine);
  // Selecting again on the same thread must keep the existing engine, so pointers already taken
  // stay valid.
  selectPairHMMEngine();
  EXPECT_EQ(pairHMMPrimaryEngine(), mine);
  PairHMM::Engine* other = nullptr;
  // Starts as non-null so that the nullptr check below passes only if the new thread really read
  // an empty slot.
  PairHMM::Engine* before = mine;
  std::thread([&] {
    before = pairHMMPrimaryEngine();
    selectPairHMMEngine();
    other = pairHMMPrimaryEngine();
  }).join();
  EXPECT_EQ(before, nullptr);
  EXPECT_TRUE(other);
  // Only the addresses are compared; the thread that selected other has already ended, so it must
  // not be dereferenced.
  EXPECT_NE(other, mine);
}

}  // namespace
