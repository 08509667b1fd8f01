#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// The open-addressing hash table behind every map of the CRAM code. Its walk
// order shows in output (Huffman ties of large values, the group order of a
// rebuilt SAM header, maps written by walking them), so the layout is fixed:
// power-of-two buckets (none before the first insertion, then at least 4),
// home bucket = hash & (buckets - 1), probes h, h+1, h+3, h+6, ... , a bound
// of floor(0.77 * buckets + 0.5) non-empty buckets, and an in-place resize
// that moves keys in bucket order, displacing old keys it lands on.
//
// Keys are int32_t (their own hash) or const char* (held by reference: the
// owner keeps the text alive; hash h = h * 31 + byte over signed bytes).
// Not thread-safe.
template <typename Key, typename Value>
class OpenAddressTable {
 public:
  // A bucket index; end() means none.
  using Bucket = uint32_t;

  Bucket end() const { return nBuckets_; }
  uint32_t size() const { return size_; }
  uint32_t buckets() const { return nBuckets_; }
  uint32_t nonEmpty() const { return nOccupied_; }
  bool occupied(Bucket b) const { return b < nBuckets_ && flags_[b] == kFull; }
  const Key& key(Bucket b) const { return keys_[b]; }
  Value& value(Bucket b) { return values_[b]; }
  const Value& value(Bucket b) const { return values_[b]; }

  static uint32_t hash(int32_t k) { return static_cast<uint32_t>(k); }
  static uint32_t hash(const char* s) {
    uint32_t h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*s)));
    if (h)
      for (++s; *s; ++s) h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*s)));
    return h;
  }

  Bucket find(const Key& k) const {
    if (!nBuckets_) return end();
    uint32_t mask = nBuckets_ - 1, i = hash(k) & mask, last = i, step = 0;
    while (flags_[i] != kEmpty && (flags_[i] == kDeleted || !equal(keys_[i], k))) {
      i = (i + ++step) & mask;
      if (i == last) return end();
    }
    return flags_[i] == kFull ? i : end();
  }

  // The key's bucket and whether the key was new (its value is then
  // value-initialised for the caller to set). end() with false when memory
  // runs out.
  std::pair<Bucket, bool> insert(const Key& k) {
    if (nOccupied_ >= upperBound_) {
      bool ok = nBuckets_ > (size_ << 1) ? resize(nBuckets_) : resize(nBuckets_ ? nBuckets_ * 2 : 4);
      if (!ok) return {end(), false};
    }
    uint32_t mask = nBuckets_ - 1, i = hash(k) & mask, last = i, step = 0;
    uint32_t site = nBuckets_, x = nBuckets_;
    if (flags_[i] == kEmpty) {
      x = i;
    } else {
      while (flags_[i] != kEmpty && (flags_[i] == kDeleted || !equal(keys_[i], k))) {
        if (flags_[i] == kDeleted) site = i;
        i = (i + ++step) & mask;
        if (i == last) {
          x = site;
          break;
        }
      }
      if (x == nBuckets_) x = (flags_[i] == kEmpty && site != nBuckets_) ? site : i;
    }
    if (x == nBuckets_) return {end(), false};  // full of keys: cannot happen under the bound
    if (flags_[x] == kFull) return {x, false};
    if (flags_[x] == kEmpty) ++nOccupied_;
    ++size_;
    flags_[x] = kFull;
    keys_[x] = k;
    values_[x] = Value{};
    return {x, true};
  }

  // The bucket becomes deleted; the non-empty count stays.
  void erase(Bucket b) {
    if (!occupied(b)) return;
    flags_[b] = kDeleted;
    --size_;
  }

  // Calls fn(key, value) for occupied buckets in index order.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (uint32_t i = 0; i < nBuckets_; ++i)
      if (flags_[i] == kFull) fn(keys_[i], values_[i]);
  }

  // Rehashes in place into max(4, next power of two of n) buckets; nothing
  // happens when the keys would not stay under the new bound. False only
  // when memory runs out.
  bool resize(uint32_t n) {
    uint32_t nb = 4;
    while (nb < n) nb <<= 1;
    uint32_t bound = static_cast<uint32_t>(nb * 0.77 + 0.5);
    if (size_ >= bound) return true;
    std::vector<uint8_t> fresh;
    try {
      fresh.assign(nb, kEmpty);
      if (nb > nBuckets_) {
        keys_.resize(nb);
        values_.resize(nb);
      }
    } catch (...) {
      return false;
    }
    uint32_t mask = nb - 1;
    for (uint32_t j = 0; j < nBuckets_; ++j) {
      if (flags_[j] != kFull) continue;
      Key k = keys_[j];
      Value v = std::move(values_[j]);
      flags_[j] = kDeleted;
      for (;;) {
        uint32_t i = hash(k) & mask, step = 0;
        while (fresh[i] != kEmpty) i = (i + ++step) & mask;
        fresh[i] = kFull;
        if (i < nBuckets_ && flags_[i] == kFull) {
          // An old key not moved yet sits there: it moves next.
          std::swap(k, keys_[i]);
          std::swap(v, values_[i]);
          flags_[i] = kDeleted;
        } else {
          keys_[i] = k;
          values_[i] = std::move(v);
          break;
        }
      }
    }
    if (nb < nBuckets_) {
      keys_.resize(nb);
      values_.resize(nb);
    }
    flags_ = std::move(fresh);
    nBuckets_ = nb;
    nOccupied_ = size_;
    upperBound_ = bound;
    return true;
  }

 private:
  enum : uint8_t { kEmpty = 0, kFull = 1, kDeleted = 2 };
  static bool equal(int32_t a, int32_t b) { return a == b; }
  static bool equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

  std::vector<Key> keys_;
  std::vector<Value> values_;
  std::vector<uint8_t> flags_;
  uint32_t nBuckets_ = 0, size_ = 0, nOccupied_ = 0, upperBound_ = 0;
};
