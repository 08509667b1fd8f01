/*
 * Drops reads whose part between the soft clips is too short. Options set the two public fields,
 * filter() applies them to each read, and the remaining methods compare or print the same two
 * fields.
 */
#include "readdata/reads/overclipping_filter.h"

#include <strings.h>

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
TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder("OverclippingFilter");
}

OverclippingFilter::OverclippingFilter() { name = "OverclippingFilter"; }

Read* OverclippingFilter::filter(Read* read) {
  int left = 0, right = 0;
  read->countClippedQuals(left, right, 0);
  int64_t aligned = int64_t{read->getLength()} - left - right;
  if (aligned >= min_align_len) return read;
  // With a minimum of 30, a 100-base read clipped by 40 and 35 has 25 aligned bases and is dropped
  // in both modes. Clipped by 75 and 0, it is dropped only when one clipped end suffices.
  bool drop = count_both_ends ? (left != 0 && right != 0) : (left != 0 || right != 0);
  return drop ? nullptr : read;
}

// Goes on after a bad pair so that one call reports every problem; a rejected value leaves its
// field unchanged.
bool OverclippingFilter::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> values;
  parse_key_values(options, ",", "=", values);
  bool ok = true;
  for (const auto& [key, value] : values) {
    if (key == "min_align_len") {
      int32_t length = 0;
      if (!readNumber(key, value, INT32_MIN, INT32_MAX, &length)) {
        ok = false;
      } else if (length < 0) {
        print_message("%s: min_align_len need be non-negative\n", name.c_str());
        ok = false;
      } else {
        min_align_len = length;
      }
    } else if (key == "count_both_ends") {
      if (strcasecmp(value.c_str(), "true") == 0) {
        count_both_ends = true;
      } else if (strcasecmp(value.c_str(), "false") == 0) {
        count_both_ends = false;
      } else {
        print_message("%s: Unknown count_both_ends val %s\n", name.c_str(), value.c_str());
        ok = false;
      }
    } else {
      print_message("%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  return ok;
}

bool OverclippingFilter::keepsAllKeptBy(const ReadFilter* other) const {
  // A read whose clips overlap counts a negative aligned length, so even
  // a length of 0 may drop one.
  if (!other) return false;
  // Another filter type casts to null and gives false. Lengths 30 here and 50 there pass; 50 here
  // and 30 there fail, since a read with 40 aligned bases shows the difference.
  const auto* o = dynamic_cast<const OverclippingFilter*>(other);
  return o && o->min_align_len >= min_align_len && (count_both_ends || !o->count_both_ends);
}

std::string OverclippingFilter::settingsText() const {
  return name + ",count_both_ends=" + (count_both_ends ? "true" : "false") +
         ",min_align_len=" + std::to_string(min_align_len);
}
