#pragma once
// Reads alignment records from SAM text (a file, or standard input for
// "-") as BAM-layout records numbered by the text's own header. A header
// met in the middle of the stream (concatenated SAM outputs) is taken over
// when its contigs are the same; other contigs throw. One thread reads from
// a handle at a time. Lines may end in "\r\n"; they are read as if they
// ended in "\n".

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "readdata/align/bam_record.h"
#include "readdata/bam/read_name_hash.h"

class SAMHandle {
 public:
  // A parsed header: the BamHeader (owning its names and text) and its
  // contigs by name as (length, index), indexes in order of first mention.
  struct Header {
    BamHeader header{};
    std::unordered_map<std::string, std::pair<uint32_t, int32_t>, ReadNameHash> contigs{11};
    ~Header() { bam_header_free(&header); }
  };

  explicit SAMHandle(const std::string& path);
  ~SAMHandle();
  SAMHandle(const SAMHandle&) = delete;
  SAMHandle& operator=(const SAMHandle&) = delete;

  // Only "r" is allowed. Throws a ComponentError of kind input (base/error.h)
  // "cannot open file <path>, <reason>".
  void open(const char* mode);
  // Reads the header lines if no header is current; 0. Malformed "@SQ"
  // lines throw std::runtime_error.
  int readHeader();
  // Parses the next record line into *rec (a zeroed record is allocated,
  // to be freed with bam_record_destroy, when *rec is null). 1 read, -1 end
  // of input, -2 a malformed line (reported on stderr; the next call goes
  // on with the next line). Reads the header first when none is current;
  // takes over headers met in the middle of the stream, so record contig
  // numbers follow header().
  int readRecord(BamRecord** rec);
  // The next line that is not part of a header, with its newline,
  // NUL-terminated in the handle's buffer (valid until the next read);
  // *length gets its length. Null at end of input, and once when a header
  // with other text but the same contigs has just been taken over.
  char* readLine(int32_t* length);
  // Releases the header and closes the file.
  void close();

  // The header in force; null before readHeader().
  const BamHeader* header() const { return current ? &current->header : nullptr; }

  // Parses one line (with its newline; `line` is modified) into rec.
  // 1, or -2 after printing the error. Warnings are printed and parsing
  // goes on.
  static int parseRecord(const Header* h, char* line, int32_t length, BamRecord* rec);

 private:
  bool nextLine();  // fills the buffer; false (pending < 0) at end of input
  void release(Header* h);

  FILE* file = nullptr;
  char* buffer = nullptr;
  size_t capacity = 0;
  int32_t pending = 0;
  std::string path;
  std::mutex mutex;
  Header* current = nullptr;
  std::map<BamHeader*, std::pair<Header*, int32_t>> headerCache;
};
