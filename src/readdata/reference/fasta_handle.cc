#include "readdata/reference/fasta_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fresh_name.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/shell_quote.h"
#include "base/stale_index.h"

namespace {

// The most one positioned read of a fetch asks for: a whole reference
// read for a part stamp goes through here, so fewer, larger reads.
constexpr size_t kChunk = 65536;

// Every opening failure: the reason as the message, and the fixed category
// text as what().
[[noreturn]] void invalidInput(const std::string& why) {
  throw ComponentError(ErrorKind::input, "FASTA", why, "Invalid input file");
}

bool endsWithNewline(const char* s) {
  size_t n = std::strlen(s);
  return n > 0 && s[n - 1] == '\n';
}

// Checks what precedes the first '>' line: only blank lines and ';' comments
// may. Lines are read in 1023-byte pieces; a comment may span at most eleven
// pieces. Returns false with the reason in `why`; *sawHeader tells whether
// a '>' line was found.
bool checkHeader(FILE* fp, const char* path, std::string* why, bool* sawHeader) {
  char buf[1024];
  int lineNo = 0;
  *sawHeader = false;
  while (std::fgets(buf, sizeof buf, fp)) {
    ++lineNo;
    if (buf[0] == '>') {
      *sawHeader = true;
      return true;
    }
    if (lineNo == 1 && static_cast<unsigned char>(buf[0]) == 0x1f && static_cast<unsigned char>(buf[1]) == 0x8b) {
      // gzip's magic (bgzip's too): the reference is read by offset from
      // its .fai, so only an uncompressed file will do. It goes under a
      // name free when printed, so that the fix writes over no file and
      // through no link that lies there.
      std::string plain = path;
      if (plain.size() > 3 && plain.compare(plain.size() - 3, 3, ".gz") == 0) plain.resize(plain.size() - 3);
      else plain += ".fa";
      plain = fresh_file_name(plain);
      const std::string to = shell_quote(plain);
      const std::string command = undone_on_failure(
          "gzip -dc " + shell_quote(path) + " > " + to + " && samtools faidx " + to, {plain, plain + ".fai"});
      *why = format_text("FASTA file %s is gzip-compressed; the reference must be an uncompressed FASTA "
                         "(%smake it with: %s)",
                         path, fix_obstacles(command, plain).c_str(), command.c_str());
      return false;
    }
    if (std::strcmp(buf, "\n") == 0 || std::strcmp(buf, "\r\n") == 0) continue;
    if (buf[0] == ';') {
      bool ended = endsWithNewline(buf);
      for (int k = 0; k < 10 && !ended && std::fgets(buf, sizeof buf, fp); ++k)
        ended = endsWithNewline(buf);
      if (!ended) {
        if (std::ferror(fp)) break;
        *why = format_text("Comment too long at line %d in %s", lineNo, path);
        return false;
      }
      continue;
    }
    *why = format_text("Invalid FASTA header at line %d in %s", lineNo, path);
    return false;
  }
  if (std::ferror(fp)) {
    *why = format_text("Error reading FASTA file %s: %s", path, std::strerror(errno));
    return false;
  }
  return true;
}

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The command that remakes the index of `fasta`: samtools writes
// <fasta>.fai, whichever index name was read.
IndexCommand remakeFai(const std::string& fasta) {
  return index_command(fasta + ".fai", "samtools faidx " + shell_quote(fasta));
}

// Chooses the index file; returns false with the reason in `why` when none
// fits.
bool findIndex(const std::string& path, std::string* fai, std::string* why) {
  *fai = path + ".fai";
  if (exists(*fai)) return true;
  // The extension of the file's own name: a dot in a directory is none.
  size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && dot != std::string::npos && dot < slash) dot = std::string::npos;
  if (dot != std::string::npos && path.compare(dot, std::string::npos, ".fai") == 0) {
    *why = format_text("FASTA input %s is an index file", path.c_str());
    return false;
  }
  std::string looked = path + ".fai";
  if (dot != std::string::npos) {
    *fai = path.substr(0, dot) + ".fai";
    if (exists(*fai)) return true;
    looked += " or " + *fai;
  }
  const IndexCommand make = index_command(path + ".fai", "samtools faidx " + shell_quote(path));
  *why = format_text("Failed to find FASTA index file for %s\n(looked for %s; %smake it with: %s)", path.c_str(),
                     looked.c_str(), make.note.c_str(), make.command.c_str());
  return false;
}

// Opens a regular file for reading. A FIFO, socket or terminal is refused
// before it could block the open or be read once and lost to later
// positioned reads. Returns null with the reason in `why`.
FILE* openRegular(const char* path, std::string* why) {
  *why = inputFileFault("FASTA file", path, InputRead::seeks);
  if (!why->empty()) return nullptr;
  // Non-blocking: the path may have become a FIFO since it was looked at.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = format_text("Failed to open FASTA file %s: %s", path, std::strerror(errno));
    return nullptr;
  }
  struct stat st;
  const char* problem = nullptr;
  if (::fstat(fd, &st) != 0)
    problem = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    problem = "not a regular file";
  if (problem) {
    ::close(fd);
    *why = format_text("Failed to open FASTA file %s: %s", path, problem);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* fp = ::fdopen(fd, "r");
  if (!fp) {
    *why = format_text("Failed to open FASTA file %s: %s", path, std::strerror(errno));
    ::close(fd);
  }
  return fp;
}

// Checks that each .fai entry's bases follow that contig's own header line:
// an index damaged or made for another FASTA would otherwise read some
// other contig's bases under the name (or a name the FASTA lacks). The
// header is looked for in the 256 bytes before the entry's offset; a longer
// header line (a long description) is checked for its end only; a contig
// past the file's end is left to the fetch. Returns false with the reason
// in `why`.
bool indexFitsFasta(FILE* fp, const char* fasta, const std::string& fai, const FaiIndex& index, std::string* why) {
  const int fd = ::fileno(fp);
  char window[256];
  for (const std::string& name : index.names) {
    const FaiEntry& e = index.entries.at(name);
    const uint64_t from = e.offset > sizeof window ? e.offset - sizeof window : 0;
    const ssize_t got = e.offset > 0 ? ::pread(fd, window, size_t(e.offset - from), off_t(from)) : 0;
    if (got < 0) {
      *why = format_text("Error reading FASTA file %s: %s", fasta, std::strerror(errno));
      return false;
    }
    // A contig that starts past the file's end is left to the fetch, which
    // names a FASTA cut short when it reaches the cut.
    if (uint64_t(got) < e.offset - from) continue;
    size_t end = size_t(got);
    bool fits = end > 0 && window[end - 1] == '\n';
    if (fits) {
      --end;
      if (end > 0 && window[end - 1] == '\r') --end;
      size_t start = end;
      while (start > 0 && window[start - 1] != '\n') --start;
      // A header line that reaches past the window is taken on its end.
      if (start > 0 || from == 0) {
        const std::string_view line(window + start, end - start);
        fits = line.size() > name.size() && line[0] == '>' && line.compare(1, name.size(), name) == 0 &&
               (line.size() == name.size() + 1 || line[name.size() + 1] == ' ' || line[name.size() + 1] == '\t');
      }
    }
    if (!fits) {
      const IndexCommand remake = remakeFai(fasta);
      *why = format_text("FASTA index %s does not fit %s: its contig %s (line %d) does not start after a \">%s\" "
                         "line of the FASTA (%sremake the index with: %s)",
                         fai.c_str(), fasta, name.c_str(), e.index + 1, name.c_str(), remake.note.c_str(),
                         remake.command.c_str());
      return false;
    }
    // The first full line ends where the line width says, with "\n" or
    // "\r\n": a width that does not fit would read line ends as bases.
    if (e.length > e.lineBases) {
      const uint32_t width = e.lineBytes - e.lineBases;
      char end[3] = {0, 0, 0};
      const ssize_t n = width <= 2 ? ::pread(fd, end, width, off_t(e.offset + e.lineBases)) : 0;
      if (n < 0) {
        *why = format_text("Error reading FASTA file %s: %s", fasta, std::strerror(errno));
        return false;
      }
      const bool cut = width <= 2 && uint32_t(n) < width;  // left to the fetch
      if (!cut && !((width == 1 && end[0] == '\n') || (width == 2 && end[0] == '\r' && end[1] == '\n'))) {
        const IndexCommand remake = remakeFai(fasta);
        *why = format_text("FASTA index %s does not fit %s: its contig %s (line %d) does not have lines of %u bases "
                           "in %u bytes in the FASTA (%sremake the index with: %s)",
                           fai.c_str(), fasta, name.c_str(), e.index + 1, e.lineBases, e.lineBytes,
                           remake.note.c_str(), remake.command.c_str());
        return false;
      }
    }
  }
  return true;
}

// Why the .fai does not fit the FASTA open at `fd`: its last contig's
// lines do not end at the file's end (contigs or bases appended, the file
// cut, or another FASTA's index, whatever the dates); empty when they do.
// The last line may lack its line end, and a few empty lines may follow it.
std::string faiMisfit(const FaiIndex& index, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::string("its FASTA cannot be looked at: ") + std::strerror(errno);
  const uint64_t size = uint64_t(st.st_size);
  const FaiEntry* last = nullptr;
  for (const auto& [name, e] : index.entries)
    if (!last || e.offset > last->offset) last = &e;
  if (!last) return size == 0 ? "" : "it lists no contig";
  const uint64_t tail = last->length % last->lineBases;
  const uint64_t lineEnd = last->lineBytes - last->lineBases;
  const uint64_t end = last->offset + uint64_t{last->length / last->lineBases} * last->lineBytes +
                       (tail ? tail + lineEnd : 0);
  if (size == end || (last->length > 0 && size + lineEnd == end)) return "";
  char rest[64];
  if (size > end && size - end <= sizeof rest && ::pread(fd, rest, size - end, off_t(end)) == ssize_t(size - end) &&
      std::all_of(rest, rest + (size - end), [](char c) { return c == '\n' || c == '\r'; }))
    return "";
  return "its last contig ends at byte " + std::to_string(end) + ", the file has " + std::to_string(size);
}

// File offset of base x of a contig, in 64 bits so that contigs past 4 GiB
// of file stay addressable.
uint64_t basePosition(const FaiEntry& e, uint32_t x) {
  return e.offset + uint64_t{x / e.lineBases} * e.lineBytes + x % e.lineBases;
}

// Upper-cases one byte: a-z only.
inline char upperByte(char b) {
  const unsigned char c = static_cast<unsigned char>(b);
  return static_cast<char>(static_cast<unsigned char>(c - 'a') < 26 ? c - 32 : c);
}

// Upper-cases a-z only: '*', '-', '.', bytes of 0x80 and above and other
// symbols pass unchanged. Eight bytes at a time: every --shard run reads
// the whole reference once for its part stamp, so this loop sets the cost
// of a shard job's start on a large genome.
void copyUpper(char* dst, const char* src, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    // Per byte, without carries between bytes: the low seven bits plus
    // 0x80 - 'a' reach 0x80 from 'a' on, plus 0x80 - ('z' + 1) from '{' on;
    // a byte with its own high bit set is no letter.
    const uint64_t low = w & ~kHigh;
    const uint64_t fromA = low + (0x80 - 'a') * kOnes;
    const uint64_t pastZ = low + (0x80 - 'z' - 1) * kOnes;
    const uint64_t letter = fromA & ~pastZ & ~w & kHigh;
    w -= letter >> 2;  // 0x20 off each lower-case letter
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = upperByte(src[i]);
}

}  // namespace

std::string fasta_index_path(const std::string& path) {
  std::string fai;
  std::string why;
  return findIndex(path, &fai, &why) ? fai : "";
}

FASTAHandle::FASTAHandle(const char* p) : path(p), borrowed(false) {
  std::string why;
  stream = openRegular(p, &why);
  if (!stream) invalidInput(why);
  std::string fai;
  auto idx = std::make_unique<FaiIndex>();
  // A file without any '>' line is read as its index says: there is no
  // header to hold the index to.
  bool sawHeader = false;
  // An empty file is named as one, not judged against an index made for
  // what it held before.
  auto notEmpty = [&] { return (why = emptyInputFault("FASTA file", path)).empty(); };
  if (!checkHeader(stream, p, &why, &sawHeader) || !findIndex(path, &fai, &why) || !notEmpty() ||
      idx->load(fai.c_str(), &why) != 0 || (sawHeader && !indexFitsFasta(stream, p, fai, *idx, &why))) {
    std::fclose(stream);
    stream = nullptr;
    invalidInput(why);
  }
  const std::string refusal =
      judge_index(fai, path,
                  {"FASTA", "samtools faidx " + shell_quote(path),
                   [&] { return faiMisfit(*idx, ::fileno(stream)); }, nullptr, nullptr,
                   path + ".fai"});
  if (!refusal.empty()) {
    std::fclose(stream);
    stream = nullptr;
    invalidInput(refusal);
  }
  index = idx.release();
  fd = ::fileno(stream);
}

FASTAHandle::FASTAHandle(const FASTAHandle& other)
    : path(other.path), index(other.index), fd(other.fd), borrowed(true) {}

FastaHandleObserver& fastaHandleDestroyObserver() {
  static FastaHandleObserver observer = nullptr;
  return observer;
}

FASTAHandle::~FASTAHandle() {
  if (FastaHandleObserver observer = fastaHandleDestroyObserver()) observer(this);
  if (stream) std::fclose(stream);
  if (!borrowed) delete index;
}

int FASTAHandle::fetch(const char* contig, uint32_t start, uint32_t end, char* dest) {
  auto it = index->entries.find(contig);
  if (it == index->entries.end() || fd < 0) return -1;
  const FaiEntry& e = it->second;
  if (start >= end || start >= e.length) return 0;
  end = std::min(end, e.length);
  const uint64_t first = basePosition(e, start);
  const uint64_t last = basePosition(e, end);
  const size_t want = end - start;
  size_t stored = 0;
  uint64_t pos = first;
  uint64_t col = start % e.lineBases;  // byte column inside the current line
  // Exactly the bytes of the bases asked for: a buffered stream would read
  // a whole buffer around every window's stretch, again for the next one.
  char buf[kChunk];
  while (stored < want && pos < last) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(kChunk, last - pos));
    const ssize_t n = ::pread(fd, buf, ask, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      print_message("Error reading FASTA file %s: %s\n", path.c_str(), std::strerror(errno));
      return -1;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    pos += got;
    for (size_t i = 0; i < got && stored < want;) {
      if (col < e.lineBases) {
        size_t take = std::min<uint64_t>({got - i, e.lineBases - col, want - stored});
        copyUpper(dest + stored, buf + i, take);
        stored += take;
        i += take;
        col += take;
      } else {
        size_t skip = std::min<uint64_t>(got - i, e.lineBytes - col);
        i += skip;
        col += skip;
      }
      if (col == e.lineBytes) col = 0;
    }
  }
  if (stored < want) {
    print_message("Truncated contig %s in FASTA file %s\n", contig, path.c_str());
    return -1;
  }
  return static_cast<int>(want);
}

void FASTAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& map) const {
  for (const std::string& name : index->names) {
    if (map.count(name)) continue;
    map.emplace(name, static_cast<int>(contigs.size()));
    contigs.push_back({name.c_str(), 0, index->entries.at(name).length});
  }
}
