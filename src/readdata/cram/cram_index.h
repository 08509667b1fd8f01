#pragma once
// The index of a CRAM input: its .crai, or a .bai whose virtual offsets
// address containers (upper 48 bits) and slice ordinals (lower 16 bits).
// Which one is used: .crai first unless the environment variable
// cram_index_crai_first is 0 (read once), then .bai, then .crai.

#include <memory>
#include <string>
#include <vector>

#include "readdata/align/bam_index_base.h"
#include "readdata/bam/bam_index.h"
#include "readdata/cram/crai.h"

class FASTAHandle;
struct cram_fd;

class CramIndex : public BamIndexBase {
 public:
  struct IndexQueryResult : BamIndexBase::IndexQueryResult {
    const cram_index_entry* entry = nullptr;  // .crai mode
    std::vector<BamChunk> chunks;             // .bai mode
    // .crai mode without a line at or before the position on its
    // reference (no line for the reference or for the unplaced reads, or
    // the position before its first line): read on from the container at
    // scanFrom, the last one the index lists for the references before
    // (all of them for the unplaced reads); 0 for the file's first one.
    bool scan = false;
    int64_t scanFrom = 0;
  };

  // mode: "0" load only; "2" or above first builds path.crai and path.bai
  // from the file (reading it with the reference's bases when given). The
  // reference, when given, also decodes records to tell a file not sorted
  // by coordinate (no index can fit it) when a refusal is due.
  // Throws std::invalid_argument "failed to find index file, either .crai
  // or .bai" or "failed to load index file <name>: <why>" (a .crai without
  // lines beside a file that holds records among the reasons); a failed
  // build throws std::runtime_error.
  // `references`, when not negative, is the header's contig count: a .crai
  // naming a contig beyond it is refused as malformed.
  CramIndex(const std::string& path, FASTAHandle* reference, const std::string& mode, int references = -1);

  // 0 when something was found: .crai mode the entry for begin + 1 or
  // where to read on from (see IndexQueryResult), .bai mode the chunks of
  // [begin, end) (tid < 0: one chunk at the unplaced reads).
  int query(int tid, int begin, int end, BamIndexBase::IndexQueryResult* result) override;
  // Lends the .crai entries to a handle.
  void attachEntries(cram_fd* fd) const;
  bool baiMode() const { return bai_ != nullptr; }

  // Writes the .bai form of a .crai file for `references` contigs.
  static void writeBaiFromCrai(const std::string& cramPath, const std::string& baiPath, int references);

  // One slice of a CRAM file for its .bai form.
  struct Slice {
    int32_t refId;
    int32_t begin, end;  // 0-based, end exclusive
    int64_t containerOffset;
    int32_t sliceOffset;
  };
  // Writes the .bai form of the slices (in file order) for `references`
  // contigs. A slice beyond what a .bai can hold skips the file (a message
  // says so); a failed save throws.
  static void writeBai(const std::vector<Slice>& slices, const std::string& baiPath, int references);

 private:
  std::vector<cram_index_entry> entries_;
  // Element i: the last container offset the .crai lists for references
  // below i (i = 0: none, -1), so a reference without lines is read from
  // there on; the last element covers every reference.
  std::vector<int64_t> lastOffsetBefore_;
  std::unique_ptr<BamIndex> bai_;
};

// Virtual offset of a slice in the .bai form.
inline uint64_t cram_virtual_offset(int64_t containerOffset, int ordinal) {
  return static_cast<uint64_t>(containerOffset) << 16 | static_cast<uint64_t>(ordinal);
}
