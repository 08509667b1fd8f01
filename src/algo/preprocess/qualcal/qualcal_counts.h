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

#include "algo/parts/merge_parts.h"
#include "algo/preprocess/qualcal/qualcal_baq.h"
#include "readdata/reads/qualcal_model.h"

class Read;

class QualCalCounts {
 public:
  using Cell = qualcal::QualCalCell;
  using CellArray = std::unique_ptr<Cell[]>;

  // Default arguments and layout, `readGroupSlots` empty slots.
  explicit QualCalCounts(int32_t readGroupSlots = 0);
  ~QualCalCounts();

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
  // throws std::invalid_argument "QualCal: failed to write table file
  // <path>, <reason>" and leaves nothing at the path. A part file begins
  // with `partStamp` (merge_parts.h) when it is not empty.
  void writeTable(const std::string& path, bool partFile, const std::string& partStamp = {});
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
  // The reference and known sites of the window being counted.
  struct Window {
    const char* reference;
    uint32_t refStart;
    uint32_t refLength;
    const SiteIntervals* sites;
    char base(int64_t pos) const {
      int64_t at = pos - int64_t{refStart};
      return at >= 0 && at < int64_t{refLength} ? reference[at] : 'N';
    }
  };
  // A read between its first look and its counting; offsets index the
  // window's flat buffers below.
  struct PendingRead {
    Read* read = nullptr;
    size_t shape = 0;  // index into shapes_
    int32_t table = 0;
    int32_t platform = 0;
    int32_t eventCount[3] = {0, 0, 0};
    size_t flagsAt = 0;    // 3 * length event flags in flagBuffer_
    bool aligned = false;  // has events: refAt and queryAt are set
    size_t refAt = 0;      // refCodes_
    size_t queryAt = 0;    // queryCodes_, baqStates_, baqQualities_
  };

  void computeLayout();
  void beginWindow();
  // Events and alignment inputs of the read whose shape is
  // shapes_[pendingCount_]; queues it unless it is not to be counted.
  void prepareRead(Read& read, const Window& window, int32_t table, int32_t platform);
  // Aligns the queued reads, counts them and empties the queue.
  void finishWindow(const Window& window);
  void countRead(const PendingRead& pending, const Window& window);
  void accumulate(Cell* block, int32_t event, int32_t length, const uint8_t* codes,
                  const int32_t* contexts, const int32_t* cycles, const double* errors);

  bool countedNothing() const {
    for (const CellArray& a : cellArrays)
      if (a) return false;
    return true;
  }

  std::map<std::string, int32_t> readGroupMap_;
  bool partsRead_ = false;  // a part file has set the layout
  // Scratch, kept from window to window so that counting allocates only
  // while it grows.
  std::vector<ReadShape> shapes_;
  std::vector<PendingRead> pending_;
  size_t pendingCount_ = 0;
  std::vector<uint8_t> flagBuffer_;
  std::vector<uint8_t> refCodes_;
  std::vector<uint8_t> queryCodes_;
  std::vector<int32_t> baqStates_;
  std::vector<uint8_t> baqQualities_;
  std::vector<BaqJob> jobs_;
  std::vector<const BaqJob*> baqOrder_;
  BaqLaneScratch baqScratch_;
  std::vector<uint8_t> skip_;
  std::vector<double> errors_;        // 3 * L fractional errors
  std::vector<int32_t> uncertainty_;  // per base: quality minus alignment quality
  std::vector<int32_t> keys_;         // contexts M, contexts I/D, cycles S, cycles I/D
};

// Fractional errors of one event type: each maximal stretch of bases whose
// alignment is uncertain (uncertainty != 0), widened by the certain base on
// either side, shares the events (flags) of that range evenly; a later
// stretch overwrites the base it shares with an earlier one.
void spreadErrors(const uint8_t* flags, const int32_t* uncertainty, int32_t length,
                  double* errors);

// The stamp of a part file, read from its first line; unstamped for a part
// without one. Throws std::invalid_argument "QualCal: <path>: malformed
// part line" (also one longer than any), "QualCal: partial file <path> is
// cut short inside its part line", and, for a compressed part, what
// checkPartCompression (merge_parts.h) throws.
MergePart readQualCalPartStamp(const std::string& path);
