#pragma once
// The pileup caller "Genotyper": SNPs and short indels called position by
// position from the reads of one or more samples, without local assembly.
//
// SNPs: every read base adds one precomputed row of genotype log10
// likelihoods (LookupTable, by quality and base) to the pileup sum of its
// sample and position; overlapping mates of a diploid sample add one joint
// row per shared template base. Indels: candidates come from the reads'
// CIGARs and are genotyped by scoring each read against one haplotype per
// allele with the pair HMM. QUAL, annotations and output are the shared
// caller frame's (VariantCallAlgo).
//
// Positions are 0-based and window ends exclusive throughout. The algo's
// lookup table and PairHMM are built by the constructor and then only read
// by all engines; everything else belongs to one engine and its thread.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/genotype/allele_count.h"
#include "algo/vcall/genotype/genotype_index.h"
#include "algo/vcall/likelihood/pair_hmm.h"
#include "algo/vcall/core/vc_engine.h"
#include "algo/vcall/core/variant_call_algo.h"

class Read;
struct ReadBlockIter;

// Ploidy above this is refused: the genotype count (and the table rows)
// grows as ploidy^3 over four bases, and no sample of interest needs more.
inline constexpr int kMaxGenotyperPloidy = 64;

// Base code of every byte: A 0, C 1, G 2, T 3, anything else 4.
extern unsigned char baseCode[256];
void initBaseCode();

// Narrows the reference range [begin, end) to the read and, for a short
// fragment of a properly oriented pair, to the part that is not adapter.
void clipAdapter(const Read& read, uint32_t& begin, uint32_t& end);

// Adds a table row into a sum row, two doubles at a time (stride is even).
void addLikelihoodRow(double* sum, const double* row, int stride);

struct GenotyperParam {
  int varType = 1;       // bit 0 SNPs, bit 1 indels
  int minBaseQual = 17;  // 0..255
  int ploidy = 2;        // 1..kMaxGenotyperPloidy
};

class Genotyper : public VariantCallAlgo {
 public:
  using Param = GenotyperParam;
  class Engine;

  // Aligned buffers come from posix_memalign and go back with free.
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  using AlignedDoubles = std::unique_ptr<double, FreeDeleter>;

  // Per-base genotype likelihood rows. Row entries are in GenotypeIndex
  // order over A, C, G, T; a row has `stride` doubles (even).
  struct LookupTable {
    LookupTable() = default;
    LookupTable(const LookupTable&) = delete;
    LookupTable& operator=(const LookupTable&) = delete;
    ~LookupTable();
    void init(const Param& param);
    const double* single(int q, int b) const { return singleRows[size_t(q) * 4 + size_t(b)]; }
    const double* pair(int q1, int q2, int b1, int b2) const {
      return pairRows[size_t(q1) * 4096 + size_t(q2) * 16 + size_t(b1) * 4 + size_t(b2)];
    }

    int ploidy = 0;
    int stride = 0;
    int minBaseQual = 0;
    AlignedDoubles values;  // 16-byte aligned
    std::vector<const double*> singleRows;  // 256 x 4
    std::vector<const double*> pairRows;    // 256 x 256 x 4 x 4; ploidy 2 only
  };

  Genotyper(AlgoContext* context, int32_t argc, char** argv);
  ~Genotyper() override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;

  Param param;
  std::unique_ptr<PairHMM> pairHMM;
  LookupTable table;
};

// An (REF, ALT) pair to genotype at one position.
using AllelePair = std::pair<Allele, Allele>;
using SiteMap = std::map<int, std::vector<AllelePair>>;

// The ALT of a discovered indel candidate: the event follows the anchor.
inline constexpr int kAnchorFlag = int(0x80000000u);

class Genotyper::Engine : public VariantCallAlgo::Engine, public GenotyperParam {
 public:
  Engine(EngineContext* context, Genotyper* algo);
  ~Engine() override;
  void process(uint32_t b, uint32_t c) override;

  // Window steps, public for the tests.
  bool fetchGiven(uint32_t& b, uint32_t& c);
  void resetPileup(int n);
  void pileupReads(const std::list<Read*>& reads, uint32_t b, uint32_t c);
  void pileupPairs(const std::list<Read*>& pairs, uint32_t b, uint32_t c);
  void findIndels(const std::list<Read*>& reads, uint32_t b, uint32_t c);
  void callSnp(int p, uint32_t b, uint32_t c, const std::list<Read*>& reads);
  void callIndel(int p, uint32_t b, uint32_t c, const std::list<Read*>& reads);

  double* sums(int sample) { return pileup_.get() + size_t(sample) * size_t(capacity_) * size_t(stride_); }
  int* counters() { return counters_; }  // depth, deletions per position
  int sampleOf(const Read* r) const;

  int excludeMask = 0x50000;
  PairHMM* pairHMM;             // the algo's
  const LookupTable* table;     // the algo's
  GenotypeIndex gi4;            // over A, C, G, T
  // Reference window [refBegin, refEnd) and its bases.
  uint32_t refBegin = 0, refEnd = 0;
  std::vector<char> refBases;
  const char* refCursor = nullptr;  // base at the window begin
  SiteMap indelAlleles;
  SiteMap givenSnpAlleles;
  SiteMap givenRefSites;
  std::vector<Allele> alts;
  std::vector<GenotypeLikelihoods> likelihoods;
  std::vector<char> haplotypes;
  std::vector<double> matrix;

 private:
  void addMatchBlock(Read& r, const ReadBlockIter& it, uint32_t b, int first, int end,
                     double* sum);
  void addDeletions(const ReadBlockIter& it, uint32_t b);
  void writeEmpty(int p, const Allele& ref, std::vector<Allele>* alts, const std::list<Read*>& reads);
  char refAt(int p) const { return refBases[size_t(p - int(refBegin))]; }

  int samples_ = 0;
  int stride_ = 0;
  int capacity_ = 0;
  Genotyper::AlignedDoubles pileup_;  // 16-byte aligned
  int* counters_ = nullptr;   // inside the same allocation
  std::vector<int> indelScratch_;
  // Given texts outlive the window's VCF lines: trimmed copies live here.
  std::vector<std::unique_ptr<std::string>> givenTexts_;
};
