/*
 * Turns the text of a VCF data line into small codes and numbers, and holds the arithmetic and row
 * layout of the counter blocks. The readers work on views of the line and answer malformed text
 * with a no-call, a zero or false instead of throwing. A block takes one add per shard, then
 * finish, then toRow; a row made before finish would show zeros in its derived columns. Header and
 * row text are built separately and agree only through the order of their fields.
 */
#include "algo/metrics/vc_metrics.h"

#include <cctype>
#include <cstdio>
#include <limits>

namespace {

// Reads an optionally signed decimal number at `at`, after any white
// space, as a formatted stream read would; false when no digit is there.
// Saturates instead of overflowing.
bool readInt(std::string_view text, size_t& at, int64_t& value) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  // The sign is consumed even when no digit follows; the call then fails and leaves `value` as the
  // caller set it.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const size_t digits = at;
  int64_t v = 0;
  constexpr int64_t kCap = int64_t{1} << 40;
  // Digits past the cap are still consumed, so `at` ends behind the whole number. The last step
  // that adds a digit starts below 2^40, which keeps v under 1.1e13, far inside int64_t.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    if (v < kCap) v = v * 10 + (text[at] - '0');
  if (at == digits) return false;
  value = negative ? -v : v;
  return true;
}

void addCount(std::string& row, int64_t value) {
  row += std::to_string(value);
  row += '\t';
}

void addReal(std::string& row, double value) {
  row += formatMetricReal(value);
  row += '\t';
}

double ratio(int64_t numerator, int64_t denominator) {
  // With 10 transitions and no transversions the result is 0, not infinity, so a 0 in the table
  // can also mean an empty denominator.
  return denominator > 0 ? static_cast<double>(numerator) / static_cast<double>(denominator) : 0;
}

}  // namespace

// ------------------------------------------------------------ blocks

void VariantCallingSummary::add(const VariantCallingSummary& o) {
  // Plain integer sums, so the order of the blocks does not change the totals. A new counter needs
  // a line here, or the shards' shares of it are lost.
  totalSnps += o.totalSnps;
  numInDbSnp += o.numInDbSnp;
  filteredSnps += o.filteredSnps;
  totalIndels += o.totalIndels;
  filteredIndels += o.filteredIndels;
  numInDbSnpIndels += o.numInDbSnpIndels;
  totalMultiallelicSnps += o.totalMultiallelicSnps;
  numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
  totalComplexIndels += o.totalComplexIndels;
  numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
  numSingletons += o.numSingletons;
  refDepthSum += o.refDepthSum;
  altDepthSum += o.altDepthSum;
  novelDeletions += o.novelDeletions;
  novelInsertions += o.novelInsertions;
  novelTransitions += o.novelTransitions;
  novelTransversions += o.novelTransversions;
  dbsnpDeletions += o.dbsnpDeletions;
  dbsnpInsertions += o.dbsnpInsertions;
  dbsnpTransitions += o.dbsnpTransitions;
  dbsnpTransversions += o.dbsnpTransversions;
}

void VariantCallingSummary::finish() {
  if (totalSnps > 0) pctDbsnp = static_cast<float>(numInDbSnp) / static_cast<float>(totalSnps);
  novelSnps = totalSnps - numInDbSnp;
  // The reference share of all depth counted at het calls: sums of 12 and 8 give 0.6, and 0.5
  // means no bias.
  snpReferenceBias = ratio(refDepthSum, refDepthSum + altDepthSum);
  dbsnpTitv = ratio(dbsnpTransitions, dbsnpTransversions);
  novelTitv = ratio(novelTransitions, novelTransversions);
  if (totalIndels > 0) pctDbsnpIndels = static_cast<float>(ratio(numInDbSnpIndels, totalIndels));
  novelIndels = totalIndels - numInDbSnpIndels;
  dbsnpInsDelRatio = ratio(dbsnpInsertions, dbsnpDeletions);
  novelInsDelRatio = ratio(novelInsertions, novelDeletions);
}

std::string VariantCallingSummary::header() {
  // The names must stay in the order in which appendValues writes the values; nothing checks one
  // against the other.
  return "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\t"
         "TOTAL_INDELS\tNOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\t"
         "DBSNP_INS_DEL_RATIO\tNOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\t"
         "NUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\tNUM_IN_DB_SNP_COMPLEX_INDELS\t"
         "SNP_REFERENCE_BIAS\tNUM_SINGLETONS\t";
}

void VariantCallingSummary::appendValues(std::string& row) const {
  addCount(row, totalSnps);
  addCount(row, numInDbSnp);
  addCount(row, novelSnps);
  addCount(row, filteredSnps);
  addReal(row, pctDbsnp);
  addReal(row, dbsnpTitv);
  addReal(row, novelTitv);
  addCount(row, totalIndels);
  addCount(row, novelIndels);
  addCount(row, filteredIndels);
  addReal(row, pctDbsnpIndels);
  addCount(row, numInDbSnpIndels);
  addReal(row, dbsnpInsDelRatio);
  addReal(row, novelInsDelRatio);
  addCount(row, totalMultiallelicSnps);
  addCount(row, numInDbSnpMultiallelic);
  addCount(row, totalComplexIndels);
  addCount(row, numInDbSnpComplexIndels);
  addReal(row, snpReferenceBias);
  addCount(row, numSingletons);
}

std::string VariantCallingSummary::toRow() const {
  std::string row;
  appendValues(row);
  return row;
}

void VariantCallingDetail::add(const VariantCallingDetail& o) {
  VariantCallingSummary::add(o);
  hetCount += o.hetCount;
  homVarCount += o.homVarCount;
}

void VariantCallingDetail::finish() {
  VariantCallingSummary::finish();
  hetHomVarRatio = ratio(hetCount, homVarCount);
}

std::string VariantCallingDetail::header() {
  return "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t" + VariantCallingSummary::header();
}

std::string VariantCallingDetail::toRow(const std::string& sample) const {
  std::string row = sample;
  row += '\t';
  // The two genotype counts reach the table only through this ratio. It comes before the shared
  // values, as in the header.
  addReal(row, hetHomVarRatio);
  appendValues(row);
  return row;
}

std::string formatMetricReal(double value) {
  char buf[64];
  // For example 2.0/3 prints as 0.666667 and 1234567 as 1.23457e+06; the buffer is far longer than
  // any %g text.
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

// ------------------------------------------------------------ line readings

int32_t variantTypeMask(std::string_view ref, std::string_view alt) {
  int32_t mask = 0;
  size_t at = 0;
  // REF "A" with ALT "G,AT" collects the SNP bit from "G" and the indel bit from "AT". Such a
  // mixed mask equals no single type, so callers comparing with == leave the record out of both
  // groups.
  for (;;) {
    size_t comma = alt.find(',', at);
    std::string_view a = alt.substr(at, comma == std::string_view::npos ? alt.npos : comma - at);
    if (a != "." && a != ref) {
      const bool bracketed = a.size() > 2 && ((a.front() == '<' && a.back() == '>') ||
                                              (a.front() == '.' && a.back() == '.'));
      if (bracketed || (a.find('[') != a.npos && a.find(']') != a.npos)) mask |= kVariantOther;
      // An empty piece against a REF is a length change here.
      else mask |= a.empty() ? kVariantIndel : variantTypeOf(ref, a);
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return mask;
}

int32_t altCount(std::string_view alt) {
  int32_t n = 1;
  for (char c : alt) n += c == ',';
  return n;
}

int32_t genotypeCode(std::string_view column) {
  if (column.size() >= 3 && column[0] == '.' && (column[1] == '/' || column[1] == '|') &&
      column[2] == '.')
    return kGenotypeNoCall;
  size_t at = 0;
  int64_t a = 0, b = 0;
  // A column that ends right after the first number is a haploid call such as "1", hence a
  // no-call.
  if (!readInt(column, at, a) || at >= column.size()) return kGenotypeNoCall;
  const char separator = column[at++];
  // Reading stops after the second number, so GT need not be cut out first: "0/1:35" gives 0 and
  // 1, a het. "1/2" is a het as well, since only equality counts.
  if (!readInt(column, at, b) || (separator != '/' && separator != '|')) return kGenotypeNoCall;
  if (a != b) return kGenotypeHet;
  return a == 0 ? kGenotypeHomRef : kGenotypeHomVar;
}

void alleleDepths(std::string_view column, int32_t adIndex, std::vector<int32_t>& out) {
  out.clear();
  if (column.substr(0, 3) == "./.") return;
  size_t at = 0;
  // Each round moves `at` behind one more ':'. For "0/1:12,7:19" and index 1 it stops at 4, and
  // the field becomes "12,7".
  for (int32_t i = 0; i < adIndex; ++i) {
    at = column.find(':', at);
    if (at == std::string_view::npos) return;
    ++at;
  }
  // In the last field find returns npos; the count is then huge and substr cuts it to the end of
  // the column.
  std::string_view field = column.substr(at, column.find(':', at) - at);
  size_t p = 0;
  while (p < field.size()) {
    size_t comma = field.find(',', p);
    if (comma == std::string_view::npos) comma = field.size();
    size_t q = p;
    int64_t v = 0;
    // The view starts at 0, not p, so that q stays a position in the field; its end at the comma
    // stops the reading there.
    if (!readInt(field.substr(0, comma), q, v)) v = 0;
    // readInt saturates well above the int32_t range, so the value is clamped before the cast.
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
    out.push_back(static_cast<int32_t>(v));
    p = comma + 1;
  }
}

bool isTransition(std::string_view ref, std::string_view alt) {
  if (ref.size() != 1 || alt.size() != 1) return false;
  const char r = ref[0], a = alt[0];
  return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') ||
         (r == 'T' && a == 'C');
}

bool isSimpleIndel(std::string_view ref, std::string_view alt, bool& insertion) {
  // `insertion` is left untouched on each false return.
  if (alt.find(',') != alt.npos || alt.empty() || ref.empty()) return false;
  if (alt == "." || ref == ".") return false;
  if (alt.front() == '<' && alt.back() == '>') return false;
  if (alt.find('[') != alt.npos && alt.find(']') != alt.npos) return false;
  if (alt.front() != ref.front()) return false;
  // "A" to "ATG" passes as an insertion and "ATG" to "A" as a deletion; "AT" to "ATTT" does not
  // pass. Unequal lengths are not checked here, so the caller must already know that the record is
  // an indel.
  if (alt.size() != 1 && ref.size() != 1) return false;
  insertion = ref.size() == 1;
  return true;
}
