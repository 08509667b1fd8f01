#pragma once
// QualCalCounts: the counting side of base-quality recalibration. Per read
// group one array of count cells, three blocks (mismatch, insertion,
// deletion), each holding
//   one read-group cell,
//   94 quality cells (index = quality code),
//   (4^k + 1) * 94 context cells (code * (4^k + 1) + context key),
//   (2M + 2) * 94 cycle cells (code * (2M + 2) + cycle key),
// with M = maximumCycleValue. A read's bases are counted once per event
// type into the four cells of each base; errors are fractional (spread
// over the stretch whose alignment is uncertain) and kept times 2^24.
//
// One instance belongs to one thread: each engine counts into its own and
// the algo adds them together under its lock.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reads/qualcal_model.h"

class Read;

class QualCalCounts {
 public:
  using Cell = qualcal::QualCalCell;
  using CellArray = std::unique_ptr<Cell[]>;

  // Default arguments and layout, `readGroupSlots` empty slots.
  explicit QualCalCounts(int32_t readGroupSlots = 0);

  // Changes maximumCycleValue and the layout; before anything is counted.
  // Throws std::invalid_argument for a value below 1 or one whose layout
  // would not fit the cell indexes.
  void setMaxCycle(int32_t value);
  // Index of the read-group name; a new name gets the next index and an
  // empty slot.
  int32_t addReadGroup(const std::string& name);
  // Platform code for counting: -1 (with the unsupported-platform warning
  // on stderr) for SOLID and for texts naming no platform.
  static int32_t platformIndex(const std::string& platform);

  // Adds `other`'s cells slot by slot (moving arrays into empty slots) and
  // leaves `other` without arrays.
  void add(QualCalCounts& other);
  // The same for a list of arrays (one per slot; null for none), taken.
  void addArrays(std::vector<CellArray>& arrays);

  // What the engine knows of each read group of its merged input header,
  // by header position: table index and platform code, -1 when the
  // group's reads are not counted.
  using ReadGroupEntries = std::vector<std::pair<int32_t, int32_t>>;
  using SiteIntervals = std::vector<std::pair<uint32_t, uint32_t>>;
  // (known sites: contig positions, [begin, end))

  // Counts every read of `reads`. `reference` holds the contig's bases
  // from refStart on (refLength of them); `sites` are known-site intervals
  // in contig positions. Throws std::invalid_argument for a discrete-cycle
  // read longer than maximumCycleValue.
  void countWindow(const char* reference, uint32_t refStart, uint32_t refLength,
                   const SiteIntervals& sites, const std::vector<Read*>& reads,
                   uint32_t contigLength, const ReadGroupEntries& entries);

  // The reference span a read's alignment step needs ([begin, end), within
  // the contig). False when the read's aligned part (within its adaptor
  // window) has a skipped region, or nothing to count: such reads are
  // never counted.
  static bool referenceSpan(const Read& read, uint32_t contigLength, uint32_t& begin,
                            uint32_t& end);
  // The largest maximumCycleValue whose layout fits the cell indexes.
  int32_t maxCycleLimit() const;

  // Text table (qualcal_table_writer.cc) or binary part file
  // (qualcal_part_file.cc) at `path`, written as an OutputFile: a failure
  // throws std::invalid_argument "Error: failed to write table file <path>"
  // and leaves nothing at the path.
  void writeTable(const std::string& path, bool partFile);
  // The text table into `out`.
  void writeTableText(std::string& out);
  // Reads a part file: takes its arguments and the read-group names of its
  // slots (a name these tables lack gets a new slot) and returns its cell
  // arrays, one per slot of these tables, matched by name. The first part
  // read into empty tables sets their cycle layout. A part that cannot be
  // read, is cut, holds negative or oversized counts or has another layout
  // is reported on stderr and throws std::invalid_argument "QualCal: failed
  // to read part file <path>"; nothing is allocated for bad counts.
  std::vector<CellArray> readPartFile(const std::string& path);

  qualcal::QualCalArgs args;
  std::vector<std::string> readGroupNames;
  std::vector<CellArray> cellArrays;
  std::array<int32_t, 3> blockSize{};
  int32_t cellsPerReadGroup = 0;
  int32_t minCycle = 0;
  int32_t maxCycle = 0;
  int32_t cycleCells = 0;
  int32_t minCountQuality = qualcal::kMinCountQuality;

  // Layout helpers.
  int32_t contextWidth(int event) const { return (1 << (2 * args.contextSize(event))) + 1; }
  int32_t cycleWidth() const { return 2 * args.maximumCycleValue + 2; }
  int32_t blockStart(int event) const {
    int32_t s = 0;
    for (int e = 0; e < event; ++e) s += blockSize[e];
    return s;
  }

 private:
  struct ReadShape;
  void computeLayout();
  void countRead(Read& read, const ReadShape& shape, const char* reference, uint32_t refStart,
                 uint32_t refLength, const SiteIntervals& sites, int32_t table,
                 int32_t platform);
  void accumulate(Cell* block, int32_t event, int32_t length, const uint8_t* codes,
                  const int32_t* contexts, const int32_t* cycles, const double* errors);

  bool countedNothing() const {
    for (const CellArray& a : cellArrays)
      if (a) return false;
    return true;
  }

  std::map<std::string, int32_t> readGroupMap_;
  bool partsRead_ = false;  // a part file has set the layout
  // Scratch, grown to the longest read seen.
  std::vector<uint8_t> skip_;
  std::vector<double> errors_;   // 3 * L fractional errors
  std::vector<int32_t> keys_;    // contexts M, contexts I/D, cycles S, cycles I/D
  std::vector<uint8_t> codes_;   // the quality codes of one event
};

// The banded alignment behind the fractional errors. `ref` and `query` are
// coded 0..3 (4 for any other letter), `quals` the base qualities (any
// value; above 93 is taken as 93). Fills, for each query base, the state
// (4 * reference offset + 0 match / 1 insertion) and its quality.
void baqAlign(const uint8_t* ref, int32_t refLength, const uint8_t* query, const uint8_t* quals,
              int32_t queryLength, int32_t* state, uint8_t* quality);

// Fractional errors of one event type: each maximal stretch of bases whose
// alignment is uncertain (uncertainty != 0), widened by the certain base on
// either side, shares the events (flags) of that range evenly; a later
// stretch overwrites the base it shares with an earlier one.
void spreadErrors(const uint8_t* flags, const int32_t* uncertainty, int32_t length,
                  double* errors);
