// The collection of variant data: one VariantDatum per input (or
// aggregate) record of the chosen class that starts in a window, marked by
// the resource records at its position.

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "algo/varcal/varcal_algo.h"
#include "base/profile.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/variant_type.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Numbered as VCFLine::column() expects them, with REF as 1; these are not the column positions in
// the VCF text.
constexpr int kRef = 1, kAlt = 2, kQual = 3, kFilter = 4, kInfo = 5;
// Marks an annotation without a usable value; recalibrate() turns it into the datum's missing
// flag.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// A piece is a slice of a longer FILTER text, not a terminated string, so its length is tested
// before four characters are compared.
bool isPass(std::string_view piece) {
  return piece.empty() || piece == "." || (piece.size() == 4 && strncasecmp(piece.data(), "PASS", 4) == 0);
}

// A resource record counts only when it passed its own filters.
bool resourcePassed(const char* filter) {
  // Tests the column as a whole: a list of names fails even when PASS is among them.
  return *filter == 0 || std::strcmp(filter, ".") == 0 || strcasecmp(filter, "PASS") == 0;
}

// The leading number of an annotation value (the first of a list); NaN when
// the text holds none or the number is not finite, so that such a value is
// missing rather than a score-breaking 0 or infinity.
double annotationValue(const char* text, const char* end) {
  // strtod stops at the ',' or ';' after the number. "1.5,2.0" gives 1.5, while "12abc" stops at a
  // letter and counts as missing, as do "inf" and "nan".
  char* stop = nullptr;
  double v = std::strtod(text, &stop);
  if (stop == text || (stop != end && *stop != ',') || !std::isfinite(v)) return kMissing;
  return v;
}

}  // namespace

// Joins the type bits of the comma-separated ALT alleles with | and, when asked, counts the
// alleles. Bit 2 is what the callers test for the INDEL class.
uint16_t alleleTypes(const char* ref, const char* alt, uint16_t* count) {
  const std::string_view r(ref);
  uint16_t types = 0, pieces = 0;
  for (const char* p = alt;; ++pieces) {
    const char* comma = std::strchr(p, ',');
    const size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    types |= static_cast<uint16_t>(variantTypeOf(r, std::string_view(p, n)));
    if (!comma) {
      // The break skips the loop's own increment, so the last allele is counted here: "G,T" gives
      // 1 + 1 = 2.
      ++pieces;
      break;
    }
    p = comma + 1;
  }
  if (count) *count = pieces;
  return types;
}

// Gives the engine its own copies of the caches, since it moves them to its own contig and
// windows. init() must have opened the originals.
VarCal::Engine::Engine(EngineContext* context, VarCal* algo) : Algo::Engine(context, algo), varCal_(algo) {
  for (const auto& parent : algo->aggregateCaches_) aggregates_.push_back(std::make_unique<VCFCache>(*parent));
  for (const Resource& parent : algo->resources_) {
    // A Resource holds a unique_ptr and cannot be copied whole. A member added to Resource needs a
    // line here, or engines will see its default.
    Resource copy;
    copy.path = parent.path;
    copy.known = parent.known;
    copy.training = parent.training;
    copy.bad = parent.bad;
    copy.truth = parent.truth;
    copy.consensus = parent.consensus;
    copy.prior = parent.prior;
    copy.name = parent.name;
    copy.cache = std::make_unique<VCFCache>(*parent.cache);
    resources_.push_back(std::move(copy));
  }
  if (algo->input_) input_ = std::make_unique<VCFCache>(*algo->input_);
  data_.resize(1 + aggregates_.size());
}

VarCal::Engine::~Engine() = default;

// Points the caches at the shard's contig before the first window. A contig unknown to the
// reference gets index -1.
void VarCal::Engine::begin() {
  Algo::Engine::begin();
  const char* contig = context->shard.contig;
  for (const auto& cache : aggregates_) cache->setContig(contig);
  for (const Resource& resource : resources_) resource.cache->setContig(contig);
  if (input_) input_->setContig(contig);
  auto it = varCal_->contigIds_.find(contig);
  contigIndex_ = it == varCal_->contigIds_.end() ? -1 : it->second;
}

void VarCal::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  span_begin = windowEnd;  // no reads needed
  if (!input_) return;
  PROFILE_SCOPE(timer, "fetch_db");
  // Remembers where this window's data will start in each list. Indices are used because push_back
  // may move the elements.
  std::vector<size_t> firstNew(data_.size());
  for (size_t s = 0; s < data_.size(); ++s) firstNew[s] = data_[s].size();

  lines_.clear();
  input_->advance(windowBegin, windowEnd);
  input_->fetch(windowBegin, windowEnd, lines_);
  addLines(windowBegin, windowEnd, lines_, 0);
  for (size_t i = 0; i < aggregates_.size(); ++i) {
    lines_.clear();
    aggregates_[i]->advance(windowBegin, windowEnd);
    aggregates_[i]->fetch(windowBegin, windowEnd, lines_);
    addLines(windowBegin, windowEnd, lines_, 1 + i);
  }
  // Runs after the last addLines() of the window: it keeps pointers into the lists, which further
  // appends could invalidate.
  markResources(windowBegin, windowEnd, firstNew);
}

// Sorts the window's data by position, then finds for each resource record, by binary search, the
// range of data starting at the same position and marks it.
void VarCal::Engine::markResources(uint32_t windowBegin, uint32_t windowEnd, const std::vector<size_t>& firstNew) {
  window_.clear();
  for (size_t s = 0; s < data_.size(); ++s)
    for (size_t i = firstNew[s]; i < data_[s].size(); ++i) window_.push_back(&data_[s][i]);
  if (window_.empty()) return;
  // Input data before aggregate data at one position.
  std::stable_sort(window_.begin(), window_.end(),
                   [](const VariantDatum* a, const VariantDatum* b) { return a->pos < b->pos; });
  for (const Resource& resource : resources_) {
    lines_.clear();
    resource.cache->advance(windowBegin, windowEnd);
    resource.cache->fetch(windowBegin, windowEnd, lines_);
    for (const VCFLine* line : lines_) {
      // A record reaching in from an earlier window was matched there.
      if (line->pos < windowBegin || line->pos >= windowEnd) continue;
      const int pos = static_cast<int>(line->pos);
      auto first = std::lower_bound(window_.begin(), window_.end(), pos,
                                    [](const VariantDatum* d, int p) { return d->pos < p; });
      auto last = std::upper_bound(first, window_.end(), pos,
                                   [](int p, const VariantDatum* d) { return p < d->pos; });
      if (first == last) continue;
      const uint16_t types = alleleTypes(line->column(kRef), line->column(kAlt));
      const bool usable = std::strcmp(line->column(kAlt), ".") != 0 && resourcePassed(line->column(kFilter));
      for (auto it = first; it != last; ++it) {
        VariantDatum& d = **it;
        // The bad mark goes by position alone; the marks below also need the same class and a
        // usable record.
        d.bad |= resource.bad;
        // Compares the INDEL bit only, not the alleles: a resource A>G also marks an input A>T at
        // that position, but not a deletion there.
        if (types == 0 || (types & 2) != (d.alleleTypes & 2) || !usable) continue;
        d.known |= resource.known;
        d.truth |= resource.truth;
        d.training |= resource.training;
        if (resource.consensus) ++d.cc;
        // With several matching resources the largest Phred prior wins: 10 and 15 give 15.
        d.prior = std::max(d.prior, resource.prior);
      }
    }
  }
}

void VarCal::Engine::addLines(uint32_t windowBegin, uint32_t windowEnd, const std::vector<const VCFLine*>& lines,
                              size_t source) {
  const int varType = varCal_->varType_;
  for (const VCFLine* line : lines) {
    // A record that starts before the window but reaches into it belongs to the earlier window, so
    // it is not added twice.
    if (line->pos < windowBegin || line->pos >= windowEnd) continue;
    VariantDatum d;
    d.aggre = source > 0;
    d.alleleTypes = alleleTypes(line->column(kRef), line->column(kAlt), &d.nalt);
    if (d.alleleTypes == 0) continue;
    // One allele with the INDEL bit puts the whole record in that class: types 3 gives class 2,
    // which --var_type SNP skips.
    const int cls = (d.alleleTypes & 2) ? 2 : 1;
    if ((cls & varType) == 0) continue;
    if (fillDatum(d, *line)) data_[source].push_back(std::move(d));
  }
}

// Fills the datum from the record and returns false when FILTER rejects it. alleleTypes and nalt
// must be set already, since snp is derived from them.
bool VarCal::Engine::fillDatum(VariantDatum& d, const VCFLine& line) const {
  const char* ref = line.column(kRef);
  const char* alt = line.column(kAlt);
  d.pos = static_cast<int>(line.pos);
  d.refLen = static_cast<int>(std::strlen(ref));
  d.contig = contigIndex_;
  d.snp = d.alleleTypes == 1 && d.nalt == 1;
  if (d.snp) {
    // Recognises transitions by letter distance: A-G is 71 - 65 = 6 and C-T is 84 - 67 = 17. The
    // other pairs differ by 2, 4, 13 or 19.
    const int diff = std::abs(static_cast<unsigned char>(alt[0]) - static_cast<unsigned char>(ref[0]));
    d.ti = diff == 6 || diff == 17;
  }
  // A QUAL of "." holds no number, so strtod gives 0.
  d.qual = std::strtod(line.column(kQual), nullptr);

  // FILTER names may be separated by ';' (as VCF writes them) or ','.
  const std::set<std::string>& ignored = varCal_->ignoreFilters_;
  for (const char* p = line.column(kFilter);;) {
    const char* e = p;
    while (*e && *e != ';' && *e != ',') ++e;
    std::string_view piece(p, static_cast<size_t>(e - p));
    // One name that is neither a pass nor ignored is enough to reject the record.
    if (!isPass(piece) && ignored.find(std::string(piece)) == ignored.end()) return false;
    if (!*e) break;
    p = e + 1;
  }

  // INFO items "key" or "key=value"; a later key overrides an earlier one.
  const std::vector<std::string>& names = varCal_->annotations_;
  d.values.assign(names.size(), kMissing);
  for (const char* p = line.column(kInfo); *p;) {
    const char* e = std::strchr(p, ';');
    if (!e) e = p + std::strlen(p);
    // The search ends with the item, so a flag without '=' does not pick up the '=' of a later
    // item.
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(e - p)));
    const std::string_view key(p, static_cast<size_t>((eq ? eq : e) - p));
    for (size_t i = 0; i < names.size(); ++i) {
      if (key != names[i]) continue;
      // A bare key or "key=" sets the value to missing, even after an earlier item gave a number.
      d.values[i] = eq && eq + 1 < e ? annotationValue(eq + 1, e) : kMissing;
    }
    if (!*e) break;
    p = e + 1;
  }
  return true;
}

Algo::Result* VarCal::Engine::finish() {
  auto* result = new Result();
  for (auto& source : data_) {
    // Converted once per datum, after the windows are done, because markResources() compares
    // priors in Phred.
    for (VariantDatum& d : source) d.prior = phredToLog10Odds(d.prior);
    result->data.push_back(std::move(source));
    // A moved-from vector has no promised content; clearing leaves an empty list per source for
    // the next shard.
    source.clear();
  }
  return result;
}
