/*
 * Decides, while a merge reads a partial file line by line, whether that file is whole. The
 * constructor tests the block-gzip end block, line() must then see the lines in file order to keep
 * the state flags current, and finish() judges those flags after the last one.
 */
#include "readdata/reference/part_end.h"

#include <cstring>
#include <stdexcept>

#include "readdata/reference/part_stamp.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/io_handle.h"

bool isPartEndLine(const char* line, size_t length) {
  // sizeof also counts the terminating NUL, so two bytes come off.
  constexpr size_t n = sizeof kPartEndLine - 2;  // without the newline
  if (length == n + 1 && line[n] != '\n') return false;
  return (length == n || length == n + 1) && std::memcmp(line, kPartEndLine, n) == 0;
}

PartEndCheck::PartEndCheck(std::string name, std::string path, IOHandle* in)
    : name_(std::move(name)), path_(std::move(path)) {
  auto* bgzf = dynamic_cast<BGZFHandle*>(in);
  blockGzip_ = bgzf != nullptr;
  if (bgzf && !bgzf->checkEof()) refuse("is cut short: it lacks the block-gzip end-of-file block");
}

bool PartEndCheck::line(const char* data, size_t n) {
  if (n == 0) return false;
  if (ended_) refuse("holds lines after its end line; give each part as its run wrote it");
  lastWhole_ = data[n - 1] == '\n';
  ended_ = lastWhole_ && isPartEndLine(data, n);
  if (!ended_ && isPartStampLine(data, n)) {
    PartStamp stamp;
    try {
      parsePartStampLine(std::string(data, n), stamp);
    } catch (const std::invalid_argument&) {
      // The merge reports a stamp it cannot read where it reads the stamp.
    }
    // Sticky: a later stamp line without a version cannot cancel the debt.
    endOwed_ = endOwed_ || stamp.version >= 1;
  }
  return ended_;
}

void PartEndCheck::finish() const {
  if (!lastWhole_) refuse("is cut short: its last line has no end");
  // Without an end line, a block-gzip part passes if no stamp promised one; plain text does not.
  if (ended_ || (blockGzip_ && !endOwed_)) return;
  refuse("is cut short: it lacks its end line");
}

void PartEndCheck::refuse(const std::string& what) const {
  throw std::runtime_error(name_ + ": partial file " + path_ + " " + what);
}

bool readPartLine(IOHandle* in, std::string& line) {
  line.clear();
  char buf[65536];
  for (;;) {
    // A line longer than buf arrives in pieces, which are joined until a newline shows.
    const int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n < 0) return false;
    if (n == 0) break;
    line.append(buf, size_t(n));
    if (buf[n - 1] == '\n') return true;
  }
  return !line.empty();
}
