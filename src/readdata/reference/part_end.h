#pragma once
// The line a text part of a --shard run ends with, after its last record,
// and the check a merge makes of it. A part cut short at a line's end (a
// copy that stopped early, a full disk on the way) reads like a whole part
// with fewer records; the end line tells the two apart. The writer adds it
// only once every record is out, so a part that has it is whole.
//
// A part without it is taken as whole only where its bytes still prove it
// and no writer promised one: a block-gzip part with its end-of-file block
// whose stamp (part_stamp.h) has no version that writes end lines, as
// parts of earlier versions, written before the end line, have. A part
// whose stamp says its writer ends parts with the line is refused without
// it, block-gzip or not (a part cut at a line's end and compressed again
// has an end-of-file block of its own). A text part without it is
// refused, whatever version wrote it: its end cannot be told from a cut
// one.

#include <cstddef>
#include <string>

class IOHandle;

inline constexpr char kPartEndLine[] = "##korvantaPartEnd\n";

// True when the bytes are the end line, with or without its newline.
bool isPartEndLine(const char* line, size_t length);
inline bool isPartEndLine(const std::string& line) { return isPartEndLine(line.data(), line.size()); }

// Follows a part as a merge reads it from its start to its end and refuses
// it unless it is whole. Messages start "<name>: partial file <path> ".
class PartEndCheck {
 public:
  // `in` is the part, open at its start (openIOHandleByContent). A
  // block-gzip part without its end-of-file block is refused here:
  // std::runtime_error "... is cut short: it lacks the block-gzip
  // end-of-file block".
  PartEndCheck(std::string name, std::string path, IOHandle* in);

  // Each line as read, newline kept (the last may lack it); the part's
  // stamp line among them says whether the end line is owed. True for the
  // end line, which the reader passes over. Throws std::runtime_error
  // "... holds lines after its end line" (parts joined by hand) for any
  // line that follows it.
  bool line(const char* data, size_t n);
  bool line(const std::string& text) { return line(text.data(), text.size()); }

  // After the last line. Throws std::runtime_error "... is cut short: its
  // last line has no end" or "... is cut short: it lacks its end line" (a
  // text part, or one whose stamp promised the line).
  void finish() const;

 private:
  [[noreturn]] void refuse(const std::string& what) const;

  std::string name_, path_;
  bool blockGzip_ = false;
  bool endOwed_ = false;  // the stamp's version writes the end line
  bool ended_ = false;
  bool lastWhole_ = true;  // the last line read ends in a newline
};

// Reads one line of `in` into `line`, newline kept; a last line without
// one is given as read (PartEndCheck refuses it). False at the end; a read
// error is left in `in`.
bool readPartLine(IOHandle* in, std::string& line);
