#pragma once
// The pair-HMM engines: two storage layouts (EngineHR, one row per
// haplotype position; EngineRH, one row per read position) in two
// precisions, and for each an SSE4.1 and an AVX variant that replaces only
// computeLikelihood and must agree with its scalar parent up to rounding.
//
// The value computed is that of the forward algorithm with a uniform start
// over the haplotype positions, scaled by C = 2^120 against underflow. It is
// assembled from a forward pass up to a split row and a backward pass from
// the haplotype end down to it, so that consecutive haplotypes of one read
// recompute only the rows around the place where they differ.
//
// The vectorised engines set flush-to-zero for the length of each call and
// restore the thread's previous floating-point mode before returning.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/vcall/likelihood/pair_hmm.h"
#include "base/cpu_features.h"

// log10 of the scaling constant in the precision of T (float: the single
// precision logarithm, widened).
template <typename T>
double pairHMMLog10Scale();

// Lanes of padding around every row and parameter array, so that vector
// blocks may run past the end of a row without bounds tests.
inline constexpr int kPairHMMPad = 16;

template <typename T>
class EngineHR : public PairHMM::Engine {
 public:
  void initialize(int maxReadLength, int maxHaplotypeLength, int scratchBytes) override;
  void setTransitions(int readLength, int position, uint8_t baseQual, uint8_t insQual,
                      uint8_t delQual, uint8_t gapContQual) override;
  double computeLikelihood(int readLength, const char* readBases, int haplotypeLength,
                           const char* haplotypeBases, bool debug) override;

  // Cells of the current read (length L): read position r, haplotype
  // position h, distance k from the haplotype end.
  T fwdM(int L, int r, int h) const { return fm[h * stride + r]; }
  T fwdY(int L, int r, int h) const { return fy[h * stride + r]; }
  T fwdXEnd(int h) const { return fx[h]; }  // X(h, L)
  T bwdM(int L, int r, int k) const { return bm[k * stride + r]; }
  T bwdY(int L, int r, int k) const { return by[k * stride + r]; }

  T* fmRow(int h) const { return fm + h * stride; }
  T* fyRow(int h) const { return fy + h * stride; }
  T* bmRow(int k) const { return bm + k * stride; }
  T* byRow(int k) const { return by + k * stride; }

  // Layout, set by initialize. Rows hold read positions 0 .. maxReadLength
  // plus padding; fx holds X(h, L) only, one value per haplotype row, and
  // the backward insertion values are never stored.
  ptrdiff_t stride = 0;
  T* fm = nullptr;
  T* fx = nullptr;
  T* fy = nullptr;
  T* bm = nullptr;
  T* by = nullptr;
  // Per read position; index -1 reads 0.
  T* matchToMatch = nullptr;
  T* gapToMatch = nullptr;
  T* matchToInsertion = nullptr;
  T* insertionToInsertion = nullptr;
  T* matchToDeletion = nullptr;
  T* deletionToDeletion = nullptr;
  T* matchEmission = nullptr;
  T* mismatchEmission = nullptr;
  // Per-read tables of the vectorised engines, kLaneArrays arrays of
  // laneLength values each, with kPairHMMPad values before index 0.
  static constexpr int kLaneArrays = 20;
  T* lanes = nullptr;
  ptrdiff_t laneLength = 0;
  T* laneArray(int i) const { return lanes + i * laneLength + kPairHMMPad; }
  T startWeight = 0;  // C / maxHaplotypeLength

 protected:
  void forwardPass(int L, const char* read, const char* hap, int from, int to);
  void backwardEndRow(int L);
  void backwardPass(int L, const char* read, const char* hap, int H, int from, int to);
  double finish(int L, int H, int f, bool debug) const;
};

template <typename T>
class EngineRH : public PairHMM::Engine {
 public:
  void initialize(int maxReadLength, int maxHaplotypeLength, int scratchBytes) override;
  void setTransitions(int readLength, int position, uint8_t baseQual, uint8_t insQual,
                      uint8_t delQual, uint8_t gapContQual) override;
  double computeLikelihood(int readLength, const char* readBases, int haplotypeLength,
                           const char* haplotypeBases, bool debug) override;

  struct Transitions {
    T matchToMatch, gapToMatch, matchToInsertion, insertionToInsertion, matchToDeletion,
        deletionToDeletion;
  };

  T fwdM(int L, int r, int h) const { return fm[r * stride + h]; }
  T fwdY(int L, int r, int h) const { return fy[r * stride + h]; }
  T fwdXEnd(int h) const { return fx[h]; }
  // Backward rows count the read bases still to come.
  T bwdM(int L, int r, int k) const { return bm[(L - r) * stride + k]; }
  T bwdY(int L, int r, int k) const { return by[(L - r) * stride + k]; }

  T* fmRow(int r) const { return fm + r * stride; }
  T* fyRow(int r) const { return fy + r * stride; }
  T* bmRow(int u) const { return bm + u * stride; }
  T* byRow(int u) const { return by + u * stride; }

  // Rows hold haplotype positions (forward) or distances from the
  // haplotype end (backward) 0 .. maxHaplotypeLength plus padding. fx and bx
  // are single rows: the insertion values of the read row in progress.
  ptrdiff_t stride = 0;
  T* fm = nullptr;
  T* fx = nullptr;
  T* fy = nullptr;
  T* bm = nullptr;
  T* bx = nullptr;
  T* by = nullptr;
  Transitions* transitions = nullptr;  // index -1 reads all zero
  T* matchEmission = nullptr;
  T* mismatchEmission = nullptr;
  static constexpr int kLaneArrays = 20;
  T* lanes = nullptr;
  ptrdiff_t laneLength = 0;
  T startWeight = 0;

 protected:
  void forwardPass(int L, const char* read, const char* hap, int from, int to);
  void backwardEndColumn(int L);
  void backwardPass(int L, const char* read, const char* hap, int H, int from, int to);
  double finish(int L, int H, int f, bool debug) const;
};

// What the processor and operating system let the engines run; they read
// `sse41` and `avx` (the AVX bit and the OS saving the AVX registers).
struct PairHMMCpu : CpuFeatures {
  static PairHMMCpu current();
  // From raw readings: EAX of CPUID leaf 0, ECX of leaf 1, and whether XCR0
  // enables the SSE and AVX state.
  static PairHMMCpu fromReadings(uint32_t maxLeaf, uint32_t ecx, bool osAvx);
  static PairHMMCpu fromFeatures(const CpuFeatures& f);
};

#define KORV_PAIRHMM_SIMD_ENGINE(Name, Base, Needs, Message)                                 \
  template <typename T>                                                                      \
  class Name final : public Base<T> {                                                        \
   public:                                                                                   \
    explicit Name(const PairHMMCpu& cpu = PairHMMCpu::current()) {                           \
      if (!cpu.Needs) throw std::runtime_error(Message);                                     \
    }                                                                                        \
    double computeLikelihood(int readLength, const char* readBases, int haplotypeLength,     \
                             const char* haplotypeBases, bool debug) override;               \
  };                                                                                         \
  template <>                                                                                \
  double Name<float>::computeLikelihood(int, const char*, int, const char*, bool);           \
  template <>                                                                                \
  double Name<double>::computeLikelihood(int, const char*, int, const char*, bool);

KORV_PAIRHMM_SIMD_ENGINE(EngineHRSSE, EngineHR, sse41, "SSE4.1 instructions are not supported")
KORV_PAIRHMM_SIMD_ENGINE(EngineRHSSE, EngineRH, sse41, "SSE4.1 instructions are not supported")
KORV_PAIRHMM_SIMD_ENGINE(EngineHRAVX, EngineHR, avx, "AVX instructions are not supported")
KORV_PAIRHMM_SIMD_ENGINE(EngineRHAVX, EngineRH, avx, "AVX instructions are not supported")
#undef KORV_PAIRHMM_SIMD_ENGINE

// The twelve engine names: first letter the precision (f, d), then the
// layout (hr, rh), then the instruction set (none, sse, avx).
extern const char* const kPairHMMEngineNames[12];

// A new engine for the exact name, or null for any other name. Throws
// std::runtime_error when `cpu` cannot run the engine's instructions.
std::unique_ptr<PairHMM::Engine> createPairHMMEngine(const char* name,
                                                     const PairHMMCpu& cpu = PairHMMCpu::current());

// The engine a thread gets without `phmm`: "fhravx" with AVX, else "frhsse"
// with SSE4.1, else "frh" (a SimdVariant table, simd_choice.h).
const char* defaultPairHMMEngineName(const PairHMMCpu& cpu);

// A thread's engines: the primary and, for a float primary, the double
// fallback of the same layout and instruction set.
struct PairHMMEngines {
  std::unique_ptr<PairHMM::Engine> primary;
  std::unique_ptr<PairHMM::Engine> fallback;
};

// Engines for `phmmValue` (the environment variable, null when unset) on
// `cpu`. An unknown name throws std::invalid_argument naming the variable;
// an engine the processor cannot run throws std::runtime_error with the
// instruction set's message.
PairHMMEngines makePairHMMEngines(const char* phmmValue, const PairHMMCpu& cpu);

// Checks the start-up value of `phmm` without making engines; throws like
// makePairHMMEngines. For callers that want to stop before a run starts.
void checkPairHMMEngineSetting();

// The start-up `phmm` as a --shard part of a caller that scores reads with
// the pair HMM records it (AlgoOptions::environmentSetting): the float
// engines, of either layout and any instruction set, give the records of
// the default engine (itself a float one, with the same double fallback)
// and record nothing; a double engine computes every likelihood in double
// precision, which can change a call or a phase, and records "double".
std::vector<std::string> pairHMMPartRecord();

// Gives the calling thread its engines once (from `phmm` as read at
// start-up, or the processor's default); nothing when it has them already.
// They live until the thread ends.
void selectPairHMMEngine();
// The calling thread's engines; null until selectPairHMMEngine has run on it.
PairHMM::Engine* pairHMMPrimaryEngine();
PairHMM::Engine* pairHMMFallbackEngine();

// Log10 likelihood below which a float result is recomputed in double.
inline constexpr double kPairHMMFloatFallbackThreshold = -64.12;
