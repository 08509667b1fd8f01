#include "readdata/reference/fai_index.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/input_file.h"
#include "base/message.h"

namespace {

// One unsigned decimal, as "%u"/"%lu" would read it (leading white space,
// optional '+'), but a '-' sign or a value above `max` is refused rather
// than wrapped.
bool readUnsigned(const char*& p, uint64_t max, uint64_t* value) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    unsigned d = static_cast<unsigned>(*p - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

bool parseNumbers(const char* p, FaiEntry* e) {
  constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max();
  // File offsets must stay representable as off_t.
  constexpr uint64_t maxOffset = std::numeric_limits<int64_t>::max();
  uint64_t length, offset, lineBases, lineBytes;
  if (!readUnsigned(p, u32, &length) || !readUnsigned(p, maxOffset, &offset) ||
      !readUnsigned(p, u32, &lineBases) || !readUnsigned(p, u32, &lineBytes))
    return false;
  // Geometry that would divide by zero or place bases inside terminators.
  if (lineBases == 0 || lineBytes < lineBases) return false;
  // The end of the last base must still be a valid file offset.
  uint64_t span = (length / lineBases) * lineBytes + length % lineBases;
  if (span > maxOffset - offset) return false;
  e->length = static_cast<uint32_t>(length);
  e->offset = offset;
  e->lineBases = static_cast<uint32_t>(lineBases);
  e->lineBytes = static_cast<uint32_t>(lineBytes);
  return true;
}

}  // namespace

int FaiIndex::load(const char* path, std::string* why) {
  char message[4200];
  auto report = [&](const char* format, auto... args) {
    std::snprintf(message, sizeof message, format, args...);
    if (why) *why = message;
    else print_message("%s\n", message);
  };
  // Every reader of the FASTA loads it again.
  const std::string fault = inputFileFault("FASTA index", path, InputRead::seeks);
  if (!fault.empty()) {
    report("%s", fault.c_str());
    return -1;
  }
  FILE* fp = std::fopen(path, "r");
  if (!fp) {
    report("Failed to open FASTA index file %s: %s", path, std::strerror(errno));
    return -1;
  }
  char line[4096];
  int lineNo = 0;
  int rc = 0;
  while (std::fgets(line, sizeof line, fp)) {
    ++lineNo;
    char* tab = std::strchr(line, '\t');
    FaiEntry e{};
    if (!tab || !parseNumbers(tab + 1, &e)) {
      report("Malformed FASTA index entry at line %d in %s", lineNo, path);
      rc = -1;
      break;
    }
    // The name ends at its first blank or control character, so a trailing
    // description or carriage return is not part of it.
    char* end = line;
    while (std::isgraph(static_cast<unsigned char>(*end))) ++end;
    std::string name(line, end);
    if (entries.count(name)) {
      report("Duplicate FASTA index entry at line %d in %s", lineNo, path);
      rc = -1;
      break;
    }
    e.index = static_cast<int32_t>(names.size());
    entries.emplace(name, e);
    names.push_back(std::move(name));
  }
  if (rc == 0 && std::ferror(fp)) {
    report("Failed to read FASTA index file %s: %s", path, std::strerror(errno));
    rc = -1;
  }
  // A reference has at least one contig; an index naming none is damaged.
  if (rc == 0 && names.empty()) {
    report("FASTA index file %s has no entries", path);
    rc = -1;
  }
  std::fclose(fp);
  return rc;
}

int FaiIndex::save(const char* path) const {
  FILE* fp = std::fopen(path, "w");
  if (!fp) {
    print_message("Failed to create FASTA index file %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  for (const auto& [name, e] : entries)
    std::fprintf(fp, "%s\t%u\t%lu\t%u\t%u\n", name.c_str(), e.length,
                 static_cast<unsigned long>(e.offset), e.lineBases, e.lineBytes);
  bool failed = std::ferror(fp) != 0;
  int err = errno;
  if (std::fclose(fp) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  if (failed) {
    print_message("Failed to write FASTA index file %s: %s\n", path, std::strerror(err));
    return -1;
  }
  return 0;
}
