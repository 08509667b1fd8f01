/*
 * Copies chosen scalar fields of a VCF record into a flat vector whose layout is fixed at
 * construction. The constructor checks each name against the header and maps it to its list
 * position; both extract overloads first fill the vector with NaN, then overwrite the slots whose
 * text is a complete number. The parsed form asks the record for each field, while the raw form
 * walks the line's text once and looks up the keys it meets.
 */
#include "algo/varcal/eval/vcf_field_extractor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/logging.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

const Logger logger("VCFFieldExtractor");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
enum { kColInfo = 5, kColFormat = 6, kColSample = 7 };

// The value of [p, end) when strtod reads exactly that text. An empty text
// reads as 0, as strtod ends where it starts.
bool wholeNumber(const char* p, const char* end, double& out) {
  if (p == end) {
    out = 0.0;
    return true;
  }
  char* stop;
  double v = std::strtod(p, &stop);
  // Stopping early means extra text: "3,4" stops at the comma and "." reads nothing, so both are
  // refused. Stopping late means strtod skipped blanks into the text that follows.
  if (stop != end) return false;
  out = v;
  return true;
}

void addFields(const VCFHeader& header, const std::vector<std::string>& names, bool info,
               std::map<std::string, int32_t, std::less<>>& index) {
  const char* kind = info ? "info" : "genotype";
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    logger.log(LOG_DEBUG, "%s field %s", kind, name.c_str());
    const char *number, *type, *description;
    bool found = info ? header.getInfo(name.c_str(), number, type, description)
                      : header.getFormat(name.c_str(), number, type, description);
    if (!found) throw std::runtime_error(std::string("Unknown ") + kind + " field " + name);
    // Each field owns exactly one slot, so only a declared count of 1 fits the layout; a missing
    // count is refused as well.
    if (!number || std::strcmp(number, "1") != 0)
      throw std::runtime_error(std::string("Cannot handle array ") + kind + " field " + name);
    if (!type || (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0))
      throw std::runtime_error(std::string("Non-numeric ") + kind + " field " + name);
    // Slots are numbered by list position; a repeat would leave a slot
    // that nothing fills.
    if (!index.emplace(name, static_cast<int32_t>(k)).second)
      throw std::runtime_error(std::string("Duplicate ") + kind + " field " + name);
  }
}

}  // namespace

VCFFieldExtractor::VCFFieldExtractor(const VCFHeader& header,
                                     const std::vector<std::string>& infoFields,
                                     const std::vector<std::string>& formatFields)
    : header_(header) {
  addFields(header, infoFields, true, infoIndex_);
  addFields(header, formatFields, false, formatIndex_);
}

size_t VCFFieldExtractor::size() const {
  // With 2 INFO fields, 3 samples and 2 FORMAT fields this is 2 + 3*2 = 8.
  return infoIndex_.size() + header_.getSamples().size() * formatIndex_.size();
}

bool VCFFieldExtractor::extract(const VCFRecord& record, std::vector<double>& values) const {
  values.assign(size(), kNaN);
  const size_t nInfo = infoIndex_.size(), nFormat = formatIndex_.size();
  for (const auto& [name, slot] : infoIndex_) {
    const VCFRecord::Values& v = record.getInfo(name.c_str());
    double x;
    if (!v.empty() && wholeNumber(v[0].data(), v[0].data() + v[0].size(), x))
      values[size_t(slot)] = x;
  }
  const auto& samples = header_.getSamples();
  for (size_t s = 0; s < samples.size(); ++s) {
    for (const auto& [name, j] : formatIndex_) {
      const VCFRecord::Values& v = record.getFormat(samples[s].c_str(), name.c_str());
      double x;
      if (!v.empty() && wholeNumber(v[0].data(), v[0].data() + v[0].size(), x))
        values[nInfo + s * nFormat + size_t(j)] = x;
    }
  }
  return true;
}

bool VCFFieldExtractor::extract(const VCFLine& line, std::vector<double>& values) const {
  values.assign(size(), kNaN);
  const size_t nInfo = infoIndex_.size(), nFormat = formatIndex_.size();

  for (const char* p = line.column(kColInfo); *p;) {
    const char* end = p;
    while (*end && *end != ';') ++end;
    const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(end - p)));
    // Flags and entries with nothing after "=" are skipped and stay NaN, so the empty-text rule of
    // wholeNumber does not apply to INFO.
    if (eq && eq + 1 < end) {
      auto it = infoIndex_.find(std::string_view(p, size_t(eq - p)));
      double x;
      if (it != infoIndex_.end() && wholeNumber(eq + 1, end, x)) values[size_t(it->second)] = x;
    }
    p = *end ? end + 1 : end;
  }

  // A line without sample columns is valid; its FORMAT slots stay NaN.
  if (!line.hasSamples()) return true;
  std::vector<int32_t> keys;
  for (const char* k = line.column(kColFormat); *k;) {
    const char* end = k;
    while (*end && *end != ':') ++end;
    auto it = formatIndex_.find(std::string_view(k, size_t(end - k)));
    // Unwanted keys are kept as -1 so that positions in keys still match the value positions in
    // each sample column.
    keys.push_back(it == formatIndex_.end() ? -1 : it->second);
    k = *end ? end + 1 : end;
  }
  // Makes sure the first sample's slots exist before anything is written to them, as the header
  // may list no samples.
  if (nInfo + nFormat > values.size()) return false;
  const char* col = line.column(kColSample);
  for (size_t s = 0;; ++s) {
    const char* colEnd = col;
    while (*colEnd && *colEnd != '\t') ++colEnd;
    const char* v = col;
    // Values past the last FORMAT key belong to no field and are passed over.
    for (size_t k = 0; k < keys.size() && v <= colEnd; ++k) {
      const char* vEnd = static_cast<const char*>(std::memchr(v, ':', size_t(colEnd - v)));
      if (!vEnd) vEnd = colEnd;
      double x;
      if (keys[k] >= 0 && wholeNumber(v, vEnd, x)) values[nInfo + s * nFormat + size_t(keys[k])] = x;
      v = vEnd + 1;
    }
    if (!*colEnd) break;
    // Another column follows, and its slots end at nInfo + (s+2)*nFormat. With 1 INFO field, 2
    // FORMAT fields and 2 samples the size is 5: after sample 0 the check is 5 > 5 and passes,
    // after sample 1 it is 7 > 5 and a third column is refused before any write.
    if (nInfo + (s + 2) * nFormat > values.size()) return false;
    col = colEnd + 1;
  }
  // Also reached when the line has fewer sample columns than the header has samples; the slots of
  // the absent ones stay NaN.
  return true;
}
