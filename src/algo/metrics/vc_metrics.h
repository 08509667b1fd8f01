#pragma once
// The counting side of CollectVCMetrics: the counter blocks of a call set
// and of one sample, their two table rows, and the readings of one VCF
// data line they are counted from (variant type, genotype codes, allele
// depths). No I/O and no threads: every function here is pure or works on
// the block it is called on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/vcf/variant_type.h"

// Variant-type mask bits of a line's ALT alleles: those of
// readdata/vcf/variant_type.h, and one more.
inline constexpr int32_t kVariantOther = 8;  // symbolic or breakend

// Genotype code of one sample in one record.
enum : int32_t {
  kGenotypeNoCall = 0,
  kGenotypeHomRef = 1,
  kGenotypeHomVar = 2,
  kGenotypeHet = 3,
};

// The call-set counters (also the first 30 fields of a sample's). Every
// count is summed by add(); the derived fields are computed by finish()
// once all shards are in and are never summed. All counts are integers,
// the multi-allelic and complex ones too, so that large values print whole.
struct VariantCallingSummary {
  int64_t totalSnps = 0;                // passing biallelic SNP records
  int64_t numInDbSnp = 0;               // of those, at a dbSNP SNP
  int64_t filteredSnps = 0;             // SNP records failing FILTER
  int64_t totalIndels = 0;              // passing simple indels
  int64_t filteredIndels = 0;           // indel records failing FILTER
  int64_t numInDbSnpIndels = 0;         // passing simple indels at or in a dbSNP indel
  int64_t totalMultiallelicSnps = 0;    // passing SNP records with 2+ ALTs
  int64_t numInDbSnpMultiallelic = 0;   // of those, at a dbSNP SNP
  int64_t totalComplexIndels = 0;       // passing indels that are not simple
  int64_t numInDbSnpComplexIndels = 0;  // of those, at or in a dbSNP indel
  int64_t numSingletons = 0;            // one het sample, no hom-var sample
  int64_t refDepthSum = 0;              // first AD of het samples at biallelic SNPs
  int64_t altDepthSum = 0;              // second AD of the same
  int64_t novelDeletions = 0;
  int64_t novelInsertions = 0;
  int64_t novelTransitions = 0;
  int64_t novelTransversions = 0;
  int64_t dbsnpDeletions = 0;
  int64_t dbsnpInsertions = 0;
  int64_t dbsnpTransitions = 0;
  int64_t dbsnpTransversions = 0;

  // Derived by finish(); a ratio whose denominator is 0 stays 0.
  int64_t novelSnps = 0;
  int64_t novelIndels = 0;
  float pctDbsnp = 0;  // fractions, not percentages
  float pctDbsnpIndels = 0;
  double dbsnpTitv = 0;
  double novelTitv = 0;
  double dbsnpInsDelRatio = 0;
  double novelInsDelRatio = 0;
  double snpReferenceBias = 0;

  void add(const VariantCallingSummary& other);
  void finish();

  // The summary table's header line and this block's row, each field
  // followed by a tab (no newline).
  static std::string header();
  std::string toRow() const;
  // The 20 values of the row, without the sample columns of a detail row.
  void appendValues(std::string& row) const;
};

// One sample's block: the call-set counters restricted to the records in
// which the sample carries a variant, plus its genotype counts.
struct VariantCallingDetail : VariantCallingSummary {
  int64_t hetCount = 0;
  int64_t homVarCount = 0;
  double hetHomVarRatio = 0;  // derived

  void add(const VariantCallingDetail& other);
  void finish();

  static std::string header();
  std::string toRow(const std::string& sample) const;
};

// The text a default-formatted output stream gives a double: at most six
// significant digits, no trailing zeros, exponent form below 1e-4 and from
// 1e6 on.
std::string formatMetricReal(double value);

// OR of the type bits of the ALT strings (ALT cut at every ',', empty
// pieces kept): "." and REF itself add nothing; "<...>" or ".x." longer than
// two characters, or a string with both '[' and ']', is other; a length
// unlike REF's an indel; the same length an SNP (1) or MNP (longer).
// Byte-exact and case-sensitive. 0 when no ALT string counts.
int32_t variantTypeMask(std::string_view ref, std::string_view alt);

// The number of ALT strings (pieces of ALT cut at every ',').
int32_t altCount(std::string_view alt);

// Genotype code of one sample column, GT taken as its first field: "./."
// or ".|." no call; otherwise integer, one '/' or '|', integer: equal
// zeros hom-ref, other equal values hom-var, different values het;
// anything else (a haploid call, a half call) no call.
int32_t genotypeCode(std::string_view column);

// The allele depths of one sample column, AD being field `adIndex` of the
// ':'-separated column: empty when the column starts with "./.", ends
// before that field or has it empty; each ','-separated piece read as a
// decimal number, 0 when unreadable (a lone "." gives one 0).
void alleleDepths(std::string_view column, int32_t adIndex, std::vector<int32_t>& out);

// Transition: A<->G or C<->T, upper-case single bases only.
bool isTransition(std::string_view ref, std::string_view alt);

// A simple indel: exactly one ALT, neither REF nor ALT ".", ALT not
// symbolic nor a breakend, the same first base, and REF or ALT one base
// long. Sets `insertion` (REF one base long) when simple.
bool isSimpleIndel(std::string_view ref, std::string_view alt, bool& insertion);
