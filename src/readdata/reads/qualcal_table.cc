/*
 * Loads a recalibration table file and turns it into byte tables that rewrite the base, insertion
 * and deletion qualities of reads. load() checks and parses five tables in a fixed order into row
 * maps; unless the object is plot-only, buildApplyTables() then folds those maps into one flat
 * lookup table per read group and event type and clears them. recalibrate() rewrites a read in one
 * rolling pass when its cycles all have slots, and otherwise goes through recalibrateByKeys(),
 * which builds key arrays first. Both index the same table layout, so a change to it must reach
 * the builder and both readers. writePlotCsv() works from the row maps instead, so it needs a
 * plot-only load.
 */
#include "readdata/reads/qualcal_table.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "base/error.h"
#include "base/input_file.h"
#include "base/message.h"
#include "base/parse.h"
#include "readdata/reads/qualcal_text.h"
#include "readdata/reads/read.h"

using qualcal::QualCalCell;

// ------------------------------------------------------------ quantization

void QualQuantizationMap::reset(int32_t n) {
  // A negative n gives empty vectors rather than a huge size after the cast to size_t.
  quantized.assign(static_cast<size_t>(std::max(n, 0)), 0);
  count.assign(static_cast<size_t>(std::max(n, 0)), 0);
}

// Maps each quality to itself and sets the counts back to zero, because reset() runs first to size
// the vectors the loop writes into.
void QualQuantizationMap::setIdentity(int32_t n) {
  reset(n);
  for (int32_t q = 0; q < n; ++q) quantized[q] = static_cast<uint8_t>(q);
}

// Rewrites the current map through a table m built from the sorted levels. Qualities up to 5
// normally stay as they are, and those between two levels go to one of the two. Without levels the
// map is left alone.
void QualQuantizationMap::applyStaticLevels(std::vector<int32_t> levels, bool roundDown) {
  if (levels.empty()) return;
  if (levels.size() == 1) {
    // With one level there is nothing to choose between, so everything above 5 takes it.
    for (uint8_t& v : quantized)
      if (v > 5) v = static_cast<uint8_t>(levels[0]);
    return;
  }
  std::sort(levels.begin(), levels.end());
  constexpr int kSize = 254;
  uint8_t m[kSize];
  for (int v = 0; v < kSize; ++v) m[v] = static_cast<uint8_t>(std::min(v, 5));
  // Probability that a base call is right at quality x. Distances are compared on this scale, not
  // in quality units, which pulls values towards the upper level.
  auto accuracy = [](int x) { return 1 - std::pow(10.0, -x / 10.0); };
  int b = 6;
  double c = accuracy(6);
  for (int32_t p : levels) {
    // Fills the gap from the level below (b, at first 6) up to p. With levels 10 and 20,
    // accuracy(12) is 0.937, nearer to 0.900 than to 0.990, so 12 becomes 10; accuracy(13) is
    // 0.950, so 13 becomes 20. With roundDown both become 10.
    for (int v = b; v < p && v < kSize; ++v) {
      if (roundDown) m[v] = static_cast<uint8_t>(b);
      else m[v] = static_cast<uint8_t>(accuracy(v) - c > accuracy(p) - accuracy(v) ? p : b);
    }
    b = p;
    c = accuracy(p);
  }
  // Qualities at or above the highest level all fall to it; max() keeps the start index from going
  // negative.
  for (int v = std::max(levels.back(), 0); v < kSize; ++v) m[v] = static_cast<uint8_t>(levels.back());
  // m has 254 entries, so 254 and 255 bypass it and keep their value.
  for (uint8_t& v : quantized) v = v < kSize ? m[v] : v;
}

// Reads one row of quality, count and quantized score. False stops the load; a quality outside the
// map is reported and dropped, yet returns true so that loading goes on. The map must already have
// its size from reset().
bool QualQuantizationMap::parseRow(char* line) {
  qualcal::RowFields row;
  if (!qualcal::splitRow(line, 3, row)) return false;
  int32_t quality = 0, quantizedScore = 0;
  int64_t n = 0;
  if (!qualcal::rowInt(row.fields[0], row.line, &quality, INT32_MIN, INT32_MAX) ||
      !qualcal::rowLong(row.fields[1], row.line, &n, 0, INT64_MAX) ||
      !qualcal::rowInt(row.fields[2], row.line, &quantizedScore, 0, 255))
    return false;
  if (quality < 0 || static_cast<size_t>(quality) >= quantized.size()) {
    print_message("Error: the quantization level %d exceeds the maximum %zu in this line: %s\n",
            quality, quantized.size(), row.line.c_str());
    return true;
  }
  quantized[quality] = static_cast<uint8_t>(quantizedScore);
  count[quality] = static_cast<uint64_t>(n);
  return true;
}

// ------------------------------------------------------------ reading

QualCalTable::QualCalTable(std::string path, bool plotOnly)
    : path_(std::move(path)), plotOnly_(plotOnly) {}

// Turns a failed read into an exception. Rows parsed before the fault stay in the members, since
// nothing clears them.
void QualCalTable::load() {
  if (!readFile())
    throw ComponentError(ErrorKind::input, "QualCal", "Error: QualCal failed to load table file " + path_);
}

// Stores the levels for buildApplyTables(), so it must be called before load() to have an effect.
// An empty list leaves the qualities unquantized.
void QualCalTable::setStaticQuantization(const std::vector<int32_t>& levels) {
  staticLevels_ = levels;
  staticQuantization_ = true;
  if (levels.empty()) print_message("Warning: the static quantization level is 0!\n");
}

namespace {

// unique_ptr calls its deleter for non-null pointers only, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One line without its newline (and without a CR before it); false at the
// end of the file or on a read error.
bool readLine(std::FILE* in, std::string& line) {
  line.clear();
  int c;
  // Tells an empty line from the end of the file: a lone newline sets it and yields an empty line,
  // which the separators between tables rely on. A last line without a newline counts too.
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Keeps empty fields, so positions stay fixed: "a::b" gives three fields, and an empty line gives
// one empty field.
std::vector<std::string> splitColons(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ':') fields.emplace_back();
    else fields.back() += c;
  }
  return fields;
}

// Digits only, with one ';' allowed after them (the Arguments header).
bool headerCount(const std::string& text, int64_t* value) {
  // "17;" gives 17, while "17;;", "-1" and an empty field are refused. The upper bound of
  // INT32_MAX lets the caller narrow the row count without loss.
  std::string digits = text;
  if (!digits.empty() && digits.back() == ';') digits.pop_back();
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  return parse_whole_long(digits.c_str(), value, 0, INT32_MAX) == 0;
}

bool wrongFormat() {
  print_message("Error: wrong format for quality table\n");
  return false;
}

}  // namespace

bool QualCalTable::readFile() {
  // Read once, start to end: a fed FIFO serves.
  std::string fault = inputFileFault("Recalibration table", path_, InputRead::streams);
  if (fault.empty()) fault = emptyInputFault("Recalibration table", path_);
  if (!fault.empty()) {
    print_message("Error: %s\n", fault.c_str());
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path_.c_str(), "rb"));
  if (!in) {
    print_message("Error: failed to open table file %s: %s\n", path_.c_str(), std::strerror(errno));
    return false;
  }
  if (!readTables(in.get())) return false;
  // Plot-only objects skip this step because it clears the rows that writePlotCsv() needs.
  if (!plotOnly_) buildApplyTables();
  return true;
}

// Each table is a line with its sizes, a title line, a line of column names, the rows and a
// separator. The table order matters beyond the format: later rows are checked against args from
// table 0 and against the read groups from table 2.
bool QualCalTable::readTables(std::FILE* in) {
  std::string line;
  auto readFailed = [&] {
    print_message("Error: failed to read table file %s\n", path_.c_str());
    return false;
  };
  if (!readLine(in, line)) return readFailed();
  // Only this system's own five-table files are accepted: a foreign or cut
  // file would otherwise load partly and recalibrate partly.
  if (line != qualcal::kTableMagic) return wrongFormat();
  // Expected column counts, indexed by table; the declared count must match before a row is
  // parsed.
  static const int64_t kColumns[5] = {2, 3, 6, 6, 8};
  for (int table = 0; table < 5; ++table) {
    if (!readLine(in, line)) return readFailed();
    std::vector<std::string> head = splitColons(line);
    int64_t columns = 0, rows = 0;
    if (head.size() < 4 || !headerCount(head[2], &columns) || !headerCount(head[3], &rows))
      return wrongFormat();
    if (!readLine(in, line)) return readFailed();
    std::vector<std::string> title = splitColons(line);
    if (title.size() < 3) return wrongFormat();
    const std::string& name = title[2];
    if (name != qualcal::kTableNames[table]) {
      print_message("Error: expecting %d-th table %s but got %s\n", table,
              qualcal::kTableNames[table], name.c_str());
      return false;
    }
    if (!readLine(in, line)) return readFailed();  // column names
    if (columns != kColumns[table]) {
      print_message("Error: there should be %ld columns but got %ld in this table: %s\n",
              static_cast<long>(kColumns[table]), static_cast<long>(columns), name.c_str());
      return false;
    }
    // Sizes the map to the declared row count before its rows arrive, since parseRow() uses that
    // size as the bound for qualities.
    if (table == 1) quantization_.reset(static_cast<int32_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
      if (!readLine(in, line)) {
        print_message("Error: table file terminates prematurely: %s\n", path_.c_str());
        return false;
      }
      // The row parsers take a writable, zero-terminated char*, so each gets its own copy of the
      // line.
      std::vector<char> buffer(line.begin(), line.end());
      buffer.push_back(0);
      bool ok = false;
      switch (table) {
        case 0: ok = args.parseRow(buffer.data()); break;
        case 1: ok = quantization_.parseRow(buffer.data()); break;
        case 2: ok = parseReadGroupRow(buffer.data()); break;
        case 3: ok = parseQualityRow(buffer.data()); break;
        default: ok = parseCovariateRow(buffer.data()); break;
      }
      if (!ok) return false;
    }
    // The line's content is not checked, but it must exist after the last table too, so a file
    // that ends right after its last row is refused.
    if (!readLine(in, line)) return readFailed();  // the empty separator
  }
  return true;
}

namespace {

// A row whose keys an earlier row already had: a written table holds each
// key once, so a repeat is damage (a changed letter of a key), not data.
bool repeatedRow(bool repeated, const std::string& line) {
  if (repeated) print_message("Error: repeated row in this line: %s\n", line.c_str());
  return repeated;
}

}  // namespace

// Stores the read group's totals for one event type, keyed by group and event. An event index
// above 2 fails the load.
bool QualCalTable::parseReadGroupRow(char* text) {
  qualcal::RowFields row;
  if (!qualcal::splitRow(text, 6, row)) return false;
  const std::vector<char*>& f = row.fields;
  int event = qualcal::eventTypeIndex(f[1]);
  if (event > 2) return false;
  QualCalCell cell;
  if (!cell.parse(f[3], f[4], f[5], row.line)) return false;
  if (repeatedRow(!readGroupRows_[f[0]].emplace(event, cell).second, row.line)) return false;
  // Registers the group with an empty range even before it has quality rows; knownReadGroup()
  // tests for this entry.
  qualityRange_.try_emplace(f[0]);
  return true;
}

// Converts a printed score to the code stored in reads by adding the event's offset. Returns -1
// for a row to skip, with a warning, and -2 for a row that must fail the load. With a maxQuality
// of 93, code 93 is kept and 94 is skipped.
int QualCalTable::rowCode(const char* text, int event, const std::string& line) {
  int32_t score = 0;
  // The lower bound of minus the offset keeps the code from going below zero.
  if (!qualcal::rowInt(text, line, &score, -qualcal::eventCodeOffset(event), INT32_MAX)) return -2;
  // The sum is made in 64 bits because a score near INT32_MAX plus the offset would overflow 32.
  int64_t code = int64_t{score} + qualcal::eventCodeOffset(event);
  if (code > args.maxQuality || code >= 256) {
    print_message("Warning: skip this large score %s in this line: %s\n", text, line.c_str());
    return -1;
  }
  return static_cast<int>(code);
}

// Must run before the callers index qualityRange_ with the name, since operator[] would create the
// entry and make an unknown group look known.
bool QualCalTable::knownReadGroup(const std::string& name, const std::string& line) {
  if (qualityRange_.count(name)) return true;
  // Without a RecalTable0 row the group has no prior to build on.
  print_message("Error: read group %s is not in RecalTable0 in this line: %s\n", name.c_str(),
          line.c_str());
  return false;
}

// Stores the totals for one group, event and quality code, and widens the code range that later
// sizes the lookup table. A score too large to use skips the row without failing the load.
bool QualCalTable::parseQualityRow(char* text) {
  qualcal::RowFields row;
  if (!qualcal::splitRow(text, 6, row)) return false;
  const std::vector<char*>& f = row.fields;
  int event = qualcal::eventTypeIndex(f[2]);
  if (event > 2) return false;
  int code = rowCode(f[1], event, row.line);
  if (code == -1) return true;
  if (code < 0 || !knownReadGroup(f[0], row.line)) return false;
  QualCalCell cell;
  if (!cell.parse(f[1], f[4], f[5], row.line)) return false;
  qualityRange_[f[0]][event].widen(code);
  if (repeatedRow(!qualityRows_[f[0]][event].emplace(code, cell).second, row.line)) return false;
  return true;
}

bool QualCalTable::parseCovariateRow(char* text) {
  qualcal::RowFields row;
  if (!qualcal::splitRow(text, 8, row)) return false;
  const std::vector<char*>& f = row.fields;
  int event = qualcal::eventTypeIndex(f[4]);
  if (event > 2) return false;
  int code = rowCode(f[1], event, row.line);
  if (code == -1) return true;
  if (code < 0 || !knownReadGroup(f[0], row.line)) return false;
  // Widened before the covariate is looked at, so a row skipped below for its large cycle still
  // gives its code a block of cells.
  qualityRange_[f[0]][event].widen(code);
  const std::string kind = f[3];
  const std::string value = f[2];
  bool isCycle = kind == "Cycle";
  if (isCycle) {
    int32_t cycle = 0;
    // The lower bound is -INT_MAX, not INT_MIN, because std::abs of INT_MIN overflows.
    if (!qualcal::rowInt(f[2], row.line, &cycle, -INT_MAX, INT_MAX)) return false;
    if (std::abs(cycle) > args.maximumCycleValue) {
      print_message("Warning: skip this large cycle %d in this line: %s\n", cycle,
              row.line.c_str());
      return true;
    }
    // The cycle range is shared by all groups and events, so their tables have the same number of
    // cycle slots.
    cycleLow_ = std::min(cycleLow_, cycle);
    cycleHigh_ = std::max(cycleHigh_, cycle);
  } else if (kind == "Context") {
    if (static_cast<int32_t>(value.size()) != args.contextSize(event)) {
      print_message("Error: length of context %s does not meet the requirement in this line: %s\n",
              value.c_str(), row.line.c_str());
      return false;
    }
    // Together with the length check this guarantees that contextKeyOf() yields a key below 4 to
    // the power of the context size, inside the table block.
    if (value.find_first_not_of("ACGT") != std::string::npos) {
      print_message("Error: invalid context %s in this line: %s\n", value.c_str(),
              row.line.c_str());
      return false;
    }
  } else {
    print_message("Error: unknown covariate %s in this line: %s\n", kind.c_str(),
            row.line.c_str());
    return false;
  }
  QualCalCell cell;
  if (!cell.parse(f[1], f[6], f[7], row.line)) return false;
  auto& cells = (isCycle ? cycleRows_ : contextRows_)[f[0]][event][code];
  if (repeatedRow(!cells.emplace(value, cell).second, row.line)) return false;
  return true;
}

// ------------------------------------------------------------ lookup tables

int32_t QualCalTable::cycleSlots() const {
  // One slot per cycle from lowest to highest, plus a last one for bases without a usable cycle:
  // -100 to 100 gives 201 + 1 = 202. Without cycle rows that last slot is the only one.
  return cycleLow_ <= cycleHigh_ ? cycleHigh_ - cycleLow_ + 2 : 1;
}

namespace {

// Packs two bits per base with the first base lowest, so base indexes 1 then 2 give 1 + 2 * 4 = 9.
// applyEvents() rolls its keys into the same layout; the two must agree or reads would hit the
// wrong cells.
int32_t contextKeyOf(const std::string& text) {
  int32_t key = 0;
  for (size_t i = 0; i < text.size(); ++i)
    key |= static_cast<int32_t>(qualcal::baseIndex(text[i])) << (2 * i);
  return key;
}

}  // namespace

// Works out each cell in steps: read group, then quality code, then context and cycle, each
// estimate serving as the prior of the next. The fills go from broad to narrow and overwrite each
// other, so their order must stay.
void QualCalTable::buildApplyTables() {
  const int32_t maxQ = args.maxQuality;
  // Replaces the map read from the file; the applied tables use identity or the static levels.
  quantization_.setIdentity(maxQ + 1);
  if (staticQuantization_) quantization_.applyStaticLevels(staticLevels_, roundDown);
  const int32_t D = cycleSlots();
  lookupTables_.assign(readGroupRows_.size() * 3, {});
  lookupRanges_.assign(readGroupRows_.size() * 3, Range());
  lookupOffsets_.assign(readGroupRows_.size() * 3 * 256, -1);
  // Numbers the groups in iteration order. Group and event together select slot rg * 3 + event in
  // the lookup vectors.
  int32_t index = 0;
  for (auto& [group, events] : readGroupRows_) {
    const int32_t rg = index++;
    readGroupIndexMap_[group] = rg;
    for (auto& [event, rgCell] : events) {
      const int32_t offset = qualcal::eventCodeOffset(event);
      // Turns an estimate into the byte to store: rounded, held between 1 and maxQ, quantized,
      // then shifted by the event's offset. The cap also keeps v inside the map's maxQ + 1
      // entries. For example 0.3 becomes 1 and 29.5 becomes 30 before quantization.
      auto Q = [&](double x) -> uint8_t {
        double r = std::round(x);  // halves away from zero
        int v = r < 1 ? 1 : r > maxQ ? maxQ : static_cast<int>(r);
        if (v > (maxQ & 0xff)) v = maxQ & 0xff;
        return static_cast<uint8_t>(quantization_.quantized[v] + offset);
      };
      const Range range = qualityRange_[group][event];
      lookupRanges_[rg * 3 + event] = range;
      // Contexts of this size plus one null context. With context size 2 and 202 cycle slots, a
      // code owns 17 * 202 = 3434 cells.
      const int32_t W = (1 << (2 * args.contextSize(event))) + 1;
      const size_t cellsPerQuality = static_cast<size_t>(W) * D;
      std::vector<uint8_t>& table = lookupTables_[rg * 3 + event];
      // Entry 0 holds the group's own value for codes outside the range; the blocks of the codes
      // lo to hi follow. An empty range leaves that one entry.
      table.assign(range.hi < range.lo ? 1 : 1 + (range.hi - range.lo + 1) * cellsPerQuality, 0);
      // A configured prior replaces the reported quality for mismatches only, event 0.
      const double prior = args.prior > 0 && event == 0 ? args.prior : rgCell.reportedQuality;
      const double rgQuality = rgCell.empiricalQuality(maxQ, prior);
      // Kept as prior plus difference: in floating point this can differ from rgQuality in the
      // last bits, which matters when a value rounds at a half.
      const double base = prior + (rgQuality - prior);
      std::fill(table.begin(), table.end(), Q(base));
      // Where a code's cells start (1 on), 0 for the table's one value,
      // -1 for codes left as they are.
      int64_t* offsets = lookupOffsets_.data() + static_cast<size_t>(rg * 3 + event) * 256;
      for (int code = 0; code < 256; ++code)
        offsets[code] = code < args.minQuality ? -1
                        : code < range.lo || code > range.hi
                            ? 0
                            : 1 + (code - range.lo) * static_cast<int64_t>(cellsPerQuality);
      auto at = [&](int code, int32_t context, int32_t slot) -> uint8_t& {
        return table[1 + (code - range.lo) * cellsPerQuality + static_cast<size_t>(context) * D +
                     slot];
      };
      EventCells& qualities = qualityRows_[group][event];
      // Gives each code's whole block its quality-level value. It must run before the context and
      // cycle loops, because priorOf() reads the cachedEmpirical of these cells.
      for (auto& [code, cell] : qualities) {
        double p = cell.empiricalQuality(maxQ, base);
        std::fill_n(&at(code, 0, 0), cellsPerQuality, Q(base + (p - base)));
      }
      auto priorOf = [&](int code) {
        auto it = qualities.find(code);
        return it == qualities.end() ? base : it->second.cachedEmpirical;
      };
      // Context shifts by code and key, kept so that the cycle loop can add them to its own.
      std::map<int, std::map<int32_t, double>> contextDelta;
      for (auto& [code, cells] : contextRows_[group][event]) {
        double z = priorOf(code);
        for (auto& [text, cell] : cells) {
          int32_t key = contextKeyOf(text);
          double p = cell.empiricalQuality(maxQ, z);
          contextDelta[code][key] = p - z;
          // Covers all cycle slots of the context, the null slot included; cells without a cycle
          // row keep this value.
          std::fill_n(&at(code, key, 0), D, Q(z + (p - z)));
        }
      }
      for (auto& [code, cells] : cycleRows_[group][event]) {
        double z = priorOf(code);
        const std::map<int32_t, double>& deltas = contextDelta[code];
        for (auto& [text, cell] : cells) {
          int32_t cycle = std::atoi(text.c_str());
          int32_t slot = cycle >= cycleLow_ && cycle <= cycleHigh_ ? cycle - cycleLow_ : D - 1;
          double dy = cell.empiricalQuality(maxQ, z) - z;
          // Runs over all contexts, the null one at W - 1 too, because both shifts add up. With z
          // 30, a context shift of -2 and a cycle shift of -1.5, the cell gets 26.5, rounded to
          // 27. A context without a row adds nothing.
          for (int32_t c = 0; c < W; ++c) {
            auto d = deltas.find(c);
            at(code, c, slot) = Q(d == deltas.end() ? z + dy : z + d->second + dy);
          }
        }
      }
    }
  }
  // The lookup tables now hold what applying needs, so the parsed rows are dropped; writePlotCsv()
  // would find none after this.
  readGroupRows_.clear();
  qualityRows_.clear();
  contextRows_.clear();
  cycleRows_.clear();
  qualityRange_.clear();
}

// Gives -1 for an unknown group, which recalibrate() answers with 0, leaving the read as it was.
// The index exists once buildApplyTables() has run.
int32_t QualCalTable::readGroupIndex(const std::string& name) const {
  auto it = readGroupIndexMap_.find(name);
  return it == readGroupIndexMap_.end() ? -1 : it->second;
}

// ------------------------------------------------------------ applying

namespace {

// The codes of one event type of a read, with their lookup: `offsets` as
// QualCalTable keeps them, `table` the byte table.
struct EventCodes {
  uint8_t* codes;
  const int64_t* offsets;
  const uint8_t* table;
};

// kCount event types of one read that share their keys (a context size and
// the cycle kind: indel cycles null the first and last four bases)
// rewritten in one pass in sequencing order (offset i = length - 1 - t on
// the reverse strand, with complemented bases); contexts rolled as
// qualcal::contextKeys rolls them, cycle slot of offset i firstCycle + i *
// cycleStep.
template <bool kReverse, int kCount, bool kIndelCycles>
void applyEvents(const EventCodes* eventsIn, const char* bases, int32_t length, int32_t tail,
                 int32_t middle, int32_t k, int32_t D, int32_t firstCycle, int32_t cycleStep) {
  // Local copies: the code stores cannot touch them, so they stay in
  // registers.
  EventCodes events[kCount];
  for (int e = 0; e < kCount; ++e) events[e] = eventsIn[e];
  const int32_t nullContext = 1 << (2 * k);
  const int32_t top = 2 * (k - 1);
  const int32_t nullCycle = D - 1;
  const uint8_t* codeOf =
      kReverse ? qualcal::kComplementIndexTable.data() : qualcal::kBaseIndexTable.data();
  auto offsetOf = [&](int32_t t) { return kReverse ? length - 1 - t : t; };
  auto rewrite = [&](int32_t i, int32_t context) {
    int32_t cycle = firstCycle + i * cycleStep;
    // A read of length 10 keeps its cycles at offsets 4 and 5; below length 9 no offset does.
    if (kIndelCycles && !(i >= 4 && i <= length - 5)) cycle = nullCycle;
    const int64_t cell = static_cast<int64_t>(context) * D + cycle;
    for (int e = 0; e < kCount; ++e) {
      uint8_t* codes = events[e].codes;
      // The old code selects the block, so it is read before being overwritten; a negative offset
      // leaves it as it is.
      const int64_t offset = events[e].offsets[codes[i]];
      if (offset > 0) codes[i] = events[e].table[offset + cell];
      else if (offset == 0) codes[i] = events[e].table[0];
    }
  };
  // The middle in sequencing order; contexts only there.
  int32_t from = kReverse ? length - tail - middle : tail;
  int32_t to = from + middle;
  // Too few bases for one full context: the last loop then handles the whole read with null
  // contexts.
  if (k <= 0 || middle < k) from = to = 0;
  int32_t t = 0;
  for (; t < from; ++t) rewrite(offsetOf(t), nullContext);
  // Counts the bases still missing before a key is full. With k = 2 the first base gets the null
  // context and the second a real key.
  int32_t key = 0, pending = k - 1;
  for (; t < to; ++t) {
    const int32_t i = offsetOf(t);
    const uint8_t code = codeOf[static_cast<uint8_t>(bases[i])];
    int32_t context = nullContext;
    if (code > 3) {
      // A base outside A, C, G and T breaks the context, so k fresh bases are needed before the
      // next key.
      pending = k - 1;
      key = 0;
    } else {
      // Drops the oldest base from the low bits and puts the new one on top.
      key = (key >> 2) | (static_cast<int32_t>(code) << top);
      if (pending > 0) --pending;
      else context = key;
    }
    rewrite(i, context);
  }
  for (; t < length; ++t) rewrite(offsetOf(t), nullContext);
}

}  // namespace

// Rewrites the given quality arrays in place; a null array is skipped. Returns 0 when the read
// group or platform is unknown, and 1 otherwise, even for an empty read.
int QualCalTable::recalibrate(int32_t readGroup, int32_t length, const char* bases,
                              int32_t platform, bool reverse, bool paired, bool secondOfPair,
                              uint8_t* quals, char* insQuals, char* delQuals) const {
  if (readGroup < 0 || platform < 0) return 0;
  if (length <= 0) return 1;
  // One pass per key kind, keys made on the way, for reads whose every
  // cycle has its slot; the rest go through the key arrays.
  const bool negate = paired && secondOfPair;
  // Second reads of a pair count their cycles downwards from -1, so length 100 needs -100 to -1 in
  // the table instead of 1 to 100.
  const int32_t lowest = negate ? -length : 1, highest = negate ? -1 : length;
  if (!qualcal::isDiscretePlatform(platform) || length > args.maximumCycleValue ||
      lowest < cycleLow_ || highest > cycleHigh_)
    return recalibrateByKeys(readGroup, length, bases, platform, reverse, paired, secondOfPair,
                             quals, insQuals, delQuals);
  const int32_t D = cycleSlots();
  const int32_t sign = negate ? -1 : 1;
  // Cycle slot of offset i: first + i * step (see qualcal::cycleKeys).
  const int32_t step = reverse ? -sign : sign;
  // With cycleLow_ -100 and length 100, a forward read starts at slot 101 and steps up, a reverse
  // one starts at slot 200 and steps down, and a forward second read starts at slot 99 and steps
  // down.
  const int32_t first = sign * (reverse ? length : 1) - cycleLow_;
  int32_t tail = 0, middle = 0;
  // Taken from the original qualities, before the mismatch pass overwrites them, and used for the
  // indel passes too. Without quals the middle is empty and all contexts are null.
  if (quals) qualcal::contextRange(quals, length, args.contextTailQuality, &tail, &middle);
  uint8_t* arrays[3] = {quals, reinterpret_cast<uint8_t*>(insQuals),
                        reinterpret_cast<uint8_t*>(delQuals)};
  EventCodes events[3];
  int32_t count = 0;
  auto run = [&](int32_t k, bool indel) {
    if (count == 0) return;
    // Mismatches are one event type; insertions and deletions one or two.
    auto pass = !indel ? (reverse ? applyEvents<true, 1, false> : applyEvents<false, 1, false>)
                : reverse ? (count == 1 ? applyEvents<true, 1, true> : applyEvents<true, 2, true>)
                          : (count == 1 ? applyEvents<false, 1, true> : applyEvents<false, 2, true>);
    pass(events, bases, length, tail, middle, k, D, first, step);
    count = 0;
  };
  for (int event = 0; event < 3; ++event) {
    uint8_t* codes = arrays[event];
    const size_t slot = static_cast<size_t>(readGroup) * 3 + event;
    // An event without a table, as when its read group has no row for it, keeps its codes.
    if (!codes || slot >= lookupTables_.size() || lookupTables_[slot].empty()) continue;
    events[count++] = {codes, lookupOffsets_.data() + slot * 256, lookupTables_[slot].data()};
    // Insertions and deletions share their keys when they share a context
    // size: one pass for both.
    if (event == 1 && args.contextSize(1) == args.contextSize(2)) continue;
    run(args.contextSize(event), event > 0);
  }
  // Picks up insertions still waiting when the deletions were skipped above; otherwise the count
  // is 0 and nothing runs.
  run(args.contextSize(2), true);
  return 1;
}

// Gives the same kind of lookup for reads the rolling pass cannot take, with the cycle and context
// keys written to arrays first.
int QualCalTable::recalibrateByKeys(int32_t readGroup, int32_t length, const char* bases,
                              int32_t platform, bool reverse, bool paired, bool secondOfPair,
                              uint8_t* quals, char* insQuals, char* delQuals) const {
  if (readGroup < 0 || platform < 0) return 0;
  if (length <= 0) return 1;
  const int32_t D = cycleSlots();
  // Per call: every reading thread uses the table at once.
  thread_local std::vector<int32_t> scratch;
  // Grows and never shrinks, and is cut into four arrays of the read's length: two of cycle keys
  // and two of context keys.
  if (scratch.size() < static_cast<size_t>(length) * 4) scratch.resize(static_cast<size_t>(length) * 4);
  int32_t* substitution = scratch.data();
  int32_t* indel = substitution + length;
  int32_t* contextM = indel + length;
  int32_t* contextI = contextM + length;
  const qualcal::CycleKeyRange range{args.maximumCycleValue, cycleLow_, cycleHigh_, D - 1};
  qualcal::cycleKeys(bases, length, platform, paired && secondOfPair, reverse, range, false,
                     substitution, indel);
  int32_t tail = 0, middle = 0;
  if (quals) {
    // Must come before the loop below, which overwrites quals.
    qualcal::contextRange(quals, length, args.contextTailQuality, &tail, &middle);
  }
  bool indelContexts = false;
  uint8_t* arrays[3] = {quals, reinterpret_cast<uint8_t*>(insQuals),
                        reinterpret_cast<uint8_t*>(delQuals)};
  for (int event = 0; event < 3; ++event) {
    uint8_t* codes = arrays[event];
    const size_t slot = static_cast<size_t>(readGroup) * 3 + event;
    if (!codes || slot >= lookupTables_.size() || lookupTables_[slot].empty()) continue;
    int32_t* contexts = event == 0 ? contextM : contextI;
    // The context keys made for the first indel event present are used again for the second.
    if (event == 0 || !indelContexts) {
      qualcal::contextKeys(length, args.contextSize(event), bases, tail, middle, reverse, contexts);
      if (event > 0) indelContexts = true;
    }
    const int32_t* cycles = event == 0 ? substitution : indel;
    const std::vector<uint8_t>& table = lookupTables_[slot];
    const Range r = lookupRanges_[slot];
    const size_t W = (size_t{1} << (2 * args.contextSize(event))) + 1;
    for (int32_t i = 0; i < length; ++i) {
      int code = codes[i];
      // The same three cases that buildApplyTables() encodes as offsets -1, 0 and above.
      if (code < args.minQuality) continue;
      if (code < r.lo || code > r.hi) {
        codes[i] = table[0];
        continue;
      }
      codes[i] = table[1 + (code - r.lo) * W * D + static_cast<size_t>(contexts[i]) * D + cycles[i]];
    }
  }
  return 1;
}

// Takes strand and pairing from the SAM flag bits: 0x10 reverse strand, 0x1 paired, 0x80 second of
// the pair. A read without a read group returns 0 unchanged.
int QualCalTable::recalibrateRead(Read& read, uint8_t* quals, char* insQuals, char* delQuals,
                                  const QualCalEntry& entry) const {
  if (!read.readGroup) return 0;
  const uint16_t flag = read.flag;
  return recalibrate(entry.readGroup, read.length, read.getBases(), entry.platform,
                     (flag & 0x10) != 0, (flag & 0x1) != 0, (flag & 0x80) != 0, quals, insQuals,
                     delQuals);
}

// ------------------------------------------------------------ plot rows

void QualCalTable::writePlotCsv(std::string& out, const std::string& label) {
  struct Key {
    std::string group;
    int kind;  // 2 Context, 3 Cycle, 4 QualityScore
    std::string value;
    int event;
    // Sets the order of the output lines. Values compare as text, so cycle "10" comes before "9".
    bool operator<(const Key& o) const {
      return std::tie(group, kind, value, event) < std::tie(o.group, o.kind, o.value, o.event);
    }
  };
  std::map<Key, QualCalCell> rows;
  auto combine = [&](const Key& key, const QualCalCell& c) {
    QualCalCell& t = rows[key];
    // Merges by averaging error probabilities weighted by observations, not the qualities
    // themselves: 100 observations at 20 and 100 at 30 give 1.1 / 200 = 0.0055, which is 22.6 and
    // not 25. A cell with no observations yet is simply replaced.
    if (t.observations > 0) {
      double n = static_cast<double>(t.observations), m = static_cast<double>(c.observations);
      t.reportedQuality = -10 * std::log10((n * std::pow(10.0, -t.reportedQuality / 10) +
                                            m * std::pow(10.0, -c.reportedQuality / 10)) /
                                           (n + m));
      t.observations += c.observations;
      t.errors += c.errors;
    } else {
      t.reportedQuality = c.reportedQuality;
      t.observations = c.observations;
      t.errors = c.errors;
    }
  };
  for (const auto& [group, events] : qualityRows_)
    for (int e = 0; e < 3; ++e)
      for (const auto& [code, cell] : events[e])
        combine({group, 4, std::to_string(code - qualcal::eventCodeOffset(e)), e}, cell);
  for (int kind : {2, 3})
    for (const auto& [group, events] : kind == 2 ? contextRows_ : cycleRows_)
      for (int e = 0; e < 3; ++e)
        for (const auto& [code, values] : events[e])
          for (const auto& [text, cell] : values) combine({group, kind, text, e}, cell);
  static const char* const kKinds[5] = {"", "", "Context", "Cycle", "QualityScore"};
  static const char* const kEvents[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};
  char numbers[256];
  for (auto& [key, cell] : rows) {
    // The merged reported quality is the prior here, unlike the chained priors in
    // buildApplyTables().
    double e = cell.empiricalQuality(args.maxQuality, cell.reportedQuality);
    out += key.group + "," + key.value + "," + kKinds[key.kind] + "," + kEvents[key.event] + ",";
    snprintf(numbers, sizeof numbers, "%ld,%.2f,%.2f,%.2f,%.2f,",
             static_cast<long>(cell.observations), cell.errorCount(), e, cell.reportedQuality,
             e - cell.reportedQuality);
    out += numbers;
    out += label;
    out += "\n";
  }
}
