/*
 * Serves reference bases from a cache of contig stretches, with one registered provider per FASTA
 * handle. get() raises a region's use count and records the pointer it returns; release() finds
 * the region again by that pointer, and eviction passes over regions still in use. mutex_ guards
 * the cache and the fetches from the reader, while digests have their own mutex, taken before
 * mutex_. The hooks at the end translate a CRAM handle's contig numbers and 1-based positions into
 * these calls.
 */
#include "readdata/cram/cram_ref.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/env_tunables.h"
#include "base/message.h"
#include "base/profile.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/reference/fasta_handle.h"

namespace {

// Limits shared by all providers and read without a lock, so loadEnv() belongs before the first
// use. A miss evicts when more than cacheSize regions exist or their total length exceeds
// cacheTotalLenMax; with the latter at 0, any cached base is enough.
int32_t cacheSize = 16;
int32_t cacheLenMin = 16384;
int32_t cacheTotalLenMax = 0;

// Bases a digest reads at a time.
constexpr int64_t kDigestStretch = int64_t{256} << 10;

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::map<FASTAHandle*, CramRef*>& registry() {
  static auto* r = new std::map<FASTAHandle*, CramRef*>;  // providers outlive exit on purpose
  return *r;
}

// An unset variable leaves the built-in default in place.
void readEnv(const std::optional<int32_t>& value, int32_t* into) {
  if (value) *into = *value;
}

}  // namespace

void CramRef::loadEnv() {
  const env_tunables& t = startup_env_tunables();
  readEnv(t.cram_ref_cache_size, &cacheSize);
  readEnv(t.cram_ref_cache_len_min, &cacheLenMin);
  readEnv(t.cram_ref_cache_total_len_max, &cacheTotalLenMax);
}

// The lock is held through construction, so two threads asking for the same reader get the same
// provider. If the constructor throws, the entry stays null and the next call tries again. The
// pointer is valid until remove() is called for that reader.
CramRef* CramRef::instance(FASTAHandle* reader) {
  std::lock_guard<std::mutex> g(registryMutex());
  CramRef*& p = registry()[reader];
  if (!p) p = new CramRef(reader);
  return p;
}

// Does nothing for a reader without an entry. Pointers obtained from the provider's get() die with
// it, so they must be released before.
void CramRef::remove(FASTAHandle* reader) {
  CramRef* gone = nullptr;
  {
    std::lock_guard<std::mutex> g(registryMutex());
    auto it = registry().find(reader);
    if (it == registry().end()) return;
    gone = it->second;
    registry().erase(it);
  }
  // Outside the lock: a provider that owns a copy of the reference destroys
  // it here, and that handle's destruction comes back to remove().
  delete gone;
}

CramRef::CramRef(FASTAHandle* reader) : reader_(reader) { indexContigs(); }

// The copy opens its own FASTAHandle and starts with an empty cache: regions, use counts and
// digests stay with the original. This constructor does not enter the copy in the registry.
CramRef::CramRef(const CramRef& other)
    : reader_(nullptr), owned_(other.reader_ ? new FASTAHandle(*other.reader_) : nullptr) {
  reader_ = owned_.get();
  indexContigs();
}

void CramRef::indexContigs() {
  if (!reader_) return;
  std::vector<Contig> list;
  std::map<std::string, int> index;
  reader_->getContigs(list, index);
  // The position in the reader's list becomes the contig id that region keys start with. Should a
  // name occur twice, the later one wins.
  for (size_t i = 0; i < list.size(); ++i)
    contigs_[list[i].name] = {static_cast<int32_t>(i), static_cast<int64_t>(list[i].length)};
}

CramRef::~CramRef() {
  // A count above zero means a get() without its release(). It is only reported; the bases are
  // freed all the same.
  for (const auto& [key, r] : regions_)
    if (r->uses > 0) print_message("ref %d:%d-%d refcnt %d\n", r->contig, r->start, r->end, r->uses);
}

const std::string& CramRef::referencePath() const {
  static const std::string none;
  return reader_ ? reader_->getPath() : none;
}

int64_t CramRef::contigLength(const char* contig) const {
  auto it = contigs_.find(contig);
  return it == contigs_.end() ? -1 : it->second.second;
}

// Computes the MD5 of a contig's bases as the reader returns them, in lowercase hex, and keeps it
// by name. digestMutex_ is held throughout, so a second caller waits and finds the result, while
// mutex_ is taken per fetch, letting get() run between stretches. A failure throws and stores
// nothing.
std::string CramRef::digest(const char* contig) {
  std::lock_guard<std::mutex> g(digestMutex_);
  auto known = digests_.find(contig);
  if (known != digests_.end()) return known->second;
  const int64_t len = contigLength(contig);
  if (len < 0) throw std::runtime_error("CramWriter: reference " + referencePath() + " lacks contig " + contig);
  // The bases go through the digest a stretch at a time, in one small
  // buffer: a copy of the whole contig is fresh memory (a page fault every
  // 4 KiB) that the engines' windows, fetched apart, do not use.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr)) throw std::runtime_error("CramWriter: out of memory");
  // A contig of 600000 bases is read as 262144, 262144 and 75712. For an empty contig the loop
  // does not run, and the buffer still gets one byte.
  const int64_t stretch = std::min<int64_t>(len, kDigestStretch);
  std::unique_ptr<char[]> bases(new char[static_cast<size_t>(std::max<int64_t>(stretch, 1))]);
  for (int64_t at = 0; at < len; at += stretch) {
    const int64_t want = std::min(stretch, len - at);
    int got = -1;
    if (reader_) {
      std::lock_guard<std::mutex> r(mutex_);
      got = reader_->fetch(contig, static_cast<uint32_t>(at), static_cast<uint32_t>(at + want), bases.get());
    }
    if (got != want || !EVP_DigestUpdate(md.get(), bases.get(), static_cast<size_t>(want)))
      throw std::runtime_error(std::string("CramWriter: cannot read contig ") + contig + " of the reference");
  }
  uint8_t d[16];
  unsigned int dlen = 16;
  if (!EVP_DigestFinal_ex(md.get(), d, &dlen)) throw std::runtime_error("CramWriter: out of memory");
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // in hex[32], hence 33 bytes.
  for (int k = 0; k < 16; ++k) std::snprintf(hex + 2 * k, 3, "%02x", d[k]);
  return digests_.emplace(contig, std::string(hex, 32)).first->second;
}

// Takes a 0-based start and an exclusive end. *avail receives the bases from start to the region's
// end, which can be more or fewer than asked for, so callers must go by it. A start outside the
// contig or an empty range gives null and leaves *avail untouched. Each pointer returned needs one
// release().
const char* CramRef::get(const char* contig, int32_t start, int32_t end, int64_t* avail) {
  if (!reader_) throw std::runtime_error("CRAM input needs a reference");
  auto c = contigs_.find(contig);
  if (c == contigs_.end())
    throw std::runtime_error("reference " + reader_->getPath() + " has no contig " + contig);
  static profile_counter* const counter = profile_get("CramRef::get");
  profile_timer timer(counter);
  const int32_t id = c->second.first;
  const int64_t length = c->second.second;
  if (start < 0 || start >= length || end <= start) return nullptr;
  std::lock_guard<std::mutex> g(mutex_);
  Region* hit = nullptr;
  // Keys sort by contig, then start, so the scan begins at the contig's first region and stops at
  // the first one starting beyond the request. A region reaching the contig's end also serves
  // requests that run past it.
  for (auto it = regions_.lower_bound({id, INT32_MIN, INT32_MIN});
       it != regions_.end() && std::get<0>(it->first) == id && std::get<1>(it->first) <= start; ++it) {
    if (it->second->end >= end || it->second->end == length) {
      hit = it->second.get();
      break;
    }
  }
  if (!hit) {
    // Done before the fetch, so the new region cannot be the one evicted. Regions in use stay, so
    // the limits can be exceeded.
    if (static_cast<int32_t>(regions_.size()) > cacheSize || cachedLength_ > cacheTotalLenMax) evict();
    // Short requests are widened so that neighbouring ones hit the cache. With the default
    // minimum, 1000-1100 of a contig of 1000000 bases fetches 1000-17384; from 990000 on, only the
    // 10000 bases left.
    int64_t want = std::max<int64_t>(end - start, cacheLenMin);
    want = std::min<int64_t>(want, length - start);
    auto r = std::make_unique<Region>();
    r->bases.reset(new char[static_cast<size_t>(want)]);
    int got = reader_->fetch(contig, static_cast<uint32_t>(start), static_cast<uint32_t>(start + want), r->bases.get());
    if (got <= 0) return nullptr;
    r->whole = start == 0 && got == length;
    r->contig = id;
    r->start = start;
    r->end = start + got;
    cachedLength_ += got;
    Key key{id, r->start, r->end};
    auto& slot = regions_[key];
    if (slot) cachedLength_ -= slot->end - slot->start;
    slot = std::move(r);
    hit = slot.get();
  }
  ++hit->uses;
  const char* p = hit->bases.get() + (start - hit->start);
  handedOut_.emplace(p, hit);
  *avail = hit->end - start;
  return p;
}

void CramRef::drop(std::map<Key, std::unique_ptr<Region>>::iterator it) {
  cachedLength_ -= it->second->end - it->second->start;
  regions_.erase(it);
}

// The caller must hold mutex_. Idle regions go in key order, not by age, and at least one goes if
// there is any. The walk stops once the total length fits, whatever the number of regions; with a
// limit of 0 it clears all idle ones.
void CramRef::evict() {
  for (auto it = regions_.begin(); it != regions_.end();) {
    if (it->second->uses > 0) {
      ++it;
      continue;
    }
    // Taken before drop(), because erasing invalidates the iterator.
    auto next = std::next(it);
    drop(it);
    it = next;
    if (cachedLength_ <= cacheTotalLenMax) return;
  }
}

void CramRef::release(const char* p) {
  if (!p) return;
  std::lock_guard<std::mutex> g(mutex_);
  auto it = handedOut_.find(p);
  if (it == handedOut_.end()) {
    char msg[1024];
    std::snprintf(msg, sizeof msg, "CramRef: try to release unknown ref ptr %p", static_cast<const void*>(p));
    throw std::runtime_error(msg);
  }
  Region* r = it->second;
  handedOut_.erase(it);
  --r->uses;
  // A region holding a whole contig is not kept once idle. This includes short contigs: one of
  // 16000 bases, asked for from 0, is widened to its full length and dropped at its last release.
  if (r->whole && r->uses == 0) {
    auto found = regions_.find(Key{r->contig, r->start, r->end});
    if (found != regions_.end() && found->second.get() == r) drop(found);
  }
  if (static_cast<int32_t>(regions_.size()) > cacheSize) evict();
}

// ------------------------------------------------------------ hooks

const char* cram_fetch_ref(cram_fd* fd, int ref_id, int64_t start, int64_t end, int64_t* avail) {
  // Contigs are matched by name, so the header and the FASTA file may list them in different
  // orders. A start beyond the contig gives null with *avail 0 and no recorded failure; the other
  // null results record one in fd.
  auto* provider = static_cast<CramRef*>(fd->refs.provider);
  if (ref_id < 0 || ref_id >= static_cast<int>(fd->refs.refs.size())) {
    cram_fail(fd, "reference id %d is not in the header", ref_id);
    return nullptr;
  }
  if (!provider) {
    cram_fail(fd, "CRAM input needs a reference");
    return nullptr;
  }
  const std::string& name = fd->refs.refs[ref_id].name;
  if (start < 1) start = 1;
  // From 1-based inclusive to 0-based with an exclusive end: 101 to 200 becomes 100 to 200, so
  // only the start moves.
  int64_t s = start - 1, e = std::min<int64_t>(end, INT32_MAX);
  try {
    const char* p = provider->get(name.c_str(), static_cast<int32_t>(std::min<int64_t>(s, INT32_MAX)),
                                  static_cast<int32_t>(e), avail);
    if (!p) *avail = 0;
    return p;
  } catch (const std::exception& ex) {
    // Exceptions from the provider end here as a failure on the handle.
    cram_fail(fd, "%s", ex.what());
    return nullptr;
  }
}

void cram_release_ref(cram_fd* fd, const char* bases) {
  if (bases && fd->refs.provider) static_cast<CramRef*>(fd->refs.provider)->release(bases);
}

// cram_release_ref goes to whichever provider is set at that moment, so change it only when no
// bases are held through this handle.
void cram_fd_set_ref_provider(cram_fd* fd, CramRef* provider) { fd->refs.provider = provider; }

void cram_md5(const void* data, size_t n, uint8_t out[16]) {
  unsigned int len = 16;
  EVP_Digest(data, n, out, &len, EVP_md5(), nullptr);
}
