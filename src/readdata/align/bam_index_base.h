#pragma once
// The index of an alignment file: which file chunks may hold the records of
// a region. BamIndex serves .bai files; the CRAM index derives from it too.

#include <cstdint>
#include <string>

class BamIndexBase {
 public:
  // Polymorphic result holder; each index kind fills its own subclass.
  struct IndexQueryResult {
    virtual ~IndexQueryResult() = default;
  };

  // mode: decimal text; 0 load only, 1 load or build when missing, 2 and
  // above always build.
  BamIndexBase(const std::string& path, const std::string& mode);
  virtual ~BamIndexBase() = default;
  BamIndexBase(const BamIndexBase&) = delete;
  BamIndexBase& operator=(const BamIndexBase&) = delete;

  // Chunks that may hold records overlapping [beg, end) of contig tid.
  // Non-zero for a request the index cannot answer.
  virtual int query(int tid, int beg, int end, IndexQueryResult* result) = 0;
  // The number of contigs the index holds entries for; -1 when its format
  // does not say.
  virtual int32_t indexedContigCount() const { return -1; }
  // The index file read, for messages that may blame it; empty when the
  // index was built rather than read, or its kind does not say.
  virtual std::string indexFile() const { return {}; }

  std::string path;      // the alignment file (or, for a writer, the index file)
  int saveOnDestroy = 0; // 1: the destructor writes the index to `path`
  int mode = 0;
  int status = 0;        // -2: records outside the index range were met; no save
};
