/*
 * Gives each distinct k-mer a small id and turns a sequence into the list of its k-mers' ids.
 * computeKmerIds rolls a hash along the sequence and, where it can, steps from id to id through
 * the successor cache; otherwise intern searches the slots and adds a record when nothing matches.
 * The slot count starts as a power of two and only doubles, which the masks in find and growSlots
 * rely on.
 */
#include "algo/assembly/readthreading/kmer_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/profile.h"

uint64_t kmerHash(const char* bases, int k) {
  uint64_t h = 0;
  for (int i = 0; i < k; ++i) h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(bases[i])));
  return h;
}

uint64_t kmerHashTopPower(int k) {
  uint64_t p = 1;
  for (int i = 1; i < k; ++i) p *= 33;
  return p;
}

namespace {

inline uint64_t signedByte(char b) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(b)));
}

// The rolling hash spreads poorly in its low bits; mix before masking.
inline size_t mixHash(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

}  // namespace

KMerFactory::KMerFactory(size_t expectedKmers) {
  records_.reserve(expectedKmers);
  slots_.assign(2048, Slot{0, -1});
  allocateBuff();
}

KMerFactory::~KMerFactory() { releaseBuffs(); }

void KMerFactory::allocateBuff() {
  PROFILE_SCOPE(t, "\"KMerFactory::allocateBuff\"");
  Kmer* block = static_cast<Kmer*>(std::malloc(sizeof(Kmer) * kBlockRecords));
  if (!block) throw std::bad_alloc();
  blocks_.push_back(block);
  current_ = block;
  used_ = 0;
}

// The id records keep their pointers into the freed blocks, so no k-mer may be looked up
// afterwards.
void KMerFactory::releaseBuffs() {
  for (Kmer* b : blocks_) std::free(b);
  blocks_.clear();
  current_ = nullptr;
  used_ = 0;
}

int64_t KMerFactory::find(const char* bases, int length, uint64_t hash, size_t& slot) const {
  size_t mask = slots_.size() - 1;
  // The search ends because at least half of the slots are free; the free slot it stops at is
  // where intern puts the new k-mer.
  for (size_t i = mixHash(hash) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id < 0) {
      slot = i;
      return -1;
    }
    if (s.hash != hash) continue;
    const Kmer* k = records_[s.id].kmer;
    if (k->length == length && (k->bases == bases || std::memcmp(k->bases, bases, length) == 0))
      return s.id;
  }
}

void KMerFactory::growSlots() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.size() * 2, Slot{0, -1});
  size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id < 0) continue;
    size_t i = mixHash(s.hash) & mask;
    while (slots_[i].id >= 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

int64_t KMerFactory::intern(const char* bases, int length, uint64_t hash) {
  size_t slot = 0;
  int64_t id = find(bases, length, hash, slot);
  if (id >= 0) return id;
  if (used_ == kBlockRecords) allocateBuff();
  Kmer* k = current_ + used_++;
  k->length = length;
  k->bases = bases;
  k->hash = hash;
  id = static_cast<int64_t>(count++);
  records_.push_back(IdRecord{k, {-1, -1, -1, -1}});
  slots_[slot] = Slot{hash, id};
  // Growth comes after the write, since it would make the slot found above stale. The 1025th k-mer
  // takes 2048 slots to 4096.
  if (count * 2 > slots_.size()) growSlots();
  return id;
}

const char* KMerFactory::keepSequence(std::string bases) {
  // A deque does not move its strings as it grows at the end, so pointers returned earlier stay
  // good.
  extra_.push_back(std::move(bases));
  return extra_.back().data();
}

void computeKmerIds(const char* bases, int stop, bool isRef, int k, KMerFactory& table,
                    std::vector<int64_t>& ids) {
  ids.clear();
  if (stop < k || k < 1) return;
  size_t n = static_cast<size_t>(stop - k + 1);
  ids.resize(n);
  const uint64_t top = kmerHashTopPower(k);
  uint64_t hash = kmerHash(bases, k);
  ids[0] = table.intern(bases, k, hash);
  for (size_t j = 1; j < n; ++j) {
    char incoming = bases[j + k - 1];
    int cls = kmerBaseClass(incoming);
    // From AC (65 * 33 + 67 = 2212) to CG: (2212 - 33 * 65) * 33 + 71 = 2282. The hash is rolled
    // even when the cache then answers, because a later position may need it.
    hash = (hash - top * signedByte(bases[j - 1])) * 33 + signedByte(incoming);
    if (!isRef && cls < 4) {
      int32_t next = table.successor(ids[j - 1], cls);
      if (next >= 0) {
        ids[j] = next;
        continue;
      }
    }
    ids[j] = table.intern(bases + j, k, hash);
    if (cls < 4) table.setSuccessor(ids[j - 1], cls, ids[j]);
  }
}
