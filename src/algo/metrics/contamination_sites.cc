/*
 * Reads VCF text to decide whether a position is informative, and counts such positions over a
 * window. parsePopulationFrequency extracts alleles and a frequency without judging the value, so
 * validMinorFrequency has to be asked afterwards. isHomVarGenotype supplies the sample's side of
 * the decision. SparseEvents turns a sorted position list into running counts once, in init, after
 * which each query is one lookup.
 */
#include "algo/metrics/contamination_sites.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

bool parsePopulationFrequency(const char* infoText, const char* population, PositionInfo& info) {
  const std::string_view text(infoText);
  const std::string_view name(population);
  size_t open = std::string_view::npos;
  for (size_t from = 0;;) {
    const size_t at = text.find(name, from);
    if (at == std::string_view::npos) return false;
    // Skips the one character between name and brace: in "CEU={G=0.12,A=0.88}" the name is at 0
    // and the brace at 4.
    const size_t brace = at + name.size() + 1;
    if (brace < text.size() && text[brace] == '{') {
      open = brace;
      break;
    }
    // A name followed by anything else: go on after the next brace.
    const size_t next = text.find('{', at);
    if (next == std::string_view::npos) return false;
    from = next + 1;
  }
  const size_t close = text.find('}', open + 1);
  if (close == std::string_view::npos) return false;
  const size_t comma = text.find(',', open + 1);
  // A comma beyond the closing brace belongs to another entry.
  if (comma == std::string_view::npos || comma > close) return false;
  // Cutting the text at the comma keeps the second allele's '=' from being taken for the first's.
  const size_t equals = text.substr(0, comma).find('=', open + 1);
  if (equals == std::string_view::npos) return false;

  const char allele1 = text[open + 1];
  const char allele2 = text[comma + 1];
  const char* number = infoText + equals + 1;
  char* numberEnd = nullptr;
  double frequency = std::strtod(number, &numberEnd);
  // strtod returns 0 when it finds no number, which would otherwise pass as a valid frequency.
  if (numberEnd == number) frequency = std::numeric_limits<double>::quiet_NaN();
  if (frequency <= 0.5) {
    info.minorAllele = allele1;
    info.majorAllele = allele2;
    info.minorFrequency = frequency;
  } else {
    // "{A=0.88,G=0.12}" yields minor G at about 0.12. NaN also lands here and stays NaN, and 1.2
    // becomes about -0.2, so both still fail validMinorFrequency.
    info.minorAllele = allele2;
    info.majorAllele = allele1;
    info.minorFrequency = 1 - frequency;
  }
  return true;
}

bool validMinorFrequency(double frequency) { return frequency >= 0 && frequency <= 0.5; }

namespace {

// Field `index` of `text` split at `separator`, ending at `end`; false when
// there are fewer fields.
bool fieldAt(const char* text, const char* end, char separator, int32_t index, const char*& from,
             const char*& to) {
  // The search is bounded by `end`, so it also works on a slice of a longer text. An empty field,
  // such as the one after a trailing separator, counts as found.
  const char* p = text;
  for (int32_t i = 0; i < index; ++i) {
    const void* sep = std::memchr(p, separator, static_cast<size_t>(end - p));
    if (!sep) return false;
    p = static_cast<const char*>(sep) + 1;
  }
  const void* sep = std::memchr(p, separator, static_cast<size_t>(end - p));
  from = p;
  to = sep ? static_cast<const char*>(sep) : end;
  return true;
}

}  // namespace

bool isHomVarGenotype(const char* format, const char* samples, int32_t sampleIndex) {
  const char* formatEnd = format + std::strlen(format);
  int32_t gtKey = -1;
  // The key's place may differ between lines, so it is looked up each time: FORMAT "AD:GT" with
  // sample "3,4:1/1" gives key 1.
  for (int32_t i = 0;; ++i) {
    const char *from, *to;
    if (!fieldAt(format, formatEnd, ':', i, from, to)) break;
    if (std::string_view(from, static_cast<size_t>(to - from)) == "GT") {
      gtKey = i;
      break;
    }
  }
  if (gtKey < 0) return false;
  const char* samplesEnd = samples + std::strlen(samples);
  const char *colFrom, *colTo;
  if (!fieldAt(samples, samplesEnd, '\t', sampleIndex < 0 ? 0 : sampleIndex, colFrom, colTo))
    return false;
  const char *gtFrom, *gtTo;
  // Searching only inside the column makes a sample with too few fields return false instead of
  // reading into the next one.
  if (!fieldAt(colFrom, colTo, ':', gtKey, gtFrom, gtTo)) return false;
  return std::string_view(gtFrom, static_cast<size_t>(gtTo - gtFrom)) == "1/1";
}

void SparseEvents::init(uint32_t start, uint32_t end, const std::vector<uint32_t>& positions) {
  start_ = start;
  end_ = end;
  events_.clear();
  if (end < start) throw std::out_of_range("in SparseEvents::getEventCntBefore");
  // The extra entry holds the count before `end`. Window 100 to 103 with sites 100 and 102 is
  // marked 0, 1, 0, 1 and sums to 0, 1, 1, 2.
  counts_.assign(static_cast<size_t>(end - start) + 1, 0);
  for (uint32_t p : positions) {
    if (p < start || p > end) throw std::out_of_range("in SparseEvents::getEventCntBefore");
    // A site at `end` is accepted but dropped, since its mark would fall past the last entry.
    if (p < end) {
      events_.push_back(p);
      ++counts_[p - start + 1];
    }
  }
  for (size_t k = 1; k < counts_.size(); ++k) counts_[k] += counts_[k - 1];
  // Event i must have exactly i events below it; a duplicate or a position out of order breaks
  // this.
  for (size_t i = 0; i < events_.size(); ++i)
    if (counts_[events_[i] - start] != i) throw std::runtime_error("assertion fail");
  if (events_.size() != counts_.back()) throw std::runtime_error("assertion fail");
}

uint64_t SparseEvents::getEventCntBefore(uint32_t p) const {
  // init must have completed first: this tests the bounds, not whether counts exist.
  if (p < start_ || p > end_) throw std::out_of_range("in SparseEvents::getEventCntBefore");
  return counts_[p - start_];
}
