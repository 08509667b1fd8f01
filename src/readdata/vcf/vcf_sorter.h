#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/own_files.h"
#include "readdata/reference/contig.h"

class VCFHeader;
class VCFWriter;
class thread_coop;

// External sort of VCF-like text lines arriving in any order into one output
// sorted by (contig list position, POS, line text): block-gzip with ".tbi"
// for a name ending in ".gz", plain with ".idx" otherwise. Lines are spread
// over contig groups and written to chunk files of at most `chunkRecords`
// lines; at the end each group is sorted and merged as one pool task, and
// the groups are appended to the output one at a time in group order.
//
// Only the contig (first column) and POS (second) are read; lines are
// written as read, a last line without a newline getting one. Header lines
// are passed over; lines without a tab and lines of contigs outside the list
// are dropped and counted (droppedLines), and the count is reported as a
// warning when the output is written.
//
// Use: construct, set `pool` and `tempDir`, optionally setHeader, add input
// (never concurrently), then finish. Errors of the sort are thrown from
// finish (std::runtime_error; files that cannot be opened or written are
// ComponentErrors of kind input or output); the temp files are removed
// then, and the output and its index only when the sorter created them (an
// output that existed before, such as a device or a file made for the
// sorter, is left to its owner). `contigs` must outlive the
// sorter.
class VcfSorter {
 public:
  struct Chunk {
    FILE* file = nullptr;  // null once closed
    std::string path;
    OwnMade made;  // the file made at `path`, for its removal
    int32_t count = 0;
  };
  // Payload of one group task.
  struct Data {
    virtual ~Data() = default;
    int32_t group;
    VCFWriter* writer;
  };

  // groups must be positive (std::invalid_argument otherwise).
  VcfSorter(const std::vector<Contig>& contigs, const std::string& output, int32_t chunkRecords,
            int32_t groups);
  // Finishes when finish was not called; an error is printed, not thrown.
  virtual ~VcfSorter();
  VcfSorter(const VcfSorter&) = delete;
  VcfSorter& operator=(const VcfSorter&) = delete;

  virtual void setHeader(const VCFHeader& header);
  // Distributes the stream's lines into chunk files; reads to its end and
  // leaves it open. Throws std::logic_error once the output was written.
  virtual void addStream(FILE* stream);
  virtual void addFile(const char* path);
  // Sorts and merges every group and writes the output with its index.
  virtual void sortAll();
  // sortAll unless already done, then drops the header copy.
  virtual void finish();

  int64_t droppedLines() const { return dropped_; }

  thread_coop* pool = nullptr;  // null: groups run on the calling thread
  std::string tempDir;          // the folder for its temporary files, named after
                                // the output and shortened to fit; must be set
                                // before lines are added (std::logic_error)
  std::string partStamp;        // a part stamp line for the header; empty: none
  std::string name = "VcfSorter";  // who its messages name: the component writing the output
  bool partEnd = false;         // end the output with a part's end line (part_end.h)

 private:
  void sortGroup(Data* data);
  // Removes every chunk file of every group (after a failure).
  void removeChunks();

  const std::vector<Contig>& contigs_;
  std::string output_;
  std::vector<std::vector<Chunk>> groups_;
  std::vector<int32_t> contigGroup_;
  std::map<std::string, int> contigIds_;
  int32_t chunkRecords_;
  VCFHeader* header_ = nullptr;
  int32_t nextGroup_ = 0;
  bool failed_ = false;  // a group task failed: later groups give up their turn
  std::mutex mutex_;
  std::condition_variable turn_;
  int64_t dropped_ = 0;
};

// Sorts one chunk file in memory by (contig, POS, line text) and replaces
// it through a new file made beside it, which it returns (at `path`).
// Lines of contigs outside `contigIds` are left out. Messages begin with
// `name`.
OwnMade sortChunk(const std::string& path, const std::map<std::string, int>& contigIds,
                  const std::string& name = "VcfSorter");

// Sorts the lines of `inputs` into `output` with 1000000 lines per chunk and
// 256 groups. The header is `header`, or the first input's when null.
void sortVcfFiles(const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const std::string& output, const std::string& tempDir, const VCFHeader* header,
                  thread_coop* pool);
