#pragma once
// Finding a read's distant mate in the score information: MateInfoByVcf
// holds the lines of the current window (rebuilt per window from the score
// files' readers, score_file.h), MateInfoByMap whole binary score record
// files.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/dedup/score_info.h"

class InputHeader;
class Read;
struct VCFLine;

class MateInfoBase {
 public:
  virtual ~MateInfoBase() = default;
  // What is recorded for the mate of `read`, or null. Valid until the
  // table is rebuilt or destroyed.
  virtual const MateInfo* lookup(const Read& read) const = 0;
};

class MateInfoByVcf : public MateInfoBase {
 public:
  // The key is the read's start, name and own first-of-pair bit: the line
  // its mate wrote sits at the read's start and carries the mate's bit.
  const MateInfo* lookup(const Read& read) const override;
  void clear() { table_.clear(); }
  // Adds the score lines fetched from the file `path` (see parseScoreInfo).
  void addScoreInfo(const std::vector<const VCFLine*>& lines, const std::string& path);
  size_t size() const { return table_.size(); }

 private:
  MateTable table_;
};

// Binary score record files: records of little-endian int32 fields
// {contig index, position (the read's own start), end, fivePrime, flag,
// score, ordinal, name length L} followed by L name bytes; no header, no
// terminator. A truncated last record is dropped.
class MateInfoByMap : public MateInfoBase {
 public:
  // `header` (borrowed) numbers the contigs of the files and of lookups.
  MateInfoByMap(const InputHeader& header, std::vector<std::string> paths);
  // Looks in the table of the read's mate contig (-1 without one) at the
  // read's mate start, keyed by the read's name and the mate's side.
  const MateInfo* lookup(const Read& read) const override;
  // Loads every file in order (the first record of a key stays); records
  // of contig -1 before any other contig are dropped. Prints the entry
  // count on stderr. Throws a ComponentError of the input kind "Dedup:
  // Cannot open score info file <path>, <error>", and std::invalid_argument
  // "Dedup: corrupted score info file <path>: name length <L>" for a length
  // below 0 or above 254.
  void loadScoreInfo();

 private:
  const InputHeader& header_;
  std::vector<std::string> paths_;
  std::map<int32_t, std::unique_ptr<MateTable>> tables_;
};
