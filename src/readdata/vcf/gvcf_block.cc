/*
 * Writes reference-confidence blocks as temporary text lines, reads them back and turns a block
 * into a VCF record. A line holds, between tabs, the marker, length, band limits, contig, 1-based
 * start, bases, DP list, GQ list and minimum PLs. The reader takes one byte at a time and hands
 * the byte after each number on in pending, where the next step checks it as a separator. Writer
 * and reader must therefore change together, in field order and in run-length form.
 */
#include "readdata/vcf/gvcf_block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_record.h"

// p is taken by value, so clearAtEnd() can pass end while both limits are assigned.
void GQBlock::clearAt(uint32_t p) {
  gqLow = gqHigh = -1;
  start = end = p;
  minPL.clear();
  gq.clear();
  dp.clear();
  bases.clear();
}

void GQBlock::clearAtEnd() { clearAt(end); }

// Equal neighbours become one item: 30, 30, 30, 12 gives "30x3+12" and a tab. The tab replaces the
// plus after the last run, and an empty list is the tab alone.
void appendRunLengthInts(std::string& line, const std::vector<int>& values) {
  char buf[40];
  for (size_t i = 0; i < values.size();) {
    size_t j = i + 1;
    while (j < values.size() && values[j] == values[i]) ++j;
    const char sep = j == values.size() ? '\t' : '+';
    int n = j - i == 1 ? std::snprintf(buf, sizeof buf, "%d%c", values[i], sep)
                       : std::snprintf(buf, sizeof buf, "%dx%d%c", values[i], int(j - i), sep);
    line.append(buf, size_t(n));
    i = j;
  }
  if (values.empty()) line += '\t';
}

void writeRunLengthInts(IOHandle* out, const std::vector<int>& values) {
  std::string line;
  appendRunLengthInts(line, values);
  out->write(line.data(), line.size());
}

void GQBlock::appendLine(std::string& line, const char* contig) const {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s\t%d\t%d\t%d\t", kBlockLineMarker,
                        int(end - start), gqLow, gqHigh);
  line.append(buf, size_t(n));
  line += contig;
  // The contig is appended directly because its length is not bounded by buf. The start goes out
  // 1-based, and read() subtracts the 1 again.
  n = std::snprintf(buf, sizeof buf, "\t%u\t", start + 1);
  line.append(buf, size_t(n));
  for (size_t i = 0; i < bases.size();) {
    size_t j = i + 1;
    while (j < bases.size() && bases[j] == bases[i]) ++j;
    line += bases[i];
    // The number counts the extra repeats, unlike the DP and GQ lists, which store the full run:
    // AAAAC becomes "A3C".
    if (j - i > 1) line += std::to_string(j - i - 1);
    i = j;
  }
  line += '\t';
  appendRunLengthInts(line, dp);
  appendRunLengthInts(line, gq);
  for (size_t i = 0; i < minPL.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(minPL[i]);
  }
  line += '\n';
}

bool GQBlock::write(IOHandle* out, const char* contig) const {
  std::string line;
  appendLine(line, contig);
  out->write(line.data(), line.size());
  // error() is never cleared, so a failure of an earlier write on this stream also gives false
  // here.
  return out->error() == 0;
}

namespace {

// Next byte of the stream, or -1 at the end (or on a read failure).
int nextByte(IOHandle* in) {
  unsigned char c;
  return in->read(&c, 1) == 1 ? c : -1;
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

int readIntToken(IOHandle* in, int& pending) {
  if (pending == 0) {
    do pending = nextByte(in);
    while (pending == 0);
    if (pending < 0) return 0;
  }
  bool negative = false;
  if (pending == '-' || pending == '+') {
    negative = pending == '-';
    pending = nextByte(in);
    if (pending < 0) return 0;
  }
  // No digit gives 0 and leaves the byte in pending. Callers tell a missing number from the byte
  // that follows, and the base list relies on this for single bases.
  if (!isDigit(pending)) return 0;
  uint32_t v = 0;
  while (isDigit(pending)) {
    v = v * 10 + uint32_t(pending - '0');
    pending = nextByte(in);
  }
  return negative ? -int(v) : int(v);
}

// values must have its final size on entry. For "30x3+12" and a tab, three entries become 30 and
// one becomes 12, which succeeds only for a size of 4.
bool readRunLengthInts(IOHandle* in, std::vector<int>& values) {
  int pending = nextByte(in);
  size_t count = 0;
  while (pending != -1 && pending != '\t') {
    const int v = readIntToken(in, pending);
    int n = 1;
    if (pending == 'x') {
      // Drops the x, so that the count is read from the next byte.
      pending = 0;
      n = readIntToken(in, pending);
    }
    // Never store past the presized list: a count that does not fit makes
    // the list malformed.
    if (n < 0 || size_t(n) > values.size() - count) return false;
    std::fill_n(values.begin() + long(count), n, v);
    count += size_t(n);
    if (pending != '+') break;
    pending = nextByte(in);
  }
  return pending == '\t' && count == values.size();
}

bool GQBlock::read(IOHandle* in, char* contigBuf, int bufLen) {
  // The position is saved because finding out whether this is a block line consumes bytes; any
  // other line is given back by seeking here.
  const long mark = in->seek(0, 1);
  char head[6];
  const long got = in->read_until(head, sizeof head, '\t');
  // Marker and tab are exactly 6 bytes, so a shorter piece cannot be a block line.
  if (got < 6 || std::memcmp(head, kBlockLineMarker, 5) != 0 || head[5] != '\t') {
    in->seek(mark, 0);
    clearAtEnd();
    if (bufLen > 0) contigBuf[0] = '\0';
    return true;
  }

  int pending = 0;
  const int length = readIntToken(in, pending);
  if (pending != '\t') return false;
  pending = 0;
  gqLow = readIntToken(in, pending);
  if (pending != '\t') return false;
  pending = 0;
  gqHigh = readIntToken(in, pending);
  if (pending != '\t') return false;

  int n = 0;
  for (;;) {
    const int c = nextByte(in);
    if (c < 0) return false;
    if (c == '\t') break;
    // The longest name taken has bufLen - 2 characters: bufLen - 1 or more
    // make the line malformed.
    if (n + 1 >= bufLen - 1) return false;
    contigBuf[n++] = char(c);
  }
  contigBuf[n] = '\0';

  pending = 0;
  const int first = readIntToken(in, pending);
  if (pending != '\t') return false;
  start = uint32_t(first) - 1;
  end = start + uint32_t(length);

  const size_t size = length > 0 ? size_t(length) : 0;
  // The line's length field sizes all three lists, and each must then be filled exactly or the
  // line is malformed.
  bases.resize(size);
  dp.resize(size);
  gq.resize(size);

  size_t stored = 0;
  int c = nextByte(in);
  while (c != '\t' && c != -1) {
    int base = c;
    if (base == 0) base = nextByte(in);
    if (base < 0) return false;
    pending = 0;
    // In "AC2" the A is followed by no digit, so repeat is 0 and C comes back in pending as the
    // next base; C then takes 3 entries.
    const int repeat = readIntToken(in, pending);
    if (repeat < 0 || size_t(repeat) + 1 > size - stored) return false;
    std::fill_n(bases.begin() + long(stored), repeat + 1, char(base));
    stored += size_t(repeat) + 1;
    c = pending;
  }
  if (c != '\t' || stored != size) return false;

  if (!readRunLengthInts(in, dp) || !readRunLengthInts(in, gq)) return false;

  c = nextByte(in);
  minPL.clear();
  // A newline right after the GQ list means that the block has no minimum PLs.
  if (c == '\n') return true;
  pending = c;
  for (;;) {
    if (pending < 0) return false;
    minPL.push_back(readIntToken(in, pending));
    if (pending != ',') break;
    pending = nextByte(in);
  }
  return pending == '\n';
}

VCFRecord::VCFRecord(GQBlock& block, const char* contig, const char* sample) : VCFRecord() {
  // Blocks without positions never reach here from the engines; an "N"
  // keeps the line well-formed should one do so.
  ref = block.bases.empty() ? Allele::view("N", 1) : Allele::view(block.bases.data(), 1);
  alts.push_back(Allele::NON_REF);
  chrom = contig;
  pos = int(block.start);
  end = int(block.end);
  // The 0-based exclusive end equals the 1-based last position that END holds: start 99 and end
  // 150 cover positions 100 to 150.
  addInfoInt("END", int(block.end));

  // Sorts the caller's list in place, so block.dp no longer matches the positions afterwards. DP
  // is the upper median: 10, 12, 20, 30 gives 20.
  std::sort(block.dp.begin(), block.dp.end());
  if (!block.dp.empty()) {
    addFormatInt(sample, "MIN_DP", block.dp.front());
    addFormatInt(sample, "DP", block.dp[block.dp.size() / 2]);
  }

  // Tracks the two smallest PLs, whose difference is the GQ: 0, 30, 400 gives 30, and a tie such
  // as 0, 0, 30 gives 0.
  long lowest = 0, second = 0;
  for (size_t i = 0; i < block.minPL.size(); ++i) {
    const int pl = block.minPL[i];
    addFormatInt(sample, "PL", pl);
    if (i == 0) {
      lowest = pl;
      // Larger than an int PL can be, so the next value replaces it.
      second = long(1) << 40;
    } else if (pl < lowest) {
      second = lowest;
      lowest = pl;
    } else if (pl < second) {
      second = pl;
    }
  }

  std::string gt = "0";
  // With one alternate allele there is one more genotype than the ploidy: 3 PLs give "0/0", 2 give
  // "0".
  for (size_t i = 2; i < block.minPL.size(); ++i) gt += "/0";
  format[sample]["GT"].push_back(gt);
  // With a single PL, second would still be the placeholder, so no GQ is written.
  if (block.minPL.size() >= 2) addFormatInt(sample, "GQ", int(std::min(99L, second - lowest)));
}
