#pragma once
// BAMHandle for CRAM input files: one cram_fd, its header as a BamHeader,
// the index, the reference provider of its reader, and the region cursor
// the read caches use. Clones for other threads share the index and the
// provider.
//
// Failures throw with the path in the text: std::runtime_error for files
// that cannot be opened or read (a decoding failure included: it never
// ends the data silently), "cram seek error" for seeks without an index or
// that fail, std::invalid_argument for options.

#include <map>
#include <memory>
#include <string>

#include "readdata/align/bam_handle.h"

struct cram_fd;
struct cram_index_entry;
class CramRef;

class CRAMImpl : public BAMHandle {
 public:
  class FetchState : public BAMHandle::FetchState {
   public:
    explicit FetchState(BAMHandle* h) : BAMHandle::FetchState(h) {}
    ~FetchState() override;
    static BAMHandle::FetchState* create(BAMHandle* h) { return new FetchState(h); }

    void seek(int tid, int beg, int end, int minStart) override;
    bool nextInRegion() override;
    bool readNext() override { return nextInRegion(); }
    // The current record becomes the kept one for a placed region.
    void release() override;

   private:
    void store(int tid, int beg, int end, int minStart);
    void dropKept();
    void tryKept();
    // The record that ended the previous region, tried first in the next.
    BamRecord* kept = nullptr;
  };

  explicit CRAMImpl(const std::string& path);
  ~CRAMImpl() override;

  // Only "r": CRAM output is not written by this class.
  int open(const std::string& mode) override;
  int close() override;
  void setReference(FASTAHandle* ref) override;
  // Keys of "cram_read_options": decode_md, ignore_md5 and ignore_crc32
  // (0 or 1) and verbose (an integer level); empty means 1.
  // bam_compression is accepted and left alone. Unknown keys print the
  // option help and throw; other values throw "Invalid <key> value <v>".
  bool setOptions(const std::map<std::string, std::string>& options) override;
  BAMHandle* clone() override;
  int flushBlocks(thread_coop*, BamBlockCallback, void*) override { return 0; }
  int readHeader() override;
  int writeHeader() override;
  int skipHeader() override;
  int seekNoCoor() override;
  int readRecord(BamRecord** rec) override;
  int writeRecord(const BamRecord& rec) override;
  int64_t tell() override;
  int flush() override { return 0; }
  void setIndex(BamIndexBase* idx) override;
  int eofSize() override { return 38; }
  std::string indexSuffix() override { return ".crai"; }

  // Positions at the region's first slice through the index (tid < 0: the
  // unplaced reads), or, where the .crai has no line for it, at the last
  // container it lists before (see CramIndex::IndexQueryResult). The seek
  // status: negative when a .bai has nothing. A .crai line that does not
  // lead to a container and slice of the file, or leads to a container of
  // another reference, throws a corrupted-index error naming the .crai.
  int seekRegion(int tid, int beg, int end);
  // 1 when the current slice covers 0-based pos of tid (reading then goes
  // on in it), with the decode range set from pos on.
  int rangeInSlice(int tid, int pos);
  // The file's version as major * 256 + minor.
  int version() const;
  // Where the record readRecord read last has its first RG field (see
  // bam_record_check).
  int32_t lastRgOffset() const;

  static void printOptionHelp(FILE* out);

 private:
  struct FdCloser {
    void operator()(cram_fd* fd) const;
  };
  // Empty when the .crai line e leads where it says (seekFailed: the seek
  // by it failed; else the container it reached is checked), else the
  // corrupted-index message. After a failed seek it walks the file's
  // container headers, so only a failure path pays for it.
  std::string indexFault(const cram_index_entry& e, bool seekFailed);

  std::unique_ptr<cram_fd, FdCloser> fd_;
  int seekStatus_ = 0;
  CramRef* ref_ = nullptr;
  BamHeaderPtr ownedHeader_;
};
