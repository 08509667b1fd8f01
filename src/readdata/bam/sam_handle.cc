/*
 * Reads SAM text line by line and turns each alignment line into a binary BAM record. nextLine()
 * fills one shared buffer and records its state in `pending`; readHeader() gathers the '@' lines
 * into a Header, and readLine() hands out the other lines while dealing with headers met
 * mid-stream. readRecord() joins these and passes each line to parseRecord(), which cuts it up in
 * place, checks every mandatory field and fills the record last. Headers live in headerCache with
 * a reference count, and `current` is the one that contig names are looked up in.
 */
#include "readdata/bam/sam_handle.h"
#include "readdata/bam/bam_format.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "base/message.h"

namespace {

// Longest QNAME whose name and NUL fit the record's 8-bit name length.
constexpr size_t kMaxQueryName = 254;
// The record keeps its operation count in 16 bits.
constexpr int kMaxCigarOps = 65535;

// 4-bit base codes of "=ACMGRSVTWYHKDBN" in either case; digits 0-3 are
// taken as ACGT, everything else is N.
struct BaseCodes {
  uint8_t code[256];
  BaseCodes() {
    // Everything not set below stays 15, the code of N.
    std::memset(code, 15, sizeof code);
    for (int i = 0; i < 16; ++i) {
      code[static_cast<uint8_t>(kBamBaseLetters[i])] = static_cast<uint8_t>(i);
      code[static_cast<uint8_t>(std::tolower(kBamBaseLetters[i]))] = static_cast<uint8_t>(i);
    }
    code['0'] = 1, code['1'] = 2, code['2'] = 4, code['3'] = 8;
  }
};
const BaseCodes kBaseCodes;

// A whole field as an integer (base 0: decimal, 0x hex, leading-0 octal).
bool parseSigned(const char* s, int base, long long& v) {
  // strtoll would skip leading blanks and would report an empty string as 0 without an error, so
  // both are refused first.
  if (!*s || std::isspace(static_cast<unsigned char>(*s))) return false;
  char* e;
  errno = 0;
  v = std::strtoll(s, &e, base);
  // Text left over after the number, as in "12x", or a value outside long long makes the field
  // invalid.
  return *e == '\0' && errno == 0;
}

bool parseInRange(const char* s, int base, long long lo, long long hi, long long& v) {
  return parseSigned(s, base, v) && v >= lo && v <= hi;
}

template <class T>
void append(std::vector<uint8_t>& d, T v) {
  // The value's bytes go in as they lie in memory, so the record's byte order is the host's.
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  d.insert(d.end(), p, p + sizeof v);
}

// Cuts the line into tab-separated fields in place.
struct Fields {
  char* cur;
  char* end;
  // Empty fields are returned as empty strings: "a\t\tb" gives "a", "" and "b". The last field
  // ends at the line's own NUL, which must already be in place, and sets cur to null so that the
  // next call returns false.
  bool next(char*& f) {
    if (!cur) return false;
    f = cur;
    char* t = static_cast<char*>(std::memchr(cur, '\t', end - cur));
    if (t) {
      *t = '\0';
      cur = t + 1;
    } else {
      cur = nullptr;
    }
    return true;
  }
};

const char* const kErr = "SAM parsing error";

// Appends one TAG:TYPE:VALUE field; null or the error text.
const char* parseAux(char* f, std::vector<uint8_t>& d) {
  size_t n = std::strlen(f);
  // Two tag letters, a colon, the type, a colon and at least one value byte make six, as in
  // "NM:i:0"; a tag with an empty value is therefore refused.
  if (n < 6) return "SAM parsing error: Incomplete aux field";
  if (f[2] != ':' || f[4] != ':') return kErr;
  char type = f[3];
  char* val = f + 5;
  // The tag is appended before its value is checked. On an error the caller drops the whole
  // vector, so half a tag never reaches a record.
  d.push_back(static_cast<uint8_t>(f[0]));
  d.push_back(static_cast<uint8_t>(f[1]));
  long long v;
  switch (type) {
    case 'A':
    case 'a':
    case 'C':
    case 'c':
      // All four letters are stored as type 'A' with the first value byte only.
      d.push_back('A');
      d.push_back(static_cast<uint8_t>(val[0]));
      return nullptr;
    case 'I':
    case 'i':
      // The range joins int32 and uint32, and the value then takes the narrowest type that holds
      // it: -5 becomes 'c', 200 'C', -129 's' and 70000 'I'. Non-negative values take the unsigned
      // types.
      if (!parseInRange(val, 10, INT32_MIN, UINT32_MAX, v)) return kErr;
      if (v < -32768) {
        d.push_back('i'), append(d, static_cast<int32_t>(v));
      } else if (v < -128) {
        d.push_back('s'), append(d, static_cast<int16_t>(v));
      } else if (v < 0) {
        d.push_back('c'), append(d, static_cast<int8_t>(v));
      } else if (v <= 255) {
        d.push_back('C'), append(d, static_cast<uint8_t>(v));
      } else if (v <= 65535) {
        d.push_back('S'), append(d, static_cast<uint16_t>(v));
      } else {
        d.push_back('I'), append(d, static_cast<uint32_t>(v));
      }
      return nullptr;
    case 'f':
    case 'd': {
      char* e;
      errno = 0;
      double x = std::strtod(val, &e);
      if (*e != '\0' || e == val) return kErr;
      d.push_back(static_cast<uint8_t>(type));
      if (type == 'f')
        append(d, static_cast<float>(x));
      else
        append(d, x);  // 'd' values are 8 bytes
      return nullptr;
    }
    case 'Z':
    case 'H':
      d.push_back(static_cast<uint8_t>(type));
      // The + 1 copies the terminating NUL, which ends the string in the record.
      d.insert(d.end(), val, val + std::strlen(val) + 1);
      return nullptr;
    case 'B': {
      // The shortest array is a subtype, a comma and one digit, as in "c,7".
      if (std::strlen(val) < 3) return "SAM parsing error: Incomplete B-typed aux field";
      char sub = val[0];
      long long lo, hi;
      int width;
      switch (sub) {
        case 'c':
          lo = INT8_MIN, hi = INT8_MAX, width = 1;
          break;
        case 'C':
          lo = 0, hi = UINT8_MAX, width = 1;
          break;
        case 's':
          lo = INT16_MIN, hi = INT16_MAX, width = 2;
          break;
        case 'S':
          lo = 0, hi = UINT16_MAX, width = 2;
          break;
        case 'i':
          lo = INT32_MIN, hi = INT32_MAX, width = 4;
          break;
        case 'I':
          lo = 0, hi = UINT32_MAX, width = 4;
          break;
        case 'f':
          lo = hi = 0, width = 4;
          break;
        default:
          return "SAM parsing error: Unrecognized type";
      }
      if (val[1] != ',') return kErr;
      uint32_t count = 0;
      // The count is stored ahead of the elements, so it is taken from the commas first: "c,1,2"
      // has two commas and two elements. A trailing comma counts one more, empty element, which
      // then fails to parse.
      for (const char* p = val; *p; ++p) count += *p == ',';
      d.push_back('B');
      d.push_back(static_cast<uint8_t>(sub));
      append(d, count);
      char* p = val + 2;
      for (uint32_t i = 0; i < count; ++i) {
        // Each comma becomes a NUL so that the number parsers see one element and can insist on
        // using all of it.
        char* comma = std::strchr(p, ',');
        if (comma) *comma = '\0';
        if (sub == 'f') {
          char* e;
          float x = std::strtof(p, &e);
          if (*e != '\0' || e == p) return kErr;
          append(d, x);
        } else {
          // Base 0 lets integer elements be written as 0x10 or 010, unlike the plain 'i' tag
          // above. The unsigned casts below keep the bit pattern, so -1 under 'c' is stored as
          // 0xff.
          if (!parseInRange(p, 0, lo, hi, v)) return kErr;
          if (width == 1)
            d.push_back(static_cast<uint8_t>(v));
          else if (width == 2)
            append(d, static_cast<uint16_t>(v));
          else
            append(d, static_cast<uint32_t>(v));
        }
        p = comma ? comma + 1 : p + std::strlen(p);
      }
      return nullptr;
    }
    default:
      return "SAM parsing error: Unrecognized type";
  }
}

// The second number of an entry is the contig's index in the header, which serves as the record's
// tid; -1 means unknown.
int32_t lookupContig(const SAMHandle::Header* h, const char* name) {
  auto it = h->contigs.find(name);
  return it == h->contigs.end() ? -1 : it->second.second;
}

// Fills rec from the line (trailing newlines removed, NUL-terminated).
// Null, or the error text with `context` set to what identifies the line.
const char* parseLine(const SAMHandle::Header* h, char* line, char* end, BamRecord* rec,
                      std::string& context) {
  Fields fs{line, end};
  char *qname, *flagF, *rname, *posF, *mapqF, *cigarF, *rnext, *pnextF, *tlenF, *seq, *qual;
  context = line;
  if (!fs.next(qname)) return kErr;
  // With no tab in the line, context stays the whole line, which is then what the message shows;
  // otherwise it is narrowed to the read name.
  if (!fs.cur) return kErr;  // nothing after the name: no field end reached
  context = qname;
  if (!fs.next(flagF) || !fs.next(rname) || !fs.next(posF) || !fs.next(mapqF) || !fs.next(cigarF) ||
      !fs.next(rnext) || !fs.next(pnextF) || !fs.next(tlenF) || !fs.next(seq) || !fs.next(qual))
    return kErr;
  size_t nameLen = std::strlen(qname);
  if (nameLen > kMaxQueryName) return "SAM parsing error: Query name too long";

  long long flag, pos, mapq, pnext, tlen;
  if (!parseInRange(flagF, 0, 0, 65535, flag)) return kErr;

  int32_t tid = -1;
  if (std::strcmp(rname, "*") != 0) {
    if (h->contigs.empty()) return "SAM parsing error: Missing SAM header";
    tid = lookupContig(h, rname);
    if (tid < 0)
      print_message(
                   "SAM parsing warning: Unrecognized reference name; treated as unmapped\n");
  }
  // SAM positions start at 1 and BAM positions at 0, so "100" becomes 99 and "0" becomes -1. The
  // lower limit leaves room for the decrement within 32 bits.
  if (!parseInRange(posF, 10, INT32_MIN + 1LL, INT32_MAX, pos)) return kErr;
  --pos;
  if (pos < 0) {
    if (tid != -1) {
      print_message(
                   "SAM parsing warning: Mapped query cannot have zero coordinate; treated as "
                   "unmapped\n");
      tid = -1;
    }
    flag |= kBamFlagUnmapped;
  }
  // Must come after the position check, which may have cleared tid; the CIGAR check below relies
  // on the flag to warn only about reads still counted as mapped.
  if (tid == -1) flag |= kBamFlagUnmapped;
  if (!parseInRange(mapqF, 10, 0, 255, mapq)) return kErr;

  std::vector<uint32_t> cigar;
  int64_t refLen = 0, queryLen = 0;
  if (std::strcmp(cigarF, "*") == 0) {
    if (!(flag & kBamFlagUnmapped))
      print_message(
                   "SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n");
    flag |= kBamFlagUnmapped;
  } else {
    int ops = 0;
    // Each operation ends in one non-digit, so "10M2I" counts two. Counting first refuses an
    // oversized CIGAR before anything is reserved.
    for (const char* p = cigarF; *p; ++p) ops += !std::isdigit(static_cast<unsigned char>(*p));
    if (ops > kMaxCigarOps) return "SAM parsing error: Too many CIGAR operations";
    cigar.reserve(ops);
    const char* p = cigarF;
    while (*p) {
      if (!std::isdigit(static_cast<unsigned char>(*p))) return kErr;  // no length
      uint64_t len = 0;
      while (std::isdigit(static_cast<unsigned char>(*p))) {
        len = len * 10 + (*p++ - '0');
        // Testing after every digit also keeps len from overflowing, however many digits follow.
        if (len > (1u << 28) - 1) return kErr;  // does not fit the 28-bit length
      }
      // strchr also finds the terminating NUL, so without the test of *p a CIGAR ending in a bare
      // number would pass as having an operator.
      const char* letter = *p ? std::strchr(kBamCigarLetters, *p) : nullptr;
      if (!letter) return "SAM parsing error: Unrecognized CIGAR operator";
      uint32_t op = static_cast<uint32_t>(letter - kBamCigarLetters);
      ++p;
      // The length sits above the 4-bit operation code: 10M, with code 0 for M, is 10 << 4 = 160.
      cigar.push_back(static_cast<uint32_t>(len) << 4 | op);
      if (bam_cigar_consumes_ref(op)) refLen += len;
      if (bam_cigar_consumes_query(op)) queryLen += len;
    }
  }
  // Positions are 32-bit downstream: the span must end by 2^31 - 1.
  if (pos + std::max<int64_t>(refLen, 1) > INT32_MAX)
    return "SAM parsing error: Alignment end out of range";
  uint16_t bin;
  // A negative position would wrap in the unsigned casts below, so such a record gets a fixed bin.
  if (pos < 0) {
    bin = 4680;
  } else {
    // `last` is inclusive: pos 99 with 50 reference bases gives 148, and the bin covers 99 up to
    // but not including 149. A read that consumes no reference is treated as one base long.
    int64_t last = pos + refLen - 1;
    if (last < pos) last = pos;
    if (last > UINT32_MAX - 1) last = UINT32_MAX - 1;
    bin = static_cast<uint16_t>(
        bam_reg2bin(static_cast<uint32_t>(pos), static_cast<uint32_t>(last + 1)));
  }

  int32_t mateTid;
  // "=" takes tid as adjusted above, so the mate of a read treated as unmapped loses its contig
  // too. An unknown mate contig becomes -1 without a warning.
  if (std::strcmp(rnext, "=") == 0)
    mateTid = tid;
  else if (std::strcmp(rnext, "*") == 0)
    mateTid = -1;
  else
    mateTid = lookupContig(h, rnext);
  if (!parseInRange(pnextF, 10, INT32_MIN + 1LL, INT32_MAX, pnext)) return kErr;
  --pnext;
  // Only the mate's contig is cleared; the flag bits stay as the line gave them.
  if (pnext < 0 && mateTid != -1) {
    print_message(
                 "SAM parsing warning: Mapped mate cannot have zero coordinate; treated as "
                 "unmapped\n");
    mateTid = -1;
  }
  if (!parseInRange(tlenF, 10, INT32_MIN, INT32_MAX, tlen)) return kErr;

  int64_t seqLen = 0;
  if (std::strcmp(seq, "*") != 0) {
    seqLen = static_cast<int64_t>(std::strlen(seq));
    // The lengths can be compared only when both fields are given; a "*" in either one skips the
    // check.
    if (!cigar.empty() && queryLen != seqLen)
      return "SAM parsing error: CIGAR and query sequence are of different length";
  }
  bool noQual = std::strcmp(qual, "*") == 0;
  // For SEQ "*" seqLen is 0, so any quality text other than "*" is refused.
  if (!noQual && static_cast<int64_t>(std::strlen(qual)) != seqLen)
    return "SAM parsing error: SEQ and QUAL are of different length";

  std::vector<uint8_t> d;
  d.reserve(nameLen + 1 + 4 * cigar.size() + seqLen * 2 + static_cast<size_t>(end - line));
  // The order of the appends is the record's layout: name with NUL, CIGAR words, packed bases,
  // qualities, tags. Readers find each part from the lengths before it, so it must not change.
  d.insert(d.end(), qname, qname + nameLen + 1);
  for (uint32_t w : cigar) append(d, w);
  // Two bases share a byte, the first in the high half: "ACG" has codes 1, 2 and 4 and becomes
  // 0x12 0x40, with the unused half left 0.
  for (int64_t i = 0; i < seqLen; i += 2) {
    uint8_t hi = kBaseCodes.code[static_cast<uint8_t>(seq[i])];
    uint8_t lo = i + 1 < seqLen ? kBaseCodes.code[static_cast<uint8_t>(seq[i + 1])] : 0;
    d.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // Qualities lose their offset of 33, so 'I' (73) is stored as 40. A "*" fills one 0xff per base,
  // which marks them as absent while keeping the layout.
  for (int64_t i = 0; i < seqLen; ++i)
    d.push_back(noQual ? 0xff : static_cast<uint8_t>(qual[i] - 33));
  size_t auxStart = d.size();
  char* f;
  while (fs.next(f)) {
    if (const char* err = parseAux(f, d)) return err;
  }
  if (d.size() > (size_t{1} << 30) || !bam_record_reserve(*rec, static_cast<int64_t>(d.size())))
    return "SAM parsing error: Record too large";

  // The record's fields are filled only from here on, after the last check that can refuse the
  // line.
  std::memcpy(rec->data, d.data(), d.size());
  rec->tid = tid;
  rec->pos = static_cast<int32_t>(pos);
  rec->bin = bin;
  rec->mapq = static_cast<uint8_t>(mapq);
  rec->nameLength = static_cast<uint8_t>(nameLen + 1);
  rec->flag = static_cast<uint16_t>(flag);
  rec->cigarCount = static_cast<uint16_t>(cigar.size());
  rec->seqLength = static_cast<int32_t>(seqLen);
  rec->mateTid = mateTid;
  rec->matePos = static_cast<int32_t>(pnext);
  rec->insertSize = static_cast<int32_t>(tlen);
  rec->auxLength = static_cast<int32_t>(d.size() - auxStart);
  rec->dataLength = static_cast<int32_t>(d.size());
  return nullptr;
}

// Builds the parsed form of a header text; throws on malformed @SQ lines.
std::unique_ptr<SAMHandle::Header> buildHeader(const std::string& text) {
  auto h = std::make_unique<SAMHandle::Header>();
  h->contigs.max_load_factor(1.0f);
  // Contigs in order of first appearance; the position here is the index stored in the map.
  std::vector<std::pair<std::string, uint32_t>> order;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t stop = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(at, stop - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.compare(0, 3, "@SQ") != 0) continue;
    if (line.size() < 4 || line[3] != '\t')
      throw std::runtime_error("SAM header incorrect @SQ line: \"" + line.substr(0, 4) + "\"");
    std::string name;
    bool haveName = false;
    long long len = -1;
    size_t p = 4;
    while (p <= line.size()) {
      size_t t = line.find('\t', p);
      if (t == std::string::npos) t = line.size();
      std::string f = line.substr(p, t - p);
      if (f.compare(0, 3, "SN:") == 0) {
        name = f.substr(3);
        haveName = true;
      } else if (f.compare(0, 3, "LN:") == 0) {
        // A bad length becomes -1 and is reported as an incomplete line below; a length of 0 is
        // accepted.
        if (!parseInRange(f.c_str() + 3, 10, LLONG_MIN, INT32_MAX, len)) len = -1;
      }
      p = t + 1;
    }
    if (!haveName || len < 0)
      throw std::runtime_error("SAM header incomplete @SQ line: \"" + line + "\"");
    // The first entry wins and a repeat takes no index: chr1, chr1, chr2 gives chr2 index 1.
    if (h->contigs.count(name)) {
      print_message("SAM header: duplicated sequence '%s'\n", name.c_str());
      continue;
    }
    // order.size() is the new contig's index only until it is appended, so the map entry is made
    // first.
    h->contigs.emplace(
        name, std::make_pair(static_cast<uint32_t>(len), static_cast<int32_t>(order.size())));
    order.emplace_back(name, static_cast<uint32_t>(len));
  }
  BamHeader& bh = h->header;
  bh.targetCount = static_cast<int32_t>(order.size());
  if (!order.empty()) {
    // The arrays, names and text come from the C allocator and must be released with free.
    bh.targetNames = static_cast<char**>(std::calloc(order.size(), sizeof(char*)));
    bh.targetLengths = static_cast<uint32_t*>(std::calloc(order.size(), sizeof(uint32_t)));
    if (!bh.targetNames || !bh.targetLengths) throw std::bad_alloc();
    for (size_t i = 0; i < order.size(); ++i) {
      bh.targetNames[i] = strdup(order[i].first.c_str());
      bh.targetLengths[i] = order[i].second;
    }
  }
  // The length leaves out the NUL added after the text.
  bh.textLength = static_cast<uint32_t>(text.size());
  bh.text = static_cast<char*>(std::malloc(text.size() + 1));
  if (!bh.text) throw std::bad_alloc();
  std::memcpy(bh.text, text.data(), text.size());
  bh.text[text.size()] = '\0';
  return h;
}

bool sameContigs(const BamHeader& a, const BamHeader& b) {
  return a.targetCount == b.targetCount && bam_header_compare(&a, &b) == 0;
}

}  // namespace

SAMHandle::SAMHandle(const std::string& p) : path(p) {}

// close() drops the handle's own reference; entries still cached after it are deleted here.
SAMHandle::~SAMHandle() {
  close();
  for (auto& [key, entry] : headerCache) delete entry.first;
}

void SAMHandle::open(const char* mode) {
  assert(std::strcmp(mode, "r") == 0);
  (void)mode;
  if (path == "-") {
    file = stdin;
    return;
  }
  file = std::fopen(path.c_str(), "r");
  if (!file)
    throw ComponentError(ErrorKind::input, "SAM",
                         "cannot open file " + path + ", " + std::strerror(errno));
}

// Sets `pending`: above 0 it is the length of a line waiting in the buffer, 0 means none is
// waiting, and -1 means the input ended, failed or is not open. getline may move the buffer, so
// pointers into the previous line end here.
bool SAMHandle::nextLine() {
  if (!file) {
    pending = -1;
    return false;
  }
  ssize_t n = getline(&buffer, &capacity, file);
  if (n <= 0) {
    pending = -1;
    return false;
  }
  // A file with Windows line ends is still valid SAM: its "\r\n" becomes
  // "\n" here, so no header field, tag value or QUAL keeps the '\r'.
  if (n >= 2 && buffer[n - 1] == '\n' && buffer[n - 2] == '\r') {
    buffer[n - 2] = '\n';
    buffer[--n] = '\0';
  }
  // Lines beyond the 32-bit length are not SAM records; they are cut and
  // then refused by the parser as lines without an end.
  pending = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
  return true;
}

// Does nothing while a header is current; readLine() clears `current` first to force a new one.
// Input without '@' lines yields a header with no contigs.
int SAMHandle::readHeader() {
  if (current) return 0;
  std::string text;
  bool seenHD = false;
  if (pending > 0) {
    seenHD = true;  // a header met mid-stream starts with its pending line
  } else if (pending == 0) {
    nextLine();
  }
  while (pending > 0 && buffer[0] == '@') {
    bool hd = std::strncmp(buffer, "@HD", 3) == 0;
    // A second @HD starts another header. It stays pending, so that readLine() meets it next and
    // compares the two.
    if (hd && seenHD && !text.empty()) break;
    seenHD = seenHD || hd;
    text.append(buffer, pending);
    nextLine();
  }
  // Built before `current` is touched, so a malformed @SQ line throws without installing a header.
  std::unique_ptr<Header> h = buildHeader(text);
  std::lock_guard<std::mutex> lock(mutex);
  current = h.release();
  // The count of 1 is the handle's own reference, which close() or a header change gives up.
  headerCache[&current->header] = {current, 1};
  return 0;
}

void SAMHandle::release(Header* h) {
  if (!h) return;
  std::lock_guard<std::mutex> lock(mutex);
  // Headers are found by the address of their BamHeader; one that is not in the cache is ignored.
  auto it = headerCache.find(&h->header);
  if (it == headerCache.end()) return;
  if (--it->second.second <= 0) {
    delete it->second.first;
    headerCache.erase(it);
  }
  if (current == h) current = nullptr;
}

// Null has two meanings, told apart by `pending`: below 0 the input has ended, otherwise a header
// with new text but the same contigs has been taken over and the next call goes on.
char* SAMHandle::readLine(int32_t* length) {
  if (pending < 0) return nullptr;
  if (pending == 0 && !nextLine()) return nullptr;
  while (buffer[0] == '@') {
    Header* old = current;
    current = nullptr;
    try {
      readHeader();
    } catch (...) {
      current = old;
      throw;
    }
    Header* fresh = current;
    if (!old) continue;  // the stream's first header
    // Earlier records carry contig indexes, which stay meaningful only if the contigs are the
    // same. release() clears `current` when given the current header, so the old one is put back
    // after it.
    if (!sameContigs(old->header, fresh->header)) {
      release(fresh);
      current = old;
      throw std::runtime_error("References used to generate SAM should be the same");
    }
    // A repeated identical header, as when SAM files are joined, keeps the old object and reading
    // continues. The end must be tested here because the loop looks only at the buffer, which can
    // still hold an '@' line.
    if (old->header.textLength == fresh->header.textLength &&
        std::memcmp(old->header.text, fresh->header.text, old->header.textLength) == 0) {
      release(fresh);
      current = old;
      if (pending < 0) return nullptr;
      continue;
    }
    release(old);
    current = fresh;
    return nullptr;
  }
  *length = pending;
  // Marks the line as used; the returned text is valid only until the next line is read.
  pending = 0;
  return buffer;
}

// Returns 1 for a record, -1 at the end and -2 for a line refused with a message. A refused line
// is already used up, so the caller may go on with the next.
int SAMHandle::readRecord(BamRecord** rec) {
  if (!current) readHeader();
  int32_t len = 0;
  char* line;
  // A null line before the end is a taken-over header; go on reading.
  while (!(line = readLine(&len)))
    if (pending < 0) return -1;
  // A null *rec gets a zeroed record; a record passed in is filled again.
  if (!*rec) *rec = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  return parseRecord(current, line, len, *rec);
}

int SAMHandle::parseRecord(const Header* h, char* line, int32_t length, BamRecord* rec) {
  // With the lengths zeroed here and again after an error, a refused line leaves an empty record
  // and not the previous one's sizes.
  rec->dataLength = 0;
  rec->auxLength = 0;
  rec->cigarCount = 0;
  rec->seqLength = 0;
  rec->nameLength = 0;
  std::string context;
  const char* err;
  // A last line without a newline is refused, since it may have been cut off in the middle of a
  // field.
  if (length <= 0 || line[length - 1] != '\n') {
    context.assign(line, length > 0 ? length : 0);
    err = "SAM parsing error: Incomplete line (without EOL)";
  } else {
    char* end = line + length;
    while (end > line && end[-1] == '\n') --end;
    *end = '\0';
    err = parseLine(h, line, end, rec, context);
  }
  if (!err) return 1;
  rec->dataLength = 0;
  rec->auxLength = 0;
  rec->cigarCount = 0;
  rec->seqLength = 0;
  rec->nameLength = 0;
  print_message("%s, at line starting as \"%s\"\n", err, context.c_str());
  std::fflush(message_stream());
  return -2;
}

// Standard input is left open because open() only borrowed it. Resetting the buffer and `pending`
// lets a later open() start afresh.
void SAMHandle::close() {
  release(current);
  current = nullptr;
  assert(headerCache.empty());
  if (file && file != stdin) std::fclose(file);
  file = nullptr;
  std::free(buffer);
  buffer = nullptr;
  capacity = 0;
  pending = 0;
}
