// Binary part files of sharded counting runs and the output road of both
// table forms. A part is a raw dump of the count tables in host byte order:
// the arguments, the layout, then per read-group slot its cell count (0 for
// an empty slot), its name and its cells (32 bytes each), and last the
// CRC-32 of every byte before it. Counts carry no redundancy of their own,
// so only the checksum tells a damaged part from a plausible one; a part
// without it (the plain layout) is still read. A part of a --shard run
// begins with its part stamp line (merge_parts.h), covered by the checksum;
// a part without it (written before parts recorded their shard) is read as
// it stands. The line goes first so that a part cut short still tells
// where it belongs, and a merge reads it without reading the counts.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/preprocess/qualcal/qualcal_counts.h"
#include "algo/output/output_file.h"
#include "base/error.h"
#include "base/message.h"
#include "readdata/stream/crc32.h"

namespace {

constexpr size_t kMaxStampLine = size_t(1) << 24;

// Continues the part's running CRC-32 over n bytes.
uint32_t crcOf(uint32_t crc, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<size_t>(n, size_t{1} << 30));
    crc = static_cast<uint32_t>(fast_crc32(crc, p, piece));
    p += piece;
    n -= static_cast<size_t>(piece);
  }
  return crc;
}

// Whether the last four bytes of `in` are the CRC-32 of every byte before
// them; true where the file cannot be read so far (its reader reports it).
// `in` is left where it was.
bool checksumHolds(std::FILE* in) {
  const long at = std::ftell(in);
  bool holds = true;
  if (at >= 0 && std::fseek(in, 0, SEEK_END) == 0) {
    const long size = std::ftell(in);
    if (size >= long(sizeof(uint32_t)) && std::fseek(in, 0, SEEK_SET) == 0) {
      uint32_t crc = 0;
      char buf[65536];
      size_t left = size_t(size) - sizeof(uint32_t);
      while (left > 0) {
        const size_t n = std::fread(buf, 1, std::min(left, sizeof buf), in);
        if (n == 0) break;
        crc = crcOf(crc, buf, n);
        left -= n;
      }
      uint32_t stored = 0;
      if (left == 0 && std::fread(&stored, 1, sizeof stored, in) == sizeof stored) holds = stored == crc;
    }
  }
  std::fseek(in, at, SEEK_SET);
  return holds;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class PartWriter {
 public:
  explicit PartWriter(std::FILE* out) : out_(out) {}
  template <class T>
  void put(T value) { bytes(&value, sizeof value); }
  void text(const std::string& s) {
    put<int32_t>(static_cast<int32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  void bytes(const void* data, size_t n) {
    crc_ = crcOf(crc_, data, n);
    if (ok_ && n && std::fwrite(data, 1, n, out_) != n) {
      ok_ = false;
      error_ = errno;
    }
  }
  // Ends the part with the checksum of everything written before it.
  void finish() {
    uint32_t crc = crc_;
    bytes(&crc, sizeof crc);
  }
  bool ok() const { return ok_; }
  // The system's error of the failed write.
  int error() const { return error_; }

 private:
  std::FILE* out_;
  uint32_t crc_ = 0;
  bool ok_ = true;
  int error_ = 0;
};

// Reads with every length checked before anything is allocated; a short
// read marks the file as cut.
class PartReader {
 public:
  explicit PartReader(std::FILE* in) : in_(in) {}
  template <class T>
  bool get(T& value) { return bytes(&value, sizeof value); }
  bool text(std::string& s) {
    int32_t n = 0;
    if (!get(n)) return false;
    if (n < 0 || n > kMaxText) return bad();
    s.resize(static_cast<size_t>(n));
    return bytes(s.data(), s.size());
  }
  bool bytes(void* data, size_t n) {
    if (!ok()) return false;
    if (n && std::fread(data, 1, n, in_) != n) cut_ = true;
    if (ok()) crc_ = crcOf(crc_, data, n);
    return ok();
  }
  // Reads the stamp line when the part starts with one (into `line`, empty
  // otherwise); false when it is cut short or longer than any stamp.
  bool stamp(std::string& line) {
    line.clear();
    std::string head(std::strlen(kPartStampPrefix), '\0');
    const long at = std::ftell(in_);
    if (std::fread(head.data(), 1, head.size(), in_) != head.size() || !isPartStampLine(head)) {
      std::fseek(in_, at, SEEK_SET);
      return true;
    }
    crc_ = crcOf(crc_, head.data(), head.size());
    line = head;
    char ch = 0;
    while (line.size() < kMaxStampLine && bytes(&ch, 1)) {
      line.push_back(ch);
      if (ch == '\n') return true;
    }
    return ok() && bad();
  }
  // Reads the closing checksum: false when it is cut short, does not match
  // the bytes read, or bytes follow it (malformed). A part that ends right
  // after its cells is the plain layout without the checksum, which earlier
  // writers made: it is taken as it stands.
  bool finish() {
    const uint32_t want = crc_;
    uint32_t stored = 0;
    const size_t got = std::fread(&stored, 1, sizeof stored, in_);
    if (got == 0 && std::feof(in_)) return true;
    if (got != sizeof stored) {
      cut_ = true;
      return false;
    }
    if (stored != want || std::fgetc(in_) != EOF) return bad();
    return true;
  }
  bool bad() {
    malformed_ = true;
    return false;
  }
  bool ok() const { return !cut_ && !malformed_; }
  bool cut() const { return cut_; }

  static constexpr int32_t kMaxText = 1 << 20;
  static constexpr int32_t kMaxSlots = 1 << 20;

 private:
  std::FILE* in_;
  uint32_t crc_ = 0;
  bool cut_ = false;
  bool malformed_ = false;
};

void writeArgs(PartWriter& w, const qualcal::QualCalArgs& a) {
  w.put<int32_t>(a.maxQuality);
  w.text(a.binaryTagName);
  w.put<int32_t>(static_cast<int32_t>(a.covariates.size()));
  for (const std::string& c : a.covariates) w.text(c);
  w.text(a.defaultPlatform);
  w.put<int8_t>(a.deletionsDefaultQuality);
  w.text(a.forcePlatform);
  w.put<int32_t>(a.indelsContextSize);
  w.put<int8_t>(a.insertionsDefaultQuality);
  w.put<int8_t>(a.lowQualityTail);
  w.put<int32_t>(a.maximumCycleValue);
  w.put<int32_t>(a.mismatchesContextSize);
  w.put<int8_t>(a.mismatchesDefaultQuality);
  w.put<uint8_t>(a.noStandardCovs ? 1 : 0);
  w.put<int32_t>(a.quantizingLevels);
  w.put<double>(a.prior);
  w.put<uint8_t>(a.runWithoutDbsnp ? 1 : 0);
  w.put<int32_t>(a.minQuality);
  w.put<int32_t>(a.identityQuantization);
  w.put<uint8_t>(a.contextTailQuality);
}

bool readArgs(PartReader& r, qualcal::QualCalArgs& a) {
  int32_t covariates = 0;
  uint8_t noStandard = 0, withoutDbsnp = 0;
  r.get(a.maxQuality);
  r.text(a.binaryTagName);
  if (!r.get(covariates)) return false;
  if (covariates < 0 || covariates > 64) return r.bad();
  a.covariates.assign(static_cast<size_t>(covariates), std::string());
  for (std::string& c : a.covariates) r.text(c);
  r.text(a.defaultPlatform);
  r.get(a.deletionsDefaultQuality);
  r.text(a.forcePlatform);
  r.get(a.indelsContextSize);
  r.get(a.insertionsDefaultQuality);
  r.get(a.lowQualityTail);
  r.get(a.maximumCycleValue);
  r.get(a.mismatchesContextSize);
  r.get(a.mismatchesDefaultQuality);
  r.get(noStandard);
  r.get(a.quantizingLevels);
  r.get(a.prior);
  r.get(withoutDbsnp);
  r.get(a.minQuality);
  r.get(a.identityQuantization);
  r.get(a.contextTailQuality);
  a.noStandardCovs = noStandard != 0;
  a.runWithoutDbsnp = withoutDbsnp != 0;
  return r.ok();
}

}  // namespace

void QualCalCounts::writeTable(const std::string& path, bool partFile, const std::string& partStamp) {
  if (path.empty()) return;
  OutputFile output(path, {});
  output.create();
  // The first failure's reason: a later call may set errno again.
  int err = 0;
  auto note = [&err](bool failed) {
    if (failed && err == 0) err = errno ? errno : EIO;
  };
  File out(std::fopen(output.writePath().c_str(), "wb"));
  note(!out);
  if (out && partFile) {
    PartWriter w(out.get());
    w.bytes(partStamp.data(), partStamp.size());
    writeArgs(w, args);
    w.put<int32_t>(qualcal::kQualityCount);
    for (int e = 0; e < 3; ++e) w.put<int32_t>(blockSize[e]);
    w.put<int32_t>(minCountQuality);
    w.put<int32_t>(contextWidth(0) * qualcal::kQualityCount);
    w.put<int32_t>(contextWidth(1) * qualcal::kQualityCount);
    w.put<int32_t>(minCycle);
    w.put<int32_t>(maxCycle);
    w.put<int32_t>(static_cast<int32_t>(cellArrays.size()));
    for (size_t i = 0; i < cellArrays.size(); ++i) {
      if (!cellArrays[i]) {
        w.put<int32_t>(0);
        continue;
      }
      w.put<int32_t>(cellsPerReadGroup);
      w.text(i < readGroupNames.size() ? readGroupNames[i] : std::string());
      w.bytes(cellArrays[i].get(), sizeof(Cell) * static_cast<size_t>(cellsPerReadGroup));
    }
    w.finish();
    if (!w.ok() && err == 0) err = w.error() ? w.error() : EIO;
  } else if (out) {
    std::string text;
    writeTableText(text);
    note(std::fwrite(text.data(), 1, text.size(), out.get()) != text.size());
  }
  if (out) {
    note(std::fflush(out.get()) != 0);
    note(std::fclose(out.release()) != 0);
  }
  if (err != 0) throw std::invalid_argument("QualCal: failed to write table file " + path + ", " + errno_text(err));
  output.commit();
}

std::vector<QualCalCounts::CellArray> QualCalCounts::readPartFile(const std::string& path) {
  const std::string failure = "QualCal: failed to read part file " + path;
  File in(std::fopen(path.c_str(), "rb"));
  if (!in) {
    print_message("Error: failed to open part file %s\n", path.c_str());
    throw std::invalid_argument(failure);
  }
  PartReader r(in.get());
  qualcal::QualCalArgs partArgs;
  int32_t qualityCount = 0, minCount = 0, contextM = 0, contextI = 0, low = 0, high = 0, slots = 0;
  std::array<int32_t, 3> blocks{};
  std::string stampLine;
  r.stamp(stampLine);
  readArgs(r, partArgs);
  r.get(qualityCount);
  for (int32_t& b : blocks) r.get(b);
  r.get(minCount);
  r.get(contextM);
  r.get(contextI);
  r.get(low);
  r.get(high);
  r.get(slots);
  auto refuse = [&](const char* why) {
    // A stamped part always ends with its checksum: one whose bytes were
    // moved is named as damaged, not by what the moved bytes seem to say.
    if (!stampLine.empty() && !checksumHolds(in.get())) why = "is damaged: its checksum does not match its bytes";
    print_message("Error: part file %s %s\n", path.c_str(), why);
    throw std::invalid_argument(failure);
  };
  if (r.cut()) {
    print_message("File %s terminated unexpectedly\n", path.c_str());
    throw std::invalid_argument(failure);
  }
  if (!r.ok()) refuse("is malformed");
  // The cells are added by position: a part counted with another layout
  // would be added into the wrong cells (or read past its own).
  if (partArgs.maximumCycleValue != args.maximumCycleValue && !partsRead_ && countedNothing()) {
    if (partArgs.maximumCycleValue < 1 || partArgs.maximumCycleValue > maxCycleLimit())
      refuse("has an impossible layout");
    args.maximumCycleValue = partArgs.maximumCycleValue;
    computeLayout();
  }
  if (partArgs.maxQuality != args.maxQuality || qualityCount != qualcal::kQualityCount ||
      partArgs.mismatchesContextSize != args.mismatchesContextSize ||
      partArgs.indelsContextSize != args.indelsContextSize ||
      partArgs.maximumCycleValue != args.maximumCycleValue || blocks != blockSize ||
      contextM != contextWidth(0) * qualcal::kQualityCount ||
      contextI != contextWidth(1) * qualcal::kQualityCount || low != minCycle || high != maxCycle)
    refuse("has another layout than the tables it is added to");
  if (slots < 0 || slots > PartReader::kMaxSlots) refuse("is malformed");
  std::vector<std::pair<std::string, CellArray>> parts;
  for (int32_t s = 0; s < slots; ++s) {
    int32_t count = 0;
    if (!r.get(count)) break;
    if (count == 0) continue;
    if (count != cellsPerReadGroup) refuse("has another layout than the tables it is added to");
    std::string name;
    if (!r.text(name)) break;
    CellArray cells = std::make_unique<Cell[]>(static_cast<size_t>(count));
    if (!r.bytes(cells.get(), sizeof(Cell) * static_cast<size_t>(count))) break;
    parts.emplace_back(std::move(name), std::move(cells));
  }
  if (r.ok() && !r.finish() && !r.cut()) refuse("is damaged: its checksum does not match its bytes");
  if (r.cut()) {
    print_message("File %s terminated unexpectedly\n", path.c_str());
    throw std::invalid_argument(failure);
  }
  if (!r.ok()) refuse("is malformed");
  args = partArgs;  // the last part read sets the arguments
  partsRead_ = true;
  // Slots are matched by read-group name: parts of other runs may number
  // their groups differently.
  std::vector<CellArray> arrays;
  for (auto& [name, cells] : parts) {
    int32_t index = addReadGroup(name);
    if (arrays.size() <= static_cast<size_t>(index)) arrays.resize(static_cast<size_t>(index) + 1);
    arrays[index] = std::move(cells);
  }
  arrays.resize(cellArrays.size());
  return arrays;
}

MergePart readQualCalPartStamp(const std::string& path) {
  MergePart part;
  part.path = path;
  checkRegularPart("QualCal", path);
  checkPartCompression("QualCal", path, true);
  File in(std::fopen(path.c_str(), "rb"));
  if (!in) {
    print_message("Error: failed to open part file %s\n", path.c_str());
    throw std::invalid_argument("QualCal: failed to read part file " + path);
  }
  // Said here, before the merge takes the part for one without a stamp.
  PartReader r(in.get());
  std::string line;
  if (!r.stamp(line)) {
    if (r.cut()) throw std::invalid_argument("QualCal: partial file " + path + " is cut short inside its part line");
    throw std::invalid_argument("QualCal: " + path + ": malformed part line");
  }
  if (line.empty()) return part;
  try {
    part.stamped = parsePartStampLine(line, part.stamp);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("QualCal: " + path + ": " + e.what());
  }
  return part;
}
