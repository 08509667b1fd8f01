#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/contig.h"
#include "readdata/vcf/vcf_sort_record.h"

class IOHandle;
class VCFHeader;

// One input of a merge: VCF-like text sorted by (contig list position, POS).
class VcfHandle {
 public:
  // Opens path (".gz": block-gzip). Throws std::runtime_error
  // "VcfHandle: Cannot open file <path>, <reason>".
  VcfHandle(const std::vector<Contig>& contigs, const char* path);
  virtual ~VcfHandle();
  VcfHandle(const VcfHandle&) = delete;
  VcfHandle& operator=(const VcfHandle&) = delete;

  // Reads the input in batches of parsed records. Lines of any length are
  // taken whole; lines of contigs outside the list are left out.
  class FetchState {
   public:
    explicit FetchState(VcfHandle* handle) : handle_(handle) {}
    // Null once the input is exhausted.
    const SortRecord* current() const { return current_; }
    // Moves to the next record, refilling the batch when it is used up.
    void advance();
    // Reads the next batch (also the first one).
    void refill();
    // The input read; null once exhausted.
    const VcfHandle* source() const { return handle_; }

   private:
    // Reads one whole line into line_ (newline added when the input's last
    // line lacks one); false at the end of the input.
    bool readLine();
    VcfHandle* handle_;
    const SortRecord* current_ = nullptr;
    std::string line_;
    bool pending_ = false;
    std::vector<char> text_;
    size_t used_ = 0;
    std::vector<SortRecord> records_;
    size_t next_ = 0;
  };

  // Ordered so that a std::priority_queue of iterators has the smallest
  // current record on top.
  struct iterator {
    std::shared_ptr<FetchState> state;
    bool operator<(const iterator& other) const { return *other.state->current() < *state->current(); }
  };

  // Throws the error for a data line whose POS or END reaches 2^32.
  [[noreturn]] void failPosition(const char* line) const;

  IOHandle* handle;
  std::string path;
  const std::vector<Contig>& contigs;
  std::map<std::string, int> contigIds;
};

// Merges sorted VCF-like inputs into `output` (".gz": block-gzip with
// ".tbi", else plain with ".idx") through a VCFWriter named `name`; the whole
// merge happens in the constructor. The header is `header`, or the first
// input's when null. Index entries span POS to INFO END, or to the REF end.
// An input found out of order stops the merge ("VcfHandle: <path> is not
// sorted"), so does a POS or END of 2^32 or more, which no index can hold.
// Throws std::runtime_error (a ComponentError of kind output for a short
// write).
class VcfFileMerger {
 public:
  VcfFileMerger(const std::string& name, const std::vector<Contig>& contigs,
                const std::vector<std::string>& inputs, const char* output, const VCFHeader* header,
                const char* shownName = nullptr);
};

// Reads the header lines of the file at path. Throws a ComponentError of
// kind input: "Failed to open file <path>: <reason>" or "Failed to read
// file ...".
void loadVcfHeader(const char* path, VCFHeader& header);
