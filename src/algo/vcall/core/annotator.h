#pragma once
// The annotator framework: an Annotator computes a group of related INFO and
// FORMAT values for one output record of a variant caller. Each annotator
// class has a static definition table (its header lines) and one static
// TemplateAnnotatorBuilder that registers every name of the table in the
// INFO or FORMAT registry (annotator_registry.h).
//
// A caller creates one annotator per builder in use and shares it among all
// its engine threads: annotate() runs concurrently on one object, so it
// keeps every working value in locals and in the caller's AnnotationContext.
// The enabled name sets change only in addHeaderLines(), before any engine
// runs.

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/core/annotator_registry.h"
#include "algo/vcall/core/raw_data.h"
#include "algo/vcall/genotype/allele_count.h"
#include "readdata/vcf/variant_type.h"
#include "readdata/vcf/vcf_record.h"

class VCFHeader;
class VCFRecord;
class Read;
struct ReadClip;

// One row of a definition table; a table ends with a row whose id is null.
struct AnnotationDef {
  int kind;                 // 1 INFO, 2 FORMAT
  const char* id;
  const char* number;       // VCF Number text
  const char* type;         // VCF Type text
  const char* description;  // with its surrounding double quotes
};

inline constexpr int kInfoAnnotation = 1;
inline constexpr int kFormatAnnotation = 2;

// Variant-type bits of a call's kept alternates: kVariantSnp, kVariantIndel
// and kVariantMnp of readdata/vcf/variant_type.h.

// Everything about one call that the site and genotype writers and the
// annotators read. Built by the engine per record; borrowed pointers stay
// valid while the record is being built.
struct AnnotationContext {
  int pos = 0;                          // 0-based REF position
  const Allele* ref = nullptr;
  // Alternates in allele-index order (index i >= 1 is alts[i - 1]). One of
  // length 0 is dropped: not written, and genotypes or reads that need it
  // are left out everywhere.
  const std::vector<Allele>* alts = nullptr;
  double qual = 0;
  // One per header sample; writeGenotypeFields empties the list of a sample
  // that carries no information at a variant site (a no-call from then on).
  std::vector<GenotypeLikelihoods>* likelihoods = nullptr;
  const std::list<Read*>* pileup = nullptr;     // pileup callers; by start
  const std::vector<ReadClip>* clips = nullptr; // haplotype callers
  // One row per clip of (alts + 1) log10 likelihoods in allele-index order;
  // a row starting with a NaN is a clip the caller did not use.
  const double* clipLikelihoods = nullptr;
  int variantType = 0;  // kVariant* bits over the kept alternates
  // Per sample the allele counts of the called genotype (empty: no call);
  // filled by writeGenotypeFields.
  std::vector<std::vector<int>> calledCounts;
  double gqMean = 0;
  double gqStdDev = 0;
  const AlleleCountResult* alleleCounts = nullptr;
  const VCFHeader* header = nullptr;
  const char* contig = nullptr;  // CHROM of the record
  // Joint calls of GVCF inputs: the depth of the inputs whose RAW_MQ was
  // merged, the only reads that MQ may be averaged over; -1 when not known.
  int64_t rawMqDepth = -1;

  size_t alleleCount() const { return alts ? alts->size() + 1 : 1; }
  const double* clipRow(size_t clip) const { return clipLikelihoods + clip * alleleCount(); }
};

class Annotator {
 public:
  using RawData = AnnotationRawData;

  Annotator(const AnnotationDef* table, int gvcf) : table(table), gvcf(gvcf) {}
  virtual ~Annotator() = default;

  // Adds the enabled values to the record; may remove INFO and FORMAT keys
  // that it consumes. Called concurrently from engine threads.
  virtual void annotate(VCFRecord& record, AnnotationContext& ctx) const = 0;
  // Takes the dropped names out of the enabled sets, then, for each table
  // row, removes the header's line of that id and adds it back from the
  // table when the name is enabled. Annotators that move names between
  // their GVCF and final forms do so first and call this last, so that a
  // name dropped is dropped in the form the output has.
  virtual void addHeaderLines(VCFHeader& header);

  bool isInfoEnabled(const char* name) const { return infoNames.count(name) != 0; }
  bool isFormatEnabled(const char* name) const { return formatNames.count(name) != 0; }

  // A MedianRawData for names that no builder claims.
  static RawData* newRawData(const char* name);

  const AnnotationDef* table;
  int gvcf;
  std::set<std::string> infoNames;
  std::set<std::string> formatNames;
  // Names the caller's annotation words take out ("!name").
  std::set<std::string> droppedInfo;
  std::set<std::string> droppedFormat;

 protected:
  // Enabled-set rewriting helpers for the GVCF name moves.
  static void move(std::set<std::string>& names, const char* from, const char* to);
};

// One static instance per annotator class X, constructible from (table,
// gvcf). Registers every row's id under its kind at construction; X may
// define `static AnnotationRawData* rawDataFor(const char* name)` returning
// null for names it leaves to MedianRawData.
template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
 public:
  explicit TemplateAnnotatorBuilder(const AnnotationDef* table) : table_(table) {
    for (const AnnotationDef* d = table; d->id; ++d) registerAnnotator(d->id, d->kind, this);
  }
  Annotator* create(int gvcf) override { return new X(table_, gvcf); }
  AnnotationRawData* newRawData(const char* name) override {
    if (AnnotationRawData* r = X::rawDataFor(name)) return r;
    return new MedianRawData(name);
  }

 private:
  const AnnotationDef* table_;
};
