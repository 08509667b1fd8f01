/*
 * Keeps a read when its mapping quality reaches one inclusive threshold, which parsing may
 * replace. The settings text and the comparison with another filter both reflect the current
 * threshold, so options should be parsed before either is used.
 */
#include "readdata/reads/map_qual_filter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/error_format.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/text_split.h"
#include "readdata/reads/read.h"

namespace {
TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter");
}

MapQualFilter::MapQualFilter() { name = "MapQualFilter"; }

Read* MapQualFilter::filter(Read* read) {
  return static_cast<int32_t>(read->mapq) >= min_map_qual ? read : nullptr;
}

bool MapQualFilter::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> values;
  parse_key_values(options, ",", "=", values);
  bool ok = true;
  for (const auto& [key, value] : values) {
    if (key == "min_map_qual") {
      // Whole numbers only: "min_map_qual=2O" would otherwise filter at 2;
      // a mapping quality is 0 to 255.
      if (!readNumber(key, value, 0, 255, &min_map_qual)) ok = false;
    } else {
      print_message("%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  return ok;
}

std::string MapQualFilter::settingsText() const { return name + ",min_map_qual=" + std::to_string(min_map_qual); }

// With 10 here and 20 in the other the answer is true; with 10 here and 5 there it is false, since
// a read of quality 7 passes only the other. A null other stands for no filtering.
bool MapQualFilter::keepsAllKeptBy(const ReadFilter* other) const {
  if (!other) return min_map_qual <= 0;
  const auto* o = dynamic_cast<const MapQualFilter*>(other);
  return o && o->min_map_qual >= min_map_qual;
}
