#pragma once
// Pulls a fixed choice of single-valued numeric INFO fields and per-sample
// FORMAT fields into one flat vector of doubles:
//   [INFO 0 .. I-1, sample 0's FORMAT 0 .. F-1, sample 1's ..., ...]
// A slot without a value, or whose text is not wholly a number, is NaN.
// Works on parsed records and on raw cached lines (the faster form).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class VCFHeader;
class VCFRecord;
struct VCFLine;

class VCFFieldExtractor {
 public:
  // The header must outlive the extractor. Throws std::runtime_error for a
  // field the header does not declare as one Integer or Float value, and
  // for a name listed twice.
  VCFFieldExtractor(const VCFHeader& header, const std::vector<std::string>& infoFields,
                    const std::vector<std::string>& formatFields);

  bool extract(const VCFRecord& record, std::vector<double>& values) const;
  // False when the line has more sample columns than the header has
  // samples; the values read up to then are in place.
  bool extract(const VCFLine& line, std::vector<double>& values) const;

  size_t size() const;

 private:
  const VCFHeader& header_;
  std::map<std::string, int32_t, std::less<>> infoIndex_;
  std::map<std::string, int32_t, std::less<>> formatIndex_;
};
