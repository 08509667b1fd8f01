#include "readdata/vcf/vcf_part_scan.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/text_split.h"
#include "readdata/featidx/linear_index.h"
#include "readdata/featidx/tabix.h"
#include "readdata/reference/part_end.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/vcf/gvcf_block.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_sort_record.h"

namespace {

constexpr char kBlockLinePrefix[] = "#FGQB\t";
static_assert(sizeof kBlockLinePrefix == sizeof kBlockLineMarker + 1, "the block line marker and a tab");
// A header ends with its #CHROM line; one without it was cut before it.
constexpr char kHeaderCut[] = "is cut short inside its header: it lacks the #CHROM line";

// Fills starts[1..] with where the columns after the first start (one past
// each tab) until at least `limit` columns are found; returns the number
// found, at most `limit`, counting the first (starts[0] stays as given).
// `starts` has room for limit + 8: a word's tabs are all stored. Eight
// bytes are looked at a time: a part's lines are short and many, and a test
// per byte was the largest cost of its read.
int columnStarts(const char* bytes, size_t n, size_t* starts, int limit) {
  int found = 1;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    constexpr uint64_t kTabs = 0x0909090909090909ULL;
    for (; i + 8 <= n && found < limit; i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      const uint64_t x = word ^ kTabs;  // a tab's byte becomes 0
      // The high bit of each byte that is 0, exactly (no borrow between bytes).
      for (uint64_t tabs = ~(((x & kLow7) + kLow7) | x | kLow7); tabs; tabs &= tabs - 1)
        starts[found++] = i + size_t(std::countr_zero(tabs) >> 3) + 1;
    }
  }
  for (; i < n && found < limit; ++i)
    if (bytes[i] == '\t') starts[found++] = i + 1;
  return std::min(found, limit);
}

struct PartScanner {
  const std::string& name;
  const std::string& path;
  const VcfPartLines& lines;
  VcfPartScan scan;
  std::unique_ptr<GenomeIndex::ContigIndex> open;  // the contig being read
  std::set<std::string> seen;                       // contigs opened so far
  std::string lastContig;                           // of the last record
  uint64_t lastPos = 0;                             // of the last record, 1-based
  std::string ended;                                // the contig a tail block line ended last

  [[noreturn]] void refuse(const std::string& what) const {
    throw std::runtime_error(name + ": partial file " + path + " " + what);
  }

  void close() {
    if (!open) return;
    open->finish();
    scan.index->addContigIndex(open.release());
  }

  std::string lastWhere() const { return lastContig + ":" + std::to_string(lastPos); }

  void openContig(std::string_view contig, int64_t at, long lineNo, const std::string& where) {
    close();
    const bool again = !seen.emplace(contig).second;
    if (again && contig == ended)
      refuse("holds " + where + " after the block line that ends " + std::string(contig) + " (line " +
             std::to_string(lineNo) + "); the part was changed after its run wrote it");
    if (again)
      refuse("holds " + where + " after " + lastWhere() + " (line " + std::to_string(lineNo) +
             "); its records are out of order");
    open.reset(scan.index->newContigIndex(std::string(contig).c_str()));
    open->setStartOffset(at);
  }

  // A "#FGQB" block line: a contig's head line (before its records) or its
  // tail line (after them). Its contig is the fifth field.
  void blockLine(const std::string& line, int64_t after, long lineNo) {
    size_t p = 0;
    for (int i = 0; i < 4 && p != std::string::npos; ++i) {
      p = line.find('\t', p);
      if (p != std::string::npos) ++p;
    }
    const size_t tab = p == std::string::npos ? p : line.find('\t', p);
    if (tab == std::string::npos) refuse("holds a malformed block line at line " + std::to_string(lineNo));
    const std::string contig = line.substr(p, tab - p);
    if (open && open->name == contig) {
      close();
      ended = contig;
      return;
    }
    openContig(contig, after, lineNo, "a block line of " + contig);
  }

  void record(std::string_view line, int64_t start, int64_t after, long lineNo) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Where CHROM, POS, ID, REF, ALT, QUAL, FILTER, INFO and the column
    // after INFO start; only the first `fields` are set (clearing the
    // array cost more than the scan).
    size_t starts[9 + 8];
    starts[0] = 0;
    const char* bytes = line.data();
    const int fields = columnStarts(bytes, line.size(), starts, 9);
    if (fields < 4 || starts[1] < 2) refuse("holds a malformed record at line " + std::to_string(lineNo));
    const std::string_view contig(bytes, starts[1] - 1);
    const uint64_t position = vcfPositionAt(bytes + starts[1]);
    const size_t refEnd = fields > 4 ? starts[4] - 1 : line.find('\t', starts[3]);
    const uint64_t refLength = (refEnd == std::string::npos ? line.size() : refEnd) - starts[3];
    uint64_t infoEnd = 0;
    const size_t infoLength = (fields > 8 ? starts[8] - 1 : line.size()) - starts[7];
    const bool hasEnd = fields >= 8 && parseInfoEnd(bytes + starts[7], infoLength, infoEnd);
    if (position == 0 || position >= kVcfPositionLimit || (hasEnd && infoEnd >= kVcfPositionLimit) ||
        position - 1 + std::max<uint64_t>(refLength, 1) >= kVcfPositionLimit)
      refuse("holds a malformed record at line " + std::to_string(lineNo));
    auto where = [&] { return std::string(contig) + ":" + std::to_string(position); };
    if (!open || !sameText(open->name, contig)) openContig(contig, start, lineNo, where());
    const uint32_t begin = uint32_t(position - 1);
    if (open->count > 0 && begin < open->pos)
      refuse("holds " + where() + " after " + lastWhere() + " (line " + std::to_string(lineNo) +
             "); its records are out of order");
    uint32_t end = hasEnd ? uint32_t(infoEnd) : uint32_t(begin + refLength);
    // An END before POS is indexed by POS and REF, as the writers do.
    if (end <= begin) end = begin + uint32_t(std::max<uint64_t>(refLength, 1));
    lines.record(contig, int64_t(position), lineNo);
    open->add(begin, end, after);
    if (!sameText(lastContig, contig)) lastContig = contig;
    lastPos = position;
  }

  // The next line, newline kept (the last may lack it); empty at the end.
  // A block-gzip part's line that lies in one block is read in place (a
  // part's read is mostly the copying of its lines otherwise); others are
  // gathered in `pending`. Valid until the next call.
  std::string_view nextLine(IOHandle* in, BGZFHandle* blocks, std::string& pending) {
    pending.clear();
    if (blocks) {
      for (;;) {
        const char* data = nullptr;
        const int64_t n = blocks->peek(&data);
        if (n < 0) throw std::runtime_error(name + ": " + path + ": " + in->error_string());
        if (n == 0) return pending;
        const void* newline = std::memchr(data, '\n', size_t(n));
        const size_t taken = newline ? size_t(static_cast<const char*>(newline) - data) + 1 : size_t(n);
        blocks->take(taken);
        if (newline && pending.empty()) return {data, taken};
        pending.append(data, taken);
        if (newline) return pending;
      }
    }
    char piece[65536];
    for (;;) {
      const int64_t n = in->read_until(piece, sizeof piece, '\n');
      if (n < 0) throw std::runtime_error(name + ": " + path + ": " + in->error_string());
      if (n == 0) break;
      pending.append(piece, size_t(n));
      if (piece[n - 1] == '\n') break;
    }
    return pending;
  }

  void run() {
    IOHandle* in = scan.in.get();
    BGZFHandle* blocks = dynamic_cast<BGZFHandle*>(in);
    PartEndCheck end(name, path, in);
    std::string pending;
    bool inHeader = true;
    bool columns = false;  // the header's #CHROM line was read
    long lineNo = 0;
    int64_t start = in->seek(0, 1);
    for (;;) {
      const std::string_view line = nextLine(in, blocks, pending);
      if (line.empty()) break;
      ++lineNo;
      if (end.line(line.data(), line.size())) continue;
      if (line.back() != '\n') break;
      const int64_t after = in->seek(0, 1);
      const bool block = line[0] == '#' && line.compare(0, 6, kBlockLinePrefix) == 0;
      if (line[0] == '#' && !block) {
        if (!inHeader) refuse("holds a header line among its records at line " + std::to_string(lineNo));
        if (line.compare(0, 6, "#CHROM") == 0) columns = true;
        lines.header(std::string(line));
      } else {
        if (!columns) refuse(kHeaderCut);
        inHeader = false;
        if (block) blockLine(std::string(line), after, lineNo);
        else record(line, start, after, lineNo);
      }
      start = after;
    }
    end.finish();
    if (!columns) refuse(kHeaderCut);
    close();
    if (in->seek(0, 0) != 0) throw std::runtime_error(name + ": " + path + ": " + in->error_string());
  }
};

}  // namespace

VcfPartScan scanVcfPart(const std::string& name, const std::string& path, std::unique_ptr<IOHandle> in,
                        const IndexOptions& options, const VcfPartLines& lines) {
  PartScanner s{name, path, lines, {}, {}, {}, {}, 0, {}};
  s.scan.in = std::move(in);
  s.scan.bgzf = dynamic_cast<BGZFHandle*>(s.scan.in.get()) != nullptr;
  if (s.scan.bgzf)
    s.scan.index = std::make_unique<Tabix>(options);
  else
    s.scan.index = std::make_unique<LinearIndex>(options);
  s.run();
  return std::move(s.scan);
}
