#pragma once
// The pair hidden Markov model that scores reads against candidate
// haplotypes.
//
// PairHMM owns one parameter model (Model: how a read's bases and qualities
// become per-position probabilities) and fills a read-by-haplotype matrix of
// log10 P(read | haplotype) with computeLikelihoods. The evaluation of one
// read against one haplotype is done by the calling thread's Engine
// (pair_hmm_engines.h), chosen once per thread.
//
// Threads: computeLikelihoods is const and runs on many threads at once
// against one PairHMM; each thread uses its own engines. setParams runs only
// while the caller sets itself up.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ReadClip;
struct Allele;

class PairHMM {
 public:
  class Engine;
  class Model;
  // Parameter name to value; see the models for the names they take.
  using Params = std::map<std::string, double>;

  explicit PairHMM(std::unique_ptr<Model> model);
  // The three models of the callers: indel alleles of the pileup genotyper
  // (gap open and continuation qualities, 0..255), haplotypes of the
  // assembly caller (PCR model 0..3), and tumour/normal haplotypes (PCR
  // model, sample index of the normal sample).
  static std::unique_ptr<PairHMM> forIndels(int gapOpen, int gapContinuation);
  static std::unique_ptr<PairHMM> forHaplotypes(int pcrModel);
  static std::unique_ptr<PairHMM> forTumorNormal(int pcrModel, int normalSample);
  virtual ~PairHMM();

  // Hands the map to the model; throws std::invalid_argument when any
  // parameter was refused, one line per reason.
  void setParams(const Params& params);

  // Scores reads [first, last) of `reads` against every haplotype into
  // result[a * haplotypes.size() + h] (log10). A row whose first entry is
  // NaN on entry is skipped and left as it is; NaN in the first entry on
  // exit marks a read rejected by the model. Reads of zero bases are
  // skipped the same way. The haplotype whose refSuffix is non-zero (the
  // last such) is the reference. debug: 0 quiet, negative every read,
  // k > 0 only cell k - 1 (read (k-1) / haplotypes, haplotype (k-1) % haplotypes).
  // Throws when the thread's engine cannot be made (see selectPairHMMEngine).
  void computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& haplotypes,
                          double* result, unsigned first, unsigned last, int debug) const;

  const Model& model() const { return *model_; }

 private:
  std::unique_ptr<Model> model_;
};

// Evaluates the model for one read against one haplotype. Per batch:
// initialize (longest read and haplotype); per read: setTransitions for
// positions 0 .. n-1 in order (position 0 forgets the previous haplotype);
// then computeLikelihood per haplotype. The engine keeps the rows computed
// for the previous haplotype of the same read and reuses those of a shared
// prefix and suffix; it holds on to the caller's haplotype bases, which must
// stay unchanged until the next read is loaded. One engine serves one thread.
class PairHMM::Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine();

  // Sizes the work memory for reads up to maxReadLength and haplotypes up to
  // maxHaplotypeLength bases (kept when large enough) and the scratch memory
  // to scratchBytes bytes. Forgets the previous haplotype only when the
  // maxima change.
  virtual void initialize(int maxReadLength, int maxHaplotypeLength, int scratchBytes) = 0;
  // Parameters of read position `position` of a read of `readLength` bases:
  // base quality, insertion and deletion gap-open qualities, gap
  // continuation quality (Phred). Throws std::out_of_range for a position
  // or length outside the initialised bounds.
  virtual void setTransitions(int readLength, int position, uint8_t baseQual, uint8_t insQual,
                              uint8_t delQual, uint8_t gapContQual) = 0;
  // log10 P(read | haplotype) for the loaded read; the read bases are those
  // of the loaded read. 'N' in either sequence matches anything; other bytes
  // (lower case too) match only themselves. A read or haplotype of zero
  // length gives minus infinity; longer than initialised throws
  // std::out_of_range. With debug set, the cells that enter the sum are
  // printed on standard error.
  virtual double computeLikelihood(int readLength, const char* readBases, int haplotypeLength,
                                   const char* haplotypeBases, bool debug) = 0;

  // Memory lent to a model while it loads a read; scratchBytes long.
  uint8_t* scratch() { return scratch_.data(); }

  int32_t maxReadLength = 0;
  int32_t maxHaplotypeLength = 0;
  // Leading haplotype positions whose forward values are valid for the
  // loaded read, and trailing ones whose backward values are.
  int32_t forwardRows = 0;
  int32_t backwardRows = 0;
  int32_t previousLength = 0;
  const char* previousHaplotype = nullptr;  // borrowed; null: nothing to reuse

 protected:
  struct Split {
    int prefix;    // P: forward rows taken from the previous haplotype
    int suffix;    // S: backward rows taken from it
    int forward;   // f: the split row; forward rows P+1 .. f are computed
    int backward;  // e = H - f, or S; backward rows S+1 .. e are computed
  };
  // Shared prefix and suffix with the previous haplotype and the split row;
  // records this haplotype as the previous one.
  Split planReuse(int haplotypeLength, const char* haplotype);
  // False for an empty read or haplotype; throws beyond the bounds.
  bool checkCall(int readLength, int haplotypeLength) const;
  void checkPosition(int readLength, int position) const;
  // Grows the work memory to at least `bytes` and returns its 64-byte
  // aligned start; new memory is zero.
  unsigned char* workMemory(size_t bytes);
  void resizeScratch(int bytes);

 private:
  std::vector<uint8_t> scratch_;
  std::unique_ptr<unsigned char[]> work_;
  size_t workCapacity_ = 0;
};

// How a read becomes engine parameters. Models are read-only while
// likelihoods are computed.
class PairHMM::Model {
 public:
  // Applies the known names of the map; a refused value or unknown name
  // makes it throw std::invalid_argument, one line per refusal, after the
  // remaining parameters were applied.
  virtual void setParams(const Params& params);
  virtual ~Model();
  // Scratch bytes loadRead may use for a read of maxReadLength bases.
  virtual int scratchSize(int maxReadLength) const { return maxReadLength; }
  // Calls engine.setTransitions for every base of the clip, in order.
  virtual void loadRead(const ReadClip& clip, Engine& engine, bool debug) const = 0;
  // Post-processes the row of one read; nothing by default.
  virtual void finishRead(const ReadClip& clip, double* row, int haplotypeCount,
                          int referenceIndex) const;
};
