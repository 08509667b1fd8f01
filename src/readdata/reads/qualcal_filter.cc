/*
 * Carries recalibration options from text to a table, and applies loaded tables to reads. On the
 * option side, parseOptions() fills the fields and remembers which keys were given, and
 * configureTable() and tableSettingsText() rely on that record. On the read side, setTables()
 * resolves each read group to a table, a group within it and a platform, so that filter() needs
 * just an index lookup per read. Until setTables() has run, the entries are unset and reads pass
 * unchanged.
 */
#include "readdata/reads/qualcal_filter.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/error_format.h"
#include "base/message.h"
#include "base/parse.h"
#include "base/text_split.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"

namespace {
TemplateReadFilterBuilder<QualCalFilter> qualCalFilterBuilder("QualCalFilter");
}

QualCalFilter::QualCalFilter() { name = "QualCalFilter"; }

bool QualCalFilter::parseOptions(const char* options) {
  given_.clear();
  parse_key_values(options ? options : "", ",", "=", given_);
  auto path = given_.find("table");
  if (path == given_.end()) {
    print_message("%s: missing param table\n", name.c_str());
    return false;
  }
  table = path->second;
  // The loop below would report "table" as an unknown param if it stayed in the map.
  given_.erase(path);
  bool ok = true;
  // Numbers must be whole: "min_qual=2O" would otherwise mean 2.
  auto invalid = [&](const std::string& key, const std::string& value) {
    fputs(KORV_ERROR_MESSAGE("%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str())
              .c_str(),
          message_stream());
    ok = false;
  };
  for (const auto& [key, value] : given_) {
    // Both are base qualities, which a table holds up to kMaxQuality.
    if (key == "prior") {
      if (!readNumber(key, value, 0.0, double(qualcal::kMaxQuality), &prior)) ok = false;
    } else if (key == "min_qual") {
      if (!readNumber(key, value, 0, qualcal::kMaxQuality, &minQual)) ok = false;
    } else if (key == "indel") {
      if (strcasecmp(value.c_str(), "false") == 0) indelOff = 1;
      else if (strcasecmp(value.c_str(), "true") == 0) indelOff = 0;
      else {
        print_message("%s: Unknown indel val %s\n", name.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "levels") {
      std::vector<std::string> pieces;
      split(value.c_str(), "/", pieces);
      for (const std::string& piece : pieces) {
        int32_t level = 0;
        // The lower bound admits negative numbers so that they reach the check below, which has
        // its own message. In "10/-5/x", 10 is stored, -5 is reported as negative and x as
        // invalid.
        if (parse_whole_int(piece.c_str(), &level, INT32_MIN, qualcal::kMaxQuality) != 0) {
          invalid(key, value);
          continue;
        }
        if (level < 0) {
          print_message("%s: Negative level %s\n", name.c_str(), piece.c_str());
          ok = false;
          continue;
        }
        levels.push_back(level);
      }
    } else if (key == "rounding_down") {
      if (strcasecmp(value.c_str(), "true") == 0) roundingDown = true;
      else if (strcasecmp(value.c_str(), "false") == 0) roundingDown = false;
      else {
        print_message("%s: Unknown rounding val %s\n", name.c_str(), value.c_str());
        ok = false;
      }
    } else {
      print_message("%s: Unknown param %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  return ok;
}

// Overwrites just what the user asked for. The fields here have defaults of their own (minQual is
// 0, the table's is 6), so copying them unconditionally would change a table whose options were
// left out.
void QualCalFilter::configureTable(QualCalTable& t) const {
  if (!levels.empty()) t.setStaticQuantization(levels);
  if (given_.count("rounding_down")) t.roundDown = roundingDown;
  if (given_.count("prior")) t.args.prior = prior;
  if (given_.count("min_qual")) t.args.minQuality = minQual;
}

std::string QualCalFilter::tableSettingsText() const {
  // Default arguments, used as the reference for what counts as a change.
  const qualcal::QualCalArgs table;
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : ",") + item; };
  if (indelOff) add("indel=false");
  if (!levels.empty()) {
    // The quantization sorts its levels. One level maps every quality above
    // 5 to it; two or more, repeats included, round between them.
    std::vector<int32_t> kept = levels;
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // Restores a second entry when repeats collapse to one, because a single level acts
    // differently from two. So 20/10/20 is written as 10/20, and 20/20 stays 20/20.
    if (kept.size() == 1 && levels.size() > 1) kept.push_back(kept[0]);
    std::string list;
    for (int32_t level : kept) list += (list.empty() ? "" : "/") + std::to_string(level);
    add("levels=" + list);
    // The table rounds to the nearer level unless told otherwise.
    if (kept.size() > 1 && given_.count("rounding_down") && roundingDown) add("rounding_down=true");
  }
  if (given_.count("min_qual") && minQual != table.minQuality) add("min_qual=" + std::to_string(minQual));
  // A prior of 0 or less leaves each read group its own estimate.
  if (given_.count("prior") && prior > 0) {
    char number[64];
    // to_chars writes the shortest text that reads back as the same double, whatever the locale,
    // so equal priors give equal text.
    add("prior=" + std::string(number, std::to_chars(number, number + sizeof number, prior).ptr));
  }
  return text;
}

QualTransform::QualTransform(const InputHeader& header) : header_(header) {
  name = "QualTransform";
  entries_.assign(header.readGroups.size(), QualCalEntry());
}

void QualTransform::setTables(const std::vector<const QualCalTable*>& tables,
                              const std::vector<int32_t>& indelOff, bool report) {
  tables_ = tables;
  indelOff_ = indelOff;
  // Tables without a flag of their own get 0, which leaves their insertion and deletion qualities
  // recalibrated.
  indelOff_.resize(tables_.size(), 0);
  entries_.assign(header_.readGroups.size(), QualCalEntry());
  int conflicts = 0;
  covered_ = false;
  for (const ReadGroup& group : header_.readGroups) {
    QualCalEntry& entry = entries_[group.index];
    if (!group.id || !group.platform || tables_.empty()) continue;
    for (size_t t = 0; t < tables_.size(); ++t) {
      // The search does not stop at the first table that holds the group, since a second one is a
      // conflict. The throw waits until after the loop over groups, so every conflict can be
      // printed first.
      if (tables_[t]->readGroupIndex(group.id) < 0) continue;
      if (entry.table >= 0) {
        if (report) print_message("Error: read group %s is in more than one QualCal tables\n", group.id);
        ++conflicts;
      }
      entry.table = static_cast<int32_t>(t);
    }
    if (entry.table < 0) continue;
    const QualCalTable& table = *tables_[entry.table];
    entry.readGroup = table.readGroupIndex(group.id);
    entry.platform = QualCalTable::platformIndex(group.platform);
    if (entry.platform < 0) {
      if (report) print_message(
              "Warning: read group %s has an unknown platform %s, quality correction will not "
              "be applied\n",
              group.id, group.platform);
      // Back to the unset entry: filter() then returns this group's reads untouched, and the group
      // does not count as covered.
      entry = QualCalEntry();
      continue;
    }
    covered_ = true;
  }
  if (conflicts) throw std::invalid_argument("Conflicting QualCal tables");
  if (!covered_ && report)
    print_message("Warning: none of the QualCal tables is applicable to the input BAM files\n");
}

// Uses the same group checks as filter(), so a null group, an index outside the entries or a group
// without a table gives false.
bool QualTransform::needsIndelQuals(const ReadGroup* group) const {
  if (!group || group->index < 0 || static_cast<size_t>(group->index) >= entries_.size())
    return false;
  const QualCalEntry& e = entries_[group->index];
  return e.table >= 0 && !(indelOff_[e.table] & 1);
}

Read* QualTransform::filter(Read* read) {
  const ReadGroup* group = read->readGroup;
  if (!group || group->index < 0 || static_cast<size_t>(group->index) >= entries_.size())
    return read;
  const QualCalEntry& e = entries_[group->index];
  if (e.table < 0 || !tables_[e.table]) return read;
  const QualCalTable& table = *tables_[e.table];
  if (indelOff_[e.table] & 1) {
    table.recalibrateRead(*read, read->getQuals(), nullptr, nullptr, e);
  } else {
    // The BI/BD qualities are fetched after this call has run. In the branch above, null pointers
    // take their place and only base qualities are handed over.
    read->addIndelQualTags();
    table.recalibrateRead(*read, read->getQuals(), read->getInsQuals(), read->getDelQuals(), e);
  }
  return read;
}
