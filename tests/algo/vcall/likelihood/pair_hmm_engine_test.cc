/*
 * Runs the engines named in kPairHMMEngineNames through the same checks: agreement with the plain
 * forward algorithm, reuse between haplotypes, limits, debug output and floating-point mode. An
 * engine is used in a fixed order: initialize() sets the largest lengths, loadRead() sets the
 * transitions of each read position, and computeLikelihood() is then called for one or more
 * haplotypes. Loading a read again is what makes the next value a fresh one, and several tests
 * depend on that. The name carries meaning: its first letter gives the precision, and a name of
 * three letters is a scalar engine. Engines the processor cannot run are passed over.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/likelihood/pair_hmm_engines.h"
#include "pair_hmm_fixture.h"
#include "test_support.h"

namespace {

using phmm_test::loadRead;
using phmm_test::Pair;
using phmm_test::plainForward;

// Only the suffix decides. A name that ends in neither avx nor sse needs no special instructions
// and can run anywhere.
bool runnable(const std::string& name) {
  PairHMMCpu cpu = PairHMMCpu::current();
  if (name.ends_with("avx")) return cpu.avx;
  if (name.ends_with("sse")) return cpu.sse41;
  return true;
}

std::unique_ptr<PairHMM::Engine> make(const std::string& name) {
  auto e = createPairHMMEngine(name.c_str());
  EXPECT_TRUE(e) << name;
  return e;
}

// The random pairs, shared by the tests of this file.
const std::vector<Pair>& pairs() {
  // Built once from a fixed seed, so the tests see identical pairs. It holds 261 entries: 260
  // drawn ones and the 300 by 300 pair that randomPairs() adds.
  static const std::vector<Pair> p = phmm_test::randomPairs(20240611, 260);
  return p;
}

// Entry i belongs to pairs()[i]. The values are kept because the plain algorithm fills three full
// matrices for each pair.
const std::vector<double>& plainValues() {
  static const std::vector<double> v = [] {
    std::vector<double> out;
    for (const Pair& p : pairs()) out.push_back(plainForward(p));
    return out;
  }();
  return v;
}

// The plain algorithm itself runs in double without scaling; below this it
// is too close to underflow to serve as the oracle.
constexpr double kOracleFloor = -280;

// Gives one log10 likelihood for each pair, in order. One engine serves them all, so its buffers
// carry over from pair to pair; 300 by 300 is the largest pair that randomPairs() makes.
std::vector<double> evaluate(PairHMM::Engine& e, const std::vector<Pair>& ps) {
  e.initialize(300, 300, 0);
  std::vector<double> out;
  for (const Pair& p : ps) {
    loadRead(e, p);
    out.push_back(e.computeLikelihood(static_cast<int>(p.read.size()), p.read.data(),
                                      static_cast<int>(p.hap.size()), p.hap.data(), false));
  }
  return out;
}

// The engine tests below pass over an engine this processor cannot run:
// such an engine is named here as not run.
TEST(PairHMMEngines, EveryEngineRunsOnThisProcessor) {
  std::string lacking;
  for (const char* name : kPairHMMEngineNames)
    if (!runnable(name)) lacking += (lacking.empty() ? "" : ", ") + std::string(name);
  // A skip rather than a failure, so the test report shows which engines the other tests silently
  // left out.
  if (!lacking.empty()) GTEST_SKIP() << "not run by the engine tests, the processor lacks them: " << lacking;
}

TEST(PairHMMEngines, EveryEngineAgreesWithThePlainForwardAlgorithm) {
  int oracleUsable = 0;
  for (double v : plainValues()) oracleUsable += v > kOracleFloor;
  // Guards the comparison below against becoming empty: more than 240 of the 261 pairs must have a
  // plain value above the floor.
  ASSERT_GT(oracleUsable, 240);

  for (const char* name : kPairHMMEngineNames) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    auto engine = make(name);
    const std::vector<double> got = evaluate(*engine, pairs());
    const bool isFloat = name[0] == 'f';
    int fallbacks = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const double want = plainValues()[i];
      // Written as a negated comparison so that a NaN would be skipped along with minus infinity
      // and very small values.
      if (!(want > kOracleFloor)) continue;
      SCOPED_TRACE(testing::Message() << "pair " << i << " read " << pairs()[i].read.size()
                                      << " hap " << pairs()[i].hap.size());
      if (!isFloat) {
        EXPECT_NEAR(got[i], want, 1e-9);
      } else if (got[i] >= kPairHMMFloatFallbackThreshold) {
        // Accepted float results are close; the rest go to the double engine.
        EXPECT_NEAR(got[i], want, 1e-4);
      } else {
        // A float engine may report a value below the threshold only if the true value is also
        // low, with a margin of one log10 unit. A likely pair that underflows in float therefore
        // fails here.
        ++fallbacks;
        EXPECT_LT(want, kPairHMMFloatFallbackThreshold + 1.0);
      }
    }
    if (isFloat) {
      // Without this limit a float engine could send nearly everything to the fallback and still
      // pass, as the accuracy check sees only accepted values.
      EXPECT_LT(fallbacks, static_cast<int>(got.size()) / 2);
    }
  }
}

// The first three letters of a vectorised engine's name are the name of its scalar twin, which is
// why names of exactly three letters are skipped here.
TEST(PairHMMEngines, VectorisedEnginesMatchTheirScalarTwin) {
  for (const char* name : kPairHMMEngineNames) {
    const std::string n = name;
    if (n.size() == 3 || !runnable(n)) continue;
    SCOPED_TRACE(n);
    auto simd = make(n);
    auto scalar = make(n.substr(0, 3));
    const std::vector<double> a = evaluate(*simd, pairs()), b = evaluate(*scalar, pairs());
    for (size_t i = 0; i < a.size(); ++i) {
      // The tolerance grows with the size of the value: for b = -200 it is 2e-8, and below one in
      // magnitude it stays at 1e-10. Values at or under the cut-offs of -250 and -60 are not
      // compared at all.
      if (n[0] == 'd' && b[i] > -250) {
        EXPECT_NEAR(a[i], b[i], 1e-10 * std::max(1.0, std::fabs(b[i]))) << i;
      } else if (n[0] == 'f' && b[i] > -60) {
        EXPECT_NEAR(a[i], b[i], 2e-4) << i;
      }
    }
  }
}

// A read with several haplotypes that share beginnings and ends: one base
// changed near the start, in the middle, at the end; an insertion; a
// deletion; a haplotype of other length.
struct ReuseCase {
  Pair read;
  std::vector<std::string> haps;
};

// Builds the read and eight haplotypes. The seed fixes everything, so a failing pair of lengths
// can be repeated.
ReuseCase reuseCase(uint32_t seed, int readLen, int hapLen) {
  phmm_test::PairMaker m(seed);
  ReuseCase c;
  c.read = m.make(readLen, hapLen);
  const std::string& base = c.read.hap;
  c.haps.push_back(base);
  auto change = [&](int pos) {
    std::string s = base;
    // Always yields a different character: A becomes C, and anything else, N and lower case
    // included, becomes A.
    s[pos] = s[pos] == 'A' ? 'C' : 'A';
    return s;
  };
  c.haps.push_back(change(1));
  c.haps.push_back(change(hapLen / 2));
  c.haps.push_back(change(hapLen - 1));
  // Bases after the insertion shift by two. For hapLen 40 the GT goes in after 13 bases and the
  // haplotype becomes 42 long.
  c.haps.push_back(base.substr(0, hapLen / 3) + "GT" + base.substr(hapLen / 3));
  // Drops three bases. For hapLen 17 the first 8 are kept and copying resumes at index 11, which
  // leaves 14.
  c.haps.push_back(base.substr(0, hapLen / 2) + base.substr(hapLen / 2 + 3));
  // This one and the next share a beginning with the base haplotype but differ in length, five
  // shorter and five longer. As the uniform start probability depends on the length, the values
  // still differ.
  c.haps.push_back(base.substr(0, hapLen - 5));
  c.haps.push_back(base + "ACGTA");
  return c;
}

// The expected values come from loading the read again before each haplotype. The rounds then load
// it once and go through all haplotypes, so later values may build on earlier ones.
TEST(PairHMMEngines, ReuseGivesTheValuesOfAFreshComputationInAnyOrder) {
  const int lengths[][2] = {{7, 40}, {8, 40}, {9, 41}, {100, 150}, {150, 300}, {33, 17}};
  for (const char* name : kPairHMMEngineNames) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    // Reused and fresh sums may round differently, so the values are compared within a tolerance
    // that fits the precision.
    const double tol = name[0] == 'd' ? 1e-11 : 2e-5;
    auto engine = make(name);
    // Must hold the longest read, 150, and the longest haplotype, 300 plus the 5 appended bases.
    engine->initialize(160, 320, 0);
    for (const auto& len : lengths) {
      const ReuseCase c = reuseCase(len[0] * 1000 + len[1], len[0], len[1]);
      const Pair& p = c.read;
      const int L = static_cast<int>(p.read.size());
      auto value = [&](const std::string& h) {
        return engine->computeLikelihood(L, p.read.data(), static_cast<int>(h.size()), h.data(),
                                         false);
      };
      std::vector<double> fresh;
      for (const std::string& h : c.haps) {
        loadRead(*engine, p);
        fresh.push_back(value(h));
      }
      std::vector<size_t> order(c.haps.size());
      std::iota(order.begin(), order.end(), 0);
      std::mt19937 rng(len[0]);
      for (int round = 0; round < 4; ++round) {
        // Round 0 keeps the order of construction. Sorting puts haplotypes with common beginnings
        // next to each other, reversing walks the same neighbours the other way, and shuffling
        // mixes long and short shared parts.
        if (round == 1) {
          std::sort(order.begin(), order.end(),
                    [&](size_t x, size_t y) { return c.haps[x] < c.haps[y]; });
        } else if (round == 2) {
          std::reverse(order.begin(), order.end());
        } else if (round == 3) {
          std::shuffle(order.begin(), order.end(), rng);
        }
        loadRead(*engine, p);
        for (size_t i : order) {
          const double v = value(c.haps[i]);
          EXPECT_NEAR(v, fresh[i], tol) << "round " << round << " hap " << i;
          // The same haplotype again reuses everything and gives the same bits.
          EXPECT_EQ(value(c.haps[i]), v);
        }
      }
    }
  }
}

// Both reads have the same length and meet the same haplotype, so an engine that looked only at
// the haplotype would hand back the value of read a for read b. Loading a read has to drop what
// was kept, hence the exact comparison.
TEST(PairHMMEngines, TheFirstHaplotypeOfANewReadReusesNothing) {
  phmm_test::PairMaker m(7);
  const Pair a = m.make(50, 80);
  Pair b = m.make(50, 80);
  b.hap = a.hap;
  for (const char* name : kPairHMMEngineNames) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    auto engine = make(name);
    engine->initialize(50, 80, 0);
    loadRead(*engine, b);
    const double freshB = engine->computeLikelihood(50, b.read.data(), 80, a.hap.data(), false);
    loadRead(*engine, a);
    engine->computeLikelihood(50, a.read.data(), 80, a.hap.data(), false);
    loadRead(*engine, b);
    EXPECT_EQ(engine->computeLikelihood(50, b.read.data(), 80, a.hap.data(), false), freshB);
  }
}

TEST(PairHMMEngines, NMatchesAnythingButLowerCaseDoesNot) {
  Pair p;
  p.read = "ACGTN";
  p.quals.assign(5, {30, 45, 45, 10});
  for (const char* name : kPairHMMEngineNames) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    auto e = make(name);
    e->initialize(5, 5, 0);
    auto value = [&](const char* hap) {
      loadRead(*e, p);
      return e->computeLikelihood(5, "ACGTN", 5, hap, false);
    };
    // Set only for plainForward(), which takes its haplotype from the pair; the engine gets its
    // own through the argument of value().
    p.hap = "ACNTA";
    EXPECT_NEAR(value("ACNTA"), plainForward(p), 1e-4);
    // 'g' and 'x' both match only the read's N; 'G' matches its G too.
    EXPECT_EQ(value("ACgTA"), value("ACxTA"));
    // At base quality 30 a match weighs 0.999 and a mismatch 0.001 / 3, about 3.5 log10 units
    // apart, so one lost match must cost well over 2.
    EXPECT_LT(value("ACgTA"), value("ACGTA") - 2);
  }
}

// An empty read or haplotype is a valid call with likelihood zero, so its log10 is minus infinity.
// A length above the one given to initialize() throws instead.
TEST(PairHMMEngines, EmptyAndOversizedCalls) {
  for (const char* name : kPairHMMEngineNames) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    auto e = make(name);
    e->initialize(10, 10, 0);
    e->setTransitions(3, 0, 30, 45, 45, 10);
    EXPECT_EQ(e->computeLikelihood(3, "ACG", 0, "", false), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(e->computeLikelihood(0, "", 3, "ACG", false), -std::numeric_limits<double>::infinity());
    EXPECT_THROW(e->computeLikelihood(11, "AAAAAAAAAAA", 3, "ACG", false), std::out_of_range);
    EXPECT_THROW(e->computeLikelihood(3, "ACG", 11, "AAAAAAAAAAA", false), std::out_of_range);
    EXPECT_THROW(e->setTransitions(11, 0, 30, 45, 45, 10), std::out_of_range);
    // Positions count from zero, so 3 is already outside a read of three bases.
    EXPECT_THROW(e->setTransitions(3, 3, 30, 45, 45, 10), std::out_of_range);
  }
}

TEST(PairHMMEngines, DebugLinesComeInSumOrderForEveryLayout) {
  Pair p;
  p.read = "ACG";
  p.quals.assign(3, {30, 45, 45, 10});
  auto labels = [&](const char* name) {
    auto e = make(name);
    e->initialize(3, 4, 0);
    loadRead(*e, p);
    // The debug lines go to stderr, so the call runs inside the capture and its return value is
    // not needed.
    std::string err = stderrOf([&] { e->computeLikelihood(3, "ACG", 4, "TACG", true); });
    std::string out;
    for (size_t pos = 0; pos < err.size();) {
      size_t end = err.find('\n', pos);
      std::string line = err.substr(pos, end - pos);
      // Keep the labels; values depend on rounding.
      std::string lab;
      for (size_t i = 0; i < line.size(); ++i) {
        // Everything from the equals sign up to and including the next tab shrinks to one space,
        // so a label such as fx[3,0] followed by its value and a tab becomes the label and a
        // space.
        if (line[i] == '=') {
          while (i < line.size() && line[i] != '\t') ++i;
          if (i < line.size()) lab += ' ';
          continue;
        }
        lab += line[i];
      }
      out += lab + "\n";
      pos = end + 1;
    }
    return out;
  };
  // H = 4, fresh read: split row f = 2, backward distance 2.
  const std::string want =
      "fx[3,0] \nfm[3,1] \nfx[3,1] \nfm[3,2] \n"
      "fm[2,2]  bm[1,2] \nfy[2,2]  by[1,2] \nfm[1,2]  bm[2,2] \nfy[1,2]  by[2,2] \n"
      "by[3,1] \nby[3,2] \nsum \n";
  for (const char* name : kPairHMMEngineNames) {
    if (runnable(name)) {
      EXPECT_EQ(labels(name), want) << name;
    }
  }
}

// The debug path prints every term and joins one term at a time; the plain
// path of the vectorised engines forms the split-row terms in vectors. Both
// must give the same bits, for read lengths on and off the vector width.
TEST(PairHMMEngines, DebugAndPlainCallsGiveTheSameBits) {
  phmm_test::PairMaker m(11);
  std::vector<Pair> ps;
  // The haplotype is always 40 longer than the read, so the largest pair is 151 by 191 and fits
  // the limits given to initialize() below.
  for (int len : {1, 2, 3, 4, 5, 8, 9, 17, 100, 151}) ps.push_back(m.make(len, len + 40));
  for (const char* name : kPairHMMEngineNames) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    auto e = make(name);
    e->initialize(160, 200, 0);
    for (const Pair& p : ps) {
      const int L = static_cast<int>(p.read.size()), H = static_cast<int>(p.hap.size());
      loadRead(*e, p);
      const double plain = e->computeLikelihood(L, p.read.data(), H, p.hap.data(), false);
      // Loaded again so that the debug call computes everything itself; otherwise it would meet
      // the same haplotype and could reuse the plain result.
      loadRead(*e, p);
      double shown = 0;
      stderrOf([&] { shown = e->computeLikelihood(L, p.read.data(), H, p.hap.data(), true); });
      EXPECT_EQ(plain, shown) << "read " << L;
    }
  }
}

TEST(PairHMMEngines, FlushToZeroIsRestoredAfterEveryCall) {
  phmm_test::PairMaker m(3);
  const Pair p = m.make(40, 60);
  for (const char* name : kPairHMMEngineNames) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    auto e = make(name);
    // Read before initialize() and loadRead(), so a change made by either of them would show too.
    // The comparison covers the whole register, exception flags as well as the rounding and flush
    // modes.
    const unsigned before = _mm_getcsr();
    e->initialize(40, 60, 0);
    loadRead(*e, p);
    e->computeLikelihood(40, p.read.data(), 60, p.hap.data(), false);
    EXPECT_EQ(_mm_getcsr(), before);
    // Volatile forces the product to be computed at run time. 1e-38 is already below the smallest
    // normal float, about 1.18e-38, and the product is near 1e-40, so a leftover flush mode would
    // turn it into zero.
    volatile float tiny = 1e-38f;
    volatile float scaled = tiny * 0.01f;
    EXPECT_NE(scaled, 0.0f);  // subnormal results survive on this thread
  }
}

TEST(PairHMMEngines, ResultsDoNotDependOnTheThread) {
  const Pair& p = pairs()[5];
  for (const char* name : kPairHMMEngineNames) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    // Each run builds its own engine on the calling thread, so no state passes from one run to the
    // next.
    auto run = [&] {
      auto e = make(name);
      e->initialize(300, 300, 0);
      loadRead(*e, p);
      return e->computeLikelihood(static_cast<int>(p.read.size()), p.read.data(),
                                  static_cast<int>(p.hap.size()), p.hap.data(), false);
    };
    const double here = run();
    double there = 0;
    // The floating-point mode belongs to the thread, so the change ends with it and the main
    // thread keeps its own. The join also makes it valid to read there afterwards.
    std::thread([&] {
      // A thread that flushes denormals for its own reasons.
      _mm_setcsr(_mm_getcsr() | 0x8040);
      there = run();
    }).join();
    // Vectorised engines set their own mode for the call; scalar ones run in
    // the thread's mode, which here is the default on both sides of the
    // comparison below.
    if (std::string(name).size() > 3) {
      EXPECT_EQ(here, there);
    } else {
      EXPECT_EQ(run(), here);
    }
  }
}

}  // namespace
