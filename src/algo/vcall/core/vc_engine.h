#pragma once
// The per-thread half of every small-variant caller. One engine lives on
// each walker thread. Per shard it writes a temporary VCF file through its
// own clone of the algo's writer: the derived engine hands it calls
// (outputVariant) and, in GVCF mode, reference-confidence positions
// (addRefConfidence, ref_conf_block.cc); finish() returns the shard's
// Result, which the algo's merge() appends to the output in shard order.
//
// The header, the annotators and the GQ bands belong to the algo and are
// only read here. Everything else (writer clone, reader copies, record,
// prior tables, blocks) belongs to the engine and its thread.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/parts/vcf_output.h"
#include "algo/vcall/core/annotator.h"
#include "algo/vcall/genotype/allele_count.h"
#include "algo/vcall/core/variant_call_algo.h"
#include "readdata/vcf/gvcf_block.h"
#include "readdata/vcf/gvcf_writer.h"
#include "readdata/vcf/vcf_record.h"

struct Logger;
struct VCFLine;
struct profile_counter;

// One shard's output: the contig index of its temp file, its first and last
// reference blocks and the temp file's path (vcf_output.h).
class VariantCallAlgo::Result : public VcfShardResult {};

// Computes the allele-count posterior of a site for calcVariantQual:
// (number of ALT alleles, per-sample likelihoods, log10 prior table,
// result).
using AlleleCountModel = void (*)(int alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                                  const std::vector<double>& log10Priors,
                                  AlleleCountResult& result);

class VariantCallAlgo::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, VariantCallAlgo* algo);
  ~Engine() override;

  // Derived engines call these from their own begin and finish.
  void begin() override;
  Algo::Result* finish() override;
  // Writes one record to the shard's temp file with its index entry.
  // Throws std::runtime_error "<algo>: failed to write to file <part path>,
  // <the stream's error text>" (a report names the output for the part).
  virtual void writeRecord(VCFRecord& record);

  // Builds, annotates and writes one call at 0-based `pos`. `likelihoods`
  // holds one entry per header sample; pileup (pileup callers) or clips with
  // their per-allele likelihood rows (haplotype callers) go to the
  // annotators, the others null. Calls come in increasing position order.
  void outputVariant(int pos, const Allele* ref, std::vector<Allele>* alts,
                     const std::vector<GenotypeLikelihoods>* likelihoods,
                     const std::list<Read*>* pileup, double qual,
                     const std::vector<ReadClip>* clips, const double* clipLikelihoods);

  // QUAL of a site and what to write: n > 0 a variant with n passing ALT
  // alleles, -1 a confident reference site, 0 nothing. Outside GVCF mode a
  // failing ALT is dropped (length 0) unless a given-alleles file is used.
  // Needs `alleleCountModel` set.
  int calcVariantQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& likelihoods,
                      double* qual, int emitMode, bool snp, double callConf, double emitConf);
  // The log10 prior table of total ALT counts 0..numChromosomes, built once
  // per count and kind. Throws std::runtime_error when the priors of the
  // ALT counts sum past 1 ("The heterozygosity value is set too high, ...").
  std::vector<double>& getPriors(int numChromosomes, bool snp);

  // Appends to `out` the reads a caller weighs over [start, end) (0-based,
  // exclusive): the cached reads whose flag word shares no bit with `mask`,
  // less those that store no bases (SEQ "*"). Such a read carries no
  // evidence, and a walk over its CIGAR would read bases and qualities past
  // its record. Each one left out is counted once for the run's warning: by
  // the shard holding its first traversed position, at the first fetch that
  // reaches it. Nothing without reads.
  void fetchEvidenceReads(uint32_t start, uint32_t end, uint32_t mask, std::vector<Read*>& out);

  // Reference confidence (ref_conf_block.cc): adds positions [begin, end)
  // with one base, one depth and ploidy + 1 log10 likelihoods each to the
  // open block; returns the block's end.
  uint32_t addRefConfidence(uint32_t begin, uint32_t end, const char* refBases, const int* depths,
                            const double* likelihoods, int ploidy);
  void flushGQBlock();

  // Given-alleles records the caller cannot genotype, for the line
  // `line` of the shard's contig (reads the reference):
  //   kCutShort          the line ends before its FILTER column;
  //   kRefNotReference   REF is not the reference's bases at POS (compared
  //                      without regard to case);
  //   kNoCallableAlt     no ALT is made of A, C, G, T, N and differs from
  //                      REF (symbolic alleles, "*"); ALT "." marks a
  //                      reference site and is no fault.
  enum class GivenFault { kNone, kCutShort, kRefNotReference, kNoCallableAlt };
  GivenFault givenRecordFault(const VCFLine& line);
  // Counts one given record that is not called and logs through `logger`
  // the warning "<algo>: " and the formatted text, for the first
  // kGivenWarningsShown of the run (all engines); the algo's done() reports
  // the count.
  void warnGivenNotCalled(const Logger& logger, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // warnGivenNotCalled with the text "given record at <contig>:<POS>
  // (<REF> > <ALT>) <why> and is not called"; `fault` gives `why`.
  void warnGivenRecord(const Logger& logger, const VCFLine& line, const char* why);
  void warnGivenRecord(const Logger& logger, const VCFLine& line, GivenFault fault);
  static constexpr uint64_t kGivenWarningsShown = 20;

  // The model calcVariantQual runs: computeAlleleCounts (allele_count.h),
  // which chooses between the exact models, unless a test puts a stand-in
  // here.
  static AlleleCountModel alleleCountModel;
  static const AlleleCountModel kExactAlleleCountModel;

  const VCFHeader* header;
  const std::vector<std::unique_ptr<Annotator>>* annotators;  // the algo's
  const std::set<std::string>* droppedInfo;                   // the algo's
  // Joint calls of GVCF inputs: the reads behind the merged INFO RAW_MQ,
  // handed to the annotators with the next call; -1 when not known.
  int64_t rawMqDepth = -1;
  std::string tempPath;
  double callConf;
  double emitConf;
  EmitMode emitMode;
  const std::vector<int>* gqBands;
  GQBlock gqBlock;
  GQBlock firstGQBlock;
  // Copies of the block lines written within kSeamReach of the shard's
  // begin, for the merge to cut where a record of the previous shard
  // reaches over them.
  std::vector<GQBlock> leadGQBlocks;
  // Farther than any record of the previous shard reaches past the seam:
  // its last region piece (at most 300 bases) with its haplotype padding.
  static constexpr uint32_t kSeamReach = 2000;
  std::map<int, std::vector<double>> snpPriors;
  std::map<int, std::vector<double>> indelPriors;
  AlleleCountResult alleleCounts;
  VCFRecord record;
  std::unique_ptr<VCFCache> dbsnp;  // copies of the algo's
  std::unique_ptr<VCFCache> given;
  std::vector<const VCFLine*> dbsnpLines;  // this window's lines; null = cleared
  std::unique_ptr<VCFWriter> writer;  // a clone of the algo's

 protected:
  VariantCallAlgo* vcAlgo() const { return static_cast<VariantCallAlgo*>(algo); }
  // Sets ID and DB from the first dbSNP line at the record's position whose
  // REF and one ALT match the record's.
  void matchDbsnp(int pos);
  // Block steps around a written record.
  void blocksBeforeRecord(int pos);
  void blocksAfterRecord(uint32_t pos, uint32_t end);
  void resetBlocks();
  void closeBlocks();

 private:
  AnnotationContext ctx_;
  std::vector<GenotypeLikelihoods> ctxLikelihoods_;
  // Reads without bases that start before this position were counted.
  uint32_t unsequencedCountedEnd_ = 0;
};

// Variant-type bits of the ALT alleles of length non-zero against ref.
int getVariantType(const Allele& ref, const std::vector<Allele>& alts);
