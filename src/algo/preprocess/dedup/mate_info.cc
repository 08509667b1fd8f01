/*
 * Answers what is recorded for a read's mate from tables keyed by position, name and pair side.
 * One source is filled from parsed score lines and looks at the read's own start; the other is
 * filled by loadScoreInfo, which must run before lookups can find anything, and looks at the
 * mate's start in a table per contig.
 */
#include "algo/preprocess/dedup/mate_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/error.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"

const MateInfo* MateInfoByVcf::lookup(const Read& read) const {
  return table_.find(static_cast<uint32_t>(read.pos), read.name, (read.flag & 0x40) != 0);
}

void MateInfoByVcf::addScoreInfo(const std::vector<const VCFLine*>& lines,
                                 const std::string& path) {
  parseScoreInfo(lines, path, table_);
}

MateInfoByMap::MateInfoByMap(const InputHeader& header, std::vector<std::string> paths)
    : header_(header), paths_(std::move(paths)) {}

const MateInfo* MateInfoByMap::lookup(const Read& read) const {
  auto it = tables_.find(header_.getContigIndex(read.getMateContigName()));
  if (it == tables_.end()) return nullptr;
  // A record describes the mate itself at its own start; it is filed under
  // the side of the read that will look it up, the opposite of its own.
  return it->second->find(static_cast<uint32_t>(read.matePos), read.name,
                          (read.flag & 0x40) != 0);
}

namespace {
constexpr int32_t kMaxNameLength = 254;
}  // namespace

void MateInfoByMap::loadScoreInfo() {
  static profile_counter* const counter = profile_get("loadScoreInfo");
  profile_timer timer(counter);
  for (const std::string& path : paths_) {
    checkInputFile("Dedup", "Dedup: score info file", path, InputRead::streams);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
      throw ComponentError(ErrorKind::input, "Dedup",
                           "Dedup: Cannot open score info file " + path + ", " + errno_text(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    // Reset for each file. Leading records of contig -1 equal this value, so no table is chosen
    // and they are skipped below.
    int32_t previous = -1;
    MateTable* table = nullptr;
    for (;;) {
      int32_t fields[8];
      if (std::fread(fields, sizeof fields, 1, f) != 1) break;
      const int32_t length = fields[7];
      // Checked before the name is read, since the buffer holds 254 bytes and the terminator.
      if (length < 0 || length > kMaxNameLength)
        throw std::invalid_argument("Dedup: corrupted score info file " + path +
                                    ": name length " + std::to_string(length));
      char name[kMaxNameLength + 1];
      // An empty name skips the read, because fread of zero bytes returns 0 and would pass for a
      // truncated record.
      if (length && std::fread(name, length, 1, f) != 1) break;
      name[length] = '\0';
      const int32_t contig = fields[0];
      if (contig != previous) {
        previous = contig;
        // A contig met again, in this file or a later one, continues its existing table.
        std::unique_ptr<MateTable>& slot = tables_[contig];
        if (!slot) slot = std::make_unique<MateTable>();
        table = slot.get();
      }
      if (!table) continue;
      MateInfo info{fields[2], fields[3], fields[4], fields[5], fields[6]};
      // The side is inverted: a record with 0x40 set is filed under false, which is what its mate,
      // having 0x40 clear, passes in lookup.
      table->insert(static_cast<uint32_t>(fields[1]), name, (info.flag & 0x40) == 0, info);
    }
  }
  size_t count = 0;
  for (const auto& [contig, table] : tables_) count += table->size();
  if (paths_.size() == 1)
    print_message("%s count %d\n", paths_[0].c_str(), static_cast<int>(count));
  else
    print_message("%lu files, count %d\n", static_cast<unsigned long>(paths_.size()),
                 static_cast<int>(count));
}
