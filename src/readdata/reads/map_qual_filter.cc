#include "readdata/reads/map_qual_filter.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/message.h"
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
      min_map_qual = static_cast<int32_t>(strtol(value.c_str(), nullptr, 10));
    } else {
      print_message("%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  return ok;
}
