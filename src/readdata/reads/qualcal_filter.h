#pragma once
// Recalibration on read. QualCalFilter is the --read_filter form of a table
// path with its options; the driver takes it out of the filter list,
// configures the table with it and deletes it. QualTransform is each read
// cache's recalibration step: it maps the cache's read groups to the run's
// tables once and rewrites every read's qualities in place as it enters the
// cache.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reads/qualcal_table.h"
#include "readdata/reads/read_filter.h"

class InputHeader;
struct ReadGroup;

// Options: table (required), prior, min_qual, indel (true/false), levels
// (non-negative integers joined by '/'), rounding_down (true/false).
class QualCalFilter : public ReadFilter {
 public:
  QualCalFilter();
  // Keeps every read: the filter only carries its table's options.
  Read* filter(Read* read) override { return read; }
  bool parseOptions(const char* options) override;
  // Copies the options that were given into `table`; call before load().
  void configureTable(QualCalTable& table) const;
  // What the options change of the table they configure, as a --shard part
  // records it beside the table's content: the settings that differ from
  // the table's own in effect, keys in a fixed order
  // ("indel=false,levels=10/20/30"); empty when the filter leaves the
  // table as -q loads it. Options that change nothing are left out: a
  // prior of 0 (each read group's own estimate, as without one),
  // rounding_down without two levels, levels in another order or repeated
  // (two or more stay two or more).
  std::string tableSettingsText() const;

  std::string table;
  double prior = 0.0;
  int32_t minQual = 0;
  std::vector<int32_t> levels;
  int32_t indelOff = 0;  // 1: base qualities only
  bool roundingDown = true;

 private:
  std::map<std::string, std::string> given_;  // the options given, less "table"
};

class QualTransform : public ReadFilter {
 public:
  // One unset entry per read group of `header` (borrowed, must outlive
  // the transform).
  explicit QualTransform(const InputHeader& header);

  // Maps every read group that has an ID and a PL to the table holding it
  // (tables borrowed; indelOff per table, bit 0: base qualities only).
  // Prints each read group held by two tables and then throws
  // std::invalid_argument "Conflicting QualCal tables"; warns about unknown
  // platforms and when no group is covered. With `report` false (the
  // walkers' copies of a mapping the main cache reported) nothing is
  // printed.
  void setTables(const std::vector<const QualCalTable*>& tables,
                 const std::vector<int32_t>& indelOff, bool report = true);
  // True when reads of `group` will have their BI/BD rewritten.
  bool needsIndelQuals(const ReadGroup* group) const;
  // Recalibrates the read in place; always returns it.
  Read* filter(Read* read) override;
  bool active() const { return covered_; }

 private:
  const InputHeader& header_;
  std::vector<const QualCalTable*> tables_;
  std::vector<int32_t> indelOff_;
  std::vector<QualCalEntry> entries_;  // by read-group index
  bool covered_ = false;
};
