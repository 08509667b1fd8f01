/*
 * Supplies message memory as chunks that move between a free list and the lists that hold
 * messages, and suspends coroutines while the free list cannot meet a request. expand has to run
 * first, since acquire refuses requests larger than the pool. acquire splices chunks off the front
 * of the free list, and give_back splices them onto its end and wakes takers. A wake runs the
 * taker on the releaser's stack, so lists and queue must be consistent before it.
 */
#include "shuffler/buffer_pool.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace shuffler {

void wait_queue::wait(const yield_context& yield) {
  yield_context token = yield;  // the initiation takes its token by reference
  boost::asio::async_initiate<yield_context, void(boost::system::error_code)>(
      [this](auto handler) { entries_.emplace_back(std::move(handler)); }, token);
}

void wait_queue::resume_front(boost::system::error_code ec) {
  // The entry leaves the queue before it is called, because the woken coroutine may wait again and
  // change entries_. The queue must not be empty.
  auto entry = std::move(entries_.front());
  entries_.pop_front();
  entry(ec);
}

void wait_queue::resume_all(boost::system::error_code ec) {
  // Detaching the entries bounds the loop: a coroutine that waits again lands in the emptied
  // entries_, not in the deque being walked.
  std::deque<std::function<void(boost::system::error_code)>> now;
  now.swap(entries_);
  for (auto& entry : now) entry(ec);
}

void wait_queue::cancel_all() {
  while (!entries_.empty()) resume_front(boost::asio::error::operation_aborted);
}

char* map_huge(uint64_t bytes) {
  // Over-map by one huge page and trim, so the block starts on a huge-page
  // boundary; the kernel can then back it with huge pages.
  void* p = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<uintptr_t>(p);
  // With start at 3 MiB, aligned is 4 MiB: 1 MiB is trimmed in front and 1 MiB behind. An aligned
  // start trims nothing in front and a whole huge page behind.
  uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(p, aligned - start);
  if (uintptr_t tail = start + kHugePage - aligned; tail > 0)
    munmap(reinterpret_cast<char*>(aligned + bytes), tail);
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);  // a hint; refusal is fine
  return reinterpret_cast<char*>(aligned);
}

void unmap_huge(char* block, uint64_t bytes) { munmap(block, bytes); }

buffer_pool::~buffer_pool() {
  // The hooks are safe_link, which asserts when a linked element is destroyed, so the list is
  // unlinked before its chunks go.
  free.clear();
  chunks_.clear();
  for (char* a : arenas_) unmap_huge(a, kArenaSize);
}

void buffer_pool::expand(uint64_t bytes) {
  uint64_t n = (bytes + kArenaSize - 1) / kArenaSize;
  for (uint64_t i = 0; i < n; ++i) {
    char* arena = map_huge(kArenaSize);
    arenas_.push_back(arena);
    for (uint64_t off = 0; off < kArenaSize; off += kChunkSize) {
      // A deque keeps references valid as it grows at the end, which the intrusive lists linking
      // these descriptors depend on.
      sg_buffer& c = chunks_.emplace_back();
      c.data = arena + off;
      c.size = kChunkSize;
      free.push_back(c);
    }
  }
}

void buffer_pool::give_back(chunk_list& list) {
  for (sg_buffer& c : list) c.used = c.pos = 0;
  // A woken taker in acquire queues again only after emptying the free list, so this loop ends.
  free.splice(free.end(), list);
  while (!free.empty() && !waiters.empty()) waiters.resume_front({});
}

buffer_pool& the_pool() {
  static buffer_pool pool;
  return pool;
}

void sg_buffer_list::acquire(uint64_t bytes, const yield_context& yield) {
  if (bytes == 0) return;
  if (count() + (bytes + kChunkSize - 1) / kChunkSize > pool_->total_chunks())
    throw std::runtime_error("message too large: " + std::to_string(capacity() + bytes) +
                             " bytes, the pool holds " +
                             std::to_string(pool_->total_chunks() * kChunkSize));
  chunk_list& free = pool_->free;
  uint64_t taken = 0;
  for (;;) {
    auto it = free.begin();
    while (it != free.end() && taken < bytes) taken += (it++)->size;
    // Chunks are kept while waiting for the rest: 10 MiB with two chunks free takes both, waits,
    // then takes a third.
    chunks_.splice(chunks_.end(), free, free.begin(), it);
    if (taken >= bytes) return;
    pool_->waiters.wait(yield);
  }
}

void sg_buffer_list::reserve(uint64_t bytes, const yield_context& yield) {
  uint64_t cap = capacity();
  if (cap < bytes) acquire(bytes - cap, yield);
}

uint64_t sg_buffer_list::append(const char* begin, const char* end, const yield_context& yield) {
  uint64_t total = static_cast<uint64_t>(end - begin);
  uint64_t remaining = total;
  // Writing starts in the last chunk; room in earlier ones is not used. The source bytes must stay
  // valid across a suspension in acquire.
  auto it = chunks_.empty() ? chunks_.end() : std::prev(chunks_.end());
  while (remaining > 0) {
    if (it == chunks_.end() || it->used == it->size) {
      if (it == chunks_.end() || std::next(it) == chunks_.end()) {
        // Out of room: take chunks and go on in the first new one.
        auto last = it;
        acquire(remaining, yield);
        it = last == chunks_.end() ? chunks_.begin() : std::next(last);
      } else {
        ++it;
      }
      continue;
    }
    uint64_t n = std::min(remaining, it->size - it->used);
    std::memcpy(it->data + it->used, begin, n);
    it->used += n;
    begin += n;
    remaining -= n;
  }
  return total;
}

void sg_buffer_list::commit(uint64_t n) {
  for (auto it = chunks_.begin(); n > 0 && it != chunks_.end(); ++it) {
    // Committing 5 MiB to two empty chunks marks 4 MiB and 1 MiB used.
    uint64_t step = std::min(n, it->size - it->used);
    it->used += step;
    n -= step;
  }
}

void sg_buffer_list::consume(uint64_t n) {
  for (auto it = chunks_.begin(); n > 0 && it != chunks_.end(); ++it) {
    uint64_t step = std::min(n, it->used - it->pos);
    it->pos += step;
    n -= step;
  }
}

uint64_t sg_buffer_list::data_size() const {
  uint64_t n = 0;
  for (const sg_buffer& c : chunks_) n += c.used - c.pos;
  return n;
}

uint64_t sg_buffer_list::capacity() const {
  uint64_t n = 0;
  for (const sg_buffer& c : chunks_) n += c.size;
  return n;
}

}  // namespace shuffler
