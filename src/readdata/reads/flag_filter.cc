/*
 * Turns option text into flag masks and drops reads whose flag word meets one of them. Parsing
 * only sets mask bits and clears none, so repeated calls add up; the filter itself consults
 * dropMask alone.
 */
#include "readdata/reads/flag_filter.h"

#include <strings.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/message.h"
#include "base/text_split.h"
#include "readdata/bam/bam_format.h"
#include "readdata/reads/read.h"

FlagFilter::FlagFilter() { name = "FlagFilter"; }

Read* FlagFilter::filter(Read* read) { return read->flagWord() & dropMask ? nullptr : read; }

bool FlagFilter::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> values;
  parse_key_values(options, ",", "=", values);
  // Stays false after one bad pair though the loop goes on: "duplicate=enable,x=1" still sets
  // dropMask.
  bool ok = true;
  for (const auto& [key, value] : values) {
    if (key == "duplicate") {
      if (strcasecmp(value.c_str(), "enable") == 0) {
        dropMask |= kBamFlagDuplicate;
      } else if (strcasecmp(value.c_str(), "disable") == 0) {
        keepMask |= kBamFlagDuplicate;
      } else {
        print_message("%s: Unknown %s val %s\n", name.c_str(), key.c_str(), value.c_str());
        ok = false;
      }
    } else {
      print_message("%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  return ok;
}
