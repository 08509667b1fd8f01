#pragma once
// The reference provider of the CRAM code: bases of one reference reader,
// cached per contig stretch and shared by use count, so that slices decoded
// one after another read the FASTA file once. One provider per reader, kept
// in a process-wide registry; the procedural code reaches it only through
// the hooks at the end of this header.
//
// get and release run under the provider's mutex (the FASTA read on a miss
// included); the registry has its own mutex. A provider must not be removed
// while another thread uses it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

class FASTAHandle;
struct cram_fd;

class CramRef {
 public:
  // The reader's provider, made and registered on first use.
  static CramRef* instance(FASTAHandle* reader);
  // Destroys the reader's provider, if any.
  static void remove(FASTAHandle* reader);
  // Reads cram_ref_cache_size, cram_ref_cache_len_min and
  // cram_ref_cache_total_len_max (base 10; unset keeps the default).
  static void loadEnv();

  explicit CramRef(FASTAHandle* reader);
  // A provider over its own copy of the other's reader; not registered.
  CramRef(const CramRef& other);
  CramRef& operator=(const CramRef&) = delete;
  // Prints every region still in use ("ref %d:%d-%d refcnt %d").
  ~CramRef();

  // Bases [start, end) of a contig (0-based), upper case. Null when start
  // lies at or past the contig's end or the read fails. *avail gets the
  // bases the pointer holds (fewer than asked when end passes the contig).
  // Throws std::runtime_error for a contig the reference lacks. The pointer
  // must go back through release.
  const char* get(const char* contig, int32_t start, int32_t end, int64_t* avail);
  // Drops one use; null does nothing; an unknown pointer throws.
  void release(const char* p);
  // The contig's length in the reference, -1 when it has none.
  int64_t contigLength(const char* contig) const;
  // MD5 of the contig's upper-case bases as 32 lower-case hex digits,
  // worked out once per contig and kept (each CRAM output's header names
  // it, and checking a header before the run needs it too). Throws
  // std::runtime_error for a contig the reference lacks or cannot read.
  std::string digest(const char* contig);
  const std::string& referencePath() const;

 private:
  struct Region {
    bool whole = false;
    int32_t contig = 0;
    int32_t uses = 0;
    int32_t start = 0, end = 0;
    std::unique_ptr<char[]> bases;
  };
  using Key = std::tuple<int32_t, int32_t, int32_t>;

  void indexContigs();
  void evict();
  void drop(std::map<Key, std::unique_ptr<Region>>::iterator it);

  FASTAHandle* reader_;
  std::unique_ptr<FASTAHandle> owned_;
  std::unordered_map<std::string, std::pair<int32_t, int64_t>> contigs_;  // name -> (index, length)
  std::map<Key, std::unique_ptr<Region>> regions_;
  std::multimap<const char*, Region*> handedOut_;
  int64_t cachedLength_ = 0;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> digests_;  // contig -> hex MD5
  std::mutex digestMutex_;  // held while a digest is worked out: one pass per contig
};

// --- Hooks of the procedural code ---

// Bases [start, end] (1-based, inclusive) of reference id `ref_id` of the
// file's reference table, from the file's provider; *avail as CramRef::get.
// Null when the id is unknown, the provider has no such contig or the read
// fails: the reason is recorded in fd (nothing is thrown).
const char* cram_fetch_ref(cram_fd* fd, int ref_id, int64_t start, int64_t end, int64_t* avail);
void cram_release_ref(cram_fd* fd, const char* bases);
void cram_fd_set_ref_provider(cram_fd* fd, CramRef* provider);

// MD5 of n bytes as 16 raw bytes.
void cram_md5(const void* data, size_t n, uint8_t out[16]);
