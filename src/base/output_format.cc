/*
 * Maps the option or the path's ending to a format; a non-empty option settles it, even when
 * unrecognised.
 */
#include "base/output_format.h"

#include <cctype>

namespace {

bool endsWith(const std::string& s, const char* suffix) {
  const std::string t = suffix;
  // The size test comes first, as the subtraction would wrap for a shorter s.
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

OutputFormat decideOutputFormat(const std::string& path, const std::string& option) {
  if (!option.empty()) {
    std::string f = option;
    for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (f == "bam") return OutputFormat::Bam;
    if (f == "cram") return OutputFormat::Cram;
    return OutputFormat::Unknown;
  }
  // Unlike the option, endings are matched with their case: "out.BAM" gives Unknown.
  if (endsWith(path, ".cram")) return OutputFormat::Cram;
  if (endsWith(path, ".bam")) return OutputFormat::Bam;
  if (endsWith(path, ".gz")) return OutputFormat::VcfGz;
  if (endsWith(path, ".vcf")) return OutputFormat::Vcf;
  return OutputFormat::Unknown;
}
