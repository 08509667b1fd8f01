#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One line of a .fai file: where a contig's bases lie in its FASTA file.
struct FaiEntry {
  int32_t index;       // 0-based position of the line in the .fai file
  uint32_t length;     // bases of the contig
  uint32_t lineBases;  // bases on each full line, always > 0 once loaded
  uint32_t lineBytes;  // bytes on each full line incl. terminator, >= lineBases
  uint64_t offset;     // file offset of the first base
};

// The contents of one .fai file. Filled once by load, then only read, so
// any number of threads may read it at the same time.
//
// File format, one line per contig: name, TAB, then length, offset, line
// bases and line bytes as unsigned decimals separated by white space.
struct FaiIndex {
  std::vector<std::string> names;           // contig names in file order
  std::map<std::string, FaiEntry> entries;  // by name

  // Reads `path`. Returns 0, or -1 with one message: the file cannot be
  // opened, a line is malformed (missing TAB or numbers, numbers that are
  // signed or out of range, zero line bases, fewer line bytes than line
  // bases, a contig reaching past the largest file offset), a name
  // repeats or the file names no contig. Line numbers in messages are
  // 1-based; each message names the file. The message goes to
  // `why` (without a newline) when given, else to stderr as a line.
  int load(const char* path, std::string* why = nullptr);

  // Writes every entry in name order. Returns 0, or -1 after a message when
  // the file cannot be created or written.
  int save(const char* path) const;
};
