#include "readdata/vcf/vcf_part_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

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

  void openContig(const std::string& contig, int64_t at, long lineNo, const std::string& where) {
    close();
    const bool again = !seen.insert(contig).second;
    if (again && contig == ended)
      refuse("holds " + where + " after the block line that ends " + contig + " (line " +
             std::to_string(lineNo) + "); the part was changed after its run wrote it");
    if (again)
      refuse("holds " + where + " after " + lastWhere() + " (line " + std::to_string(lineNo) +
             "); its records are out of order");
    open.reset(scan.index->newContigIndex(contig.c_str()));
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

  void record(std::string& line, int64_t start, int64_t after, long lineNo) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Where CHROM, POS, ID, REF, ALT, QUAL, FILTER and INFO start: one pass
    // over the bytes (a search per field costs more on short lines).
    size_t starts[8] = {0};
    int fields = 1;
    const char* bytes = line.data();
    for (size_t i = 0, n = line.size(); i < n && fields < 8; ++i)
      if (bytes[i] == '\t') starts[fields++] = i + 1;
    if (fields < 4 || starts[1] < 2) refuse("holds a malformed record at line " + std::to_string(lineNo));
    const std::string contig = line.substr(0, starts[1] - 1);
    const uint64_t position = vcfPositionAt(line.c_str() + starts[1]);
    const size_t refEnd = fields > 4 ? starts[4] - 1 : line.find('\t', starts[3]);
    const uint64_t refLength = (refEnd == std::string::npos ? line.size() : refEnd) - starts[3];
    uint64_t infoEnd = 0;
    const bool hasEnd = fields == 8 && parseInfoEnd(line.data() + starts[7], line.size() - starts[7], infoEnd);
    if (position == 0 || position >= kVcfPositionLimit || (hasEnd && infoEnd >= kVcfPositionLimit) ||
        position - 1 + std::max<uint64_t>(refLength, 1) >= kVcfPositionLimit)
      refuse("holds a malformed record at line " + std::to_string(lineNo));
    auto where = [&] { return contig + ":" + std::to_string(position); };
    if (!open || open->name != contig) openContig(contig, start, lineNo, where());
    const uint32_t begin = uint32_t(position - 1);
    if (open->count > 0 && begin < open->pos)
      refuse("holds " + where() + " after " + lastWhere() + " (line " + std::to_string(lineNo) +
             "); its records are out of order");
    uint32_t end = hasEnd ? uint32_t(infoEnd) : uint32_t(begin + refLength);
    // An END before POS is indexed by POS and REF, as the writers do.
    if (end <= begin) end = begin + uint32_t(std::max<uint64_t>(refLength, 1));
    lines.record(contig, int64_t(position));
    open->add(begin, end, after);
    if (lastContig != contig) lastContig = contig;
    lastPos = position;
  }

  void run() {
    IOHandle* in = scan.in.get();
    PartEndCheck end(name, path, in);
    std::string line;
    char piece[65536];
    bool inHeader = true;
    long lineNo = 0;
    int64_t start = in->seek(0, 1);
    for (;;) {
      line.clear();
      for (;;) {
        const int64_t n = in->read_until(piece, sizeof piece, '\n');
        if (n < 0) throw std::runtime_error(name + ": " + path + ": " + in->error_string());
        if (n == 0) break;
        line.append(piece, size_t(n));
        if (piece[n - 1] == '\n') break;
      }
      if (line.empty()) break;
      ++lineNo;
      if (end.line(line)) continue;
      if (line.back() != '\n') break;
      const int64_t after = in->seek(0, 1);
      const bool block = line[0] == '#' && line.compare(0, 6, kBlockLinePrefix) == 0;
      if (line[0] == '#' && !block) {
        if (!inHeader) refuse("holds a header line among its records at line " + std::to_string(lineNo));
        lines.header(line);
      } else {
        inHeader = false;
        if (block) blockLine(line, after, lineNo);
        else record(line, start, after, lineNo);
      }
      start = after;
    }
    end.finish();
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
