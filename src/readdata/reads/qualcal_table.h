#pragma once
// QualCalTable: one recalibration table file turned into byte lookup tables
// that rewrite the base, insertion and deletion qualities of reads.
//
// Life: construct (path), optionally configure (static levels, roundDown,
// args.prior, args.minQuality), load(); the settings are fixed from then
// on. A loaded table is read-only and is read by every reading thread at
// once without a lock. With plotOnly the parsed rows are kept for
// writePlotCsv and no lookup tables are built.
//
// The file (text, tab-separated): the line "#:KORVANTA_QCAL_TABLE.V1:5",
// then the tables Arguments, Quantized, RecalTable0, RecalTable1 and
// RecalTable2, each as two header lines, a column-name line, its rows and
// an empty line.

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reads/qualcal_model.h"

class Read;

// Quality -> quantized quality, with the histogram count of each quality.
class QualQuantizationMap {
 public:
  std::vector<uint8_t> quantized;
  std::vector<uint64_t> count;

  void reset(int32_t n);        // n zero entries
  void setIdentity(int32_t n);  // quantized[q] = q
  // No level: unchanged; one level L: every value above 5 becomes L;
  // otherwise values are moved to the nearer level (by error probability,
  // ties to the lower) or, with roundDown, to the level at or below.
  void applyStaticLevels(std::vector<int32_t> levels, bool roundDown);
  // "QualityScore\tCount\tQuantizedScore"; a quality outside the map is
  // reported and skipped.
  bool parseRow(char* line);
};

// The read path's record of one read group: the table that holds it, the
// group's index inside that table and its platform code; -1 when unset.
struct QualCalEntry {
  int32_t table = -1;
  int32_t readGroup = -1;
  int32_t platform = -1;
};

class QualCalTable {
 public:
  QualCalTable(std::string path, bool plotOnly);
  QualCalTable(const QualCalTable&) = delete;
  QualCalTable& operator=(const QualCalTable&) = delete;

  // Reads the file (messages on stderr) and builds the lookup tables;
  // throws a ComponentError of the input kind "Error: QualCal failed to
  // load table file <path>" when it cannot.
  void load();
  // The reader itself; false at the first error, after its message.
  bool readFile();

  // Static quantization levels, applied when the tables are built; an
  // empty list warns "Warning: the static quantization level is 0!".
  void setStaticQuantization(const std::vector<int32_t>& levels);

  // Lookup index of a read group, -1 when the table has none.
  int32_t readGroupIndex(const std::string& name) const;
  static int32_t platformIndex(const std::string& name) { return qualcal::platformCode(name); }

  // Rewrites the quality arrays of one read in place (any may be null):
  // base qualities (Phred), insertion and deletion codes (Phred + 33).
  // Returns 1 when it ran, 0 when readGroup or platform is negative.
  int recalibrate(int32_t readGroup, int32_t length, const char* bases, int32_t platform,
                  bool reverse, bool paired, bool secondOfPair, uint8_t* quals, char* insQuals,
                  char* delQuals) const;
  // The same through whole arrays of context and cycle keys: what
  // recalibrate's one-pass path for common reads must equal.
  int recalibrateByKeys(int32_t readGroup, int32_t length, const char* bases, int32_t platform,
                        bool reverse, bool paired, bool secondOfPair, uint8_t* quals,
                        char* insQuals, char* delQuals) const;
  // The same for a read (its bases, length and flags); 0 for a read
  // without a read group.
  int recalibrateRead(Read& read, uint8_t* quals, char* insQuals, char* delQuals,
                      const QualCalEntry& entry) const;

  // Appends the plot rows of a plotOnly table, each ending with `label`.
  void writePlotCsv(std::string& out, const std::string& label);

  const std::string& path() const { return path_; }

  // Settings a QualCalFilter may change before load().
  qualcal::QualCalArgs args;
  bool roundDown = false;

 private:
  using Cell = qualcal::QualCalCell;
  using EventCells = std::map<int, Cell>;                                   // code -> cell
  using ValueCells = std::map<int, std::map<std::string, Cell>>;            // code -> text -> cell
  struct Range {
    uint8_t lo = 255;
    uint8_t hi = 0;
    void widen(int code) {
      if (code < lo) lo = static_cast<uint8_t>(code);
      if (code > hi) hi = static_cast<uint8_t>(code);
    }
  };

  bool readTables(std::FILE* in);
  bool parseReadGroupRow(char* line);
  bool parseQualityRow(char* line);
  bool parseCovariateRow(char* line);
  // The quality code of a row's QualityScore for `event`; -1 after the
  // large-score warning (row skipped), -2 after an error.
  int rowCode(const char* text, int event, const std::string& line);
  bool knownReadGroup(const std::string& name, const std::string& line);
  void buildApplyTables();
  int32_t cycleSlots() const;

  std::string path_;
  bool plotOnly_;
  bool staticQuantization_ = false;
  std::vector<int32_t> staticLevels_;

  // Parsed rows (kept for plotting, freed once the lookup tables exist).
  std::map<std::string, std::map<int, Cell>> readGroupRows_;
  std::map<std::string, std::array<EventCells, 3>> qualityRows_;
  std::map<std::string, std::array<ValueCells, 3>> contextRows_;
  std::map<std::string, std::array<ValueCells, 3>> cycleRows_;
  std::map<std::string, std::array<Range, 3>> qualityRange_;
  int32_t cycleLow_ = INT_MAX;
  int32_t cycleHigh_ = -INT_MAX;

  std::map<std::string, int32_t> readGroupIndexMap_;
  // Per read group and event (index rg * 3 + event): the byte table, empty
  // where the file has no RecalTable0 row, and its quality range.
  std::vector<std::vector<uint8_t>> lookupTables_;
  std::vector<Range> lookupRanges_;
  // Per read group and event, 256 entries by code: where the code's cells
  // start in the byte table, 0 for codes outside its range (the table's
  // first byte) and -1 for codes below minQuality (kept).
  std::vector<int64_t> lookupOffsets_;
  QualQuantizationMap quantization_;
};
