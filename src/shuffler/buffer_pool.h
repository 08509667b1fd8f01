#pragma once
// Message memory of the shuffler: fixed 4 MiB chunks carved out of 256 MiB
// arenas allocated once at start-up, chained into messages (sg_buffer_list)
// and moved between owners by relinking, never by copying bytes.
//
// Everything here runs on the single event-loop thread; nothing takes a
// lock. A taker that finds no free chunk suspends its coroutine in the
// pool's wait_queue until a release hands chunks back (back-pressure from
// slow writers to fast readers).

#include <boost/asio/buffer.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/intrusive/list.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>

namespace shuffler {

inline constexpr uint64_t kArenaSize = 268435456;
inline constexpr uint64_t kChunkSize = 4194304;
inline constexpr uint64_t kChunksPerArena = kArenaSize / kChunkSize;

using yield_context = boost::asio::yield_context;

// The pool's arenas are mapped on huge-page boundaries and marked for
// transparent huge pages. The pool
// reuses the chunk freed first, so a steady flow walks over the whole
// arena; with 4 KiB pages each pass misses the TLB on every page, and the
// kernel's copies into and out of the chunks (socket and pipe reads and
// writes) cost several times the copy itself.
inline constexpr uint64_t kHugePage = 2097152;
// Maps `bytes` (a multiple of kHugePage) of zeroed memory aligned to
// kHugePage; throws std::bad_alloc when the system refuses.
char* map_huge(uint64_t bytes);
void unmap_huge(char* block, uint64_t bytes);

// First-in first-out queue of suspended coroutines. Waking is synchronous:
// resume_front runs the woken coroutine on the caller's stack until it
// suspends again or ends. A coroutine waiting here is not work of the event
// loop, so io_context::run returns when only such waits are left.
class wait_queue {
 public:
  // Suspends the caller at the back of the queue. Resumed with a non-zero
  // code, it throws boost::system::system_error unless `yield` carries an
  // error-code slot (yield[ec]), which then receives the code.
  void wait(const yield_context& yield);
  // Removes the front entry and resumes it with `ec`.
  void resume_front(boost::system::error_code ec);
  // Resumes every entry, front to back, with operation-aborted (125).
  void cancel_all();
  // Resumes every entry queued now, front to back, with `ec`; entries
  // queued by the woken coroutines stay for the next call.
  void resume_all(boost::system::error_code ec);
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::deque<std::function<void(boost::system::error_code)>> entries_;
};

using checked_hook = boost::intrusive::list_member_hook<
    boost::intrusive::link_mode<boost::intrusive::safe_link>>;

// One chunk descriptor. Invariant: pos <= used <= size. `hook` links it into
// exactly one chunk list (the free list, a message, a group); `qhook_` links
// the first chunk of a queued message into its group's message list.
struct sg_buffer {
  checked_hook hook;
  char* data = nullptr;
  uint64_t size = 0;
  uint64_t used = 0;  // write position
  uint64_t pos = 0;   // read position
  checked_hook qhook_;

  sg_buffer() = default;
  // Copies the byte range and positions; the copy's hooks are unlinked.
  sg_buffer(const sg_buffer& o) : data(o.data), size(o.size), used(o.used), pos(o.pos) {}
  sg_buffer& operator=(const sg_buffer&) = delete;

  // The unread bytes (what a writer sends).
  boost::asio::const_buffer cbuf() const { return {data + pos, used - pos}; }
  // The free space (what a reader fills).
  boost::asio::mutable_buffer mbuf() const { return {data + used, size - used}; }
};

using chunk_list = boost::intrusive::list<
    sg_buffer, boost::intrusive::member_hook<sg_buffer, checked_hook, &sg_buffer::hook>,
    boost::intrusive::constant_time_size<true>>;
using message_list = boost::intrusive::list<
    sg_buffer, boost::intrusive::member_hook<sg_buffer, checked_hook, &sg_buffer::qhook_>,
    boost::intrusive::constant_time_size<true>>;

// The process's chunk supply. Never shrinks; frees its arenas when
// destroyed (every chunk must be back on the free list by then).
class buffer_pool {
 public:
  buffer_pool() = default;
  buffer_pool(const buffer_pool&) = delete;
  buffer_pool& operator=(const buffer_pool&) = delete;
  ~buffer_pool();

  // Adds ceil(bytes / kArenaSize) arenas and appends their chunks to the
  // free list. Throws std::bad_alloc when an arena cannot be allocated.
  void expand(uint64_t bytes);
  // Resets the positions of every chunk of `chunks`, appends them to the
  // free list and resumes waiting takers while chunks are free.
  void give_back(chunk_list& chunks);

  uint64_t total_chunks() const { return chunks_.size(); }
  uint64_t free_chunks() const { return free.size(); }

  wait_queue waiters;
  chunk_list free;

 private:
  std::deque<sg_buffer> chunks_;
  std::deque<char*> arenas_;
};

// The one pool of the program.
buffer_pool& the_pool();

// A buffer sequence over the chunks of a list, usable by Asio gather writes
// (Buf = const_buffer, the unread bytes) and scatter reads (Buf =
// mutable_buffer, the free space) without building a vector.
template <typename Buf>
class chunk_buffers {
 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Buf;
    using difference_type = std::ptrdiff_t;
    using pointer = const Buf*;
    using reference = Buf;
    const_iterator() = default;
    explicit const_iterator(chunk_list::const_iterator it) : it_(it) {}
    Buf operator*() const {
      if constexpr (std::is_same_v<Buf, boost::asio::const_buffer>) return it_->cbuf();
      else return it_->mbuf();
    }
    const_iterator& operator++() { ++it_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++it_; return t; }
    const_iterator& operator--() { --it_; return *this; }
    const_iterator operator--(int) { auto t = *this; --it_; return t; }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }
    bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

   private:
    chunk_list::const_iterator it_;
  };
  explicit chunk_buffers(const chunk_list& l) : list_(&l) {}
  const_iterator begin() const { return const_iterator(list_->begin()); }
  const_iterator end() const { return const_iterator(list_->end()); }

 private:
  const chunk_list* list_;
};

// Completion conditions for Asio's composed reads and writes that let each
// system call move as much as the kernel takes. Asio's own transfer_all and
// transfer_exactly cut every call at 64 KiB, which costs a trip through the
// event loop, an epoll_wait and a system call per 64 KiB of data.
struct transfer_all_at_once {
  size_t operator()(const boost::system::error_code& ec, size_t) const {
    return ec ? 0 : std::numeric_limits<size_t>::max();
  }
};
struct transfer_exactly_at_once {
  size_t n;
  size_t operator()(const boost::system::error_code& ec, size_t done) const {
    return ec || done >= n ? 0 : n - done;
  }
};

// A chain of chunks holding one message (or a message being built). Owns
// its chunks; releases them to its pool when destroyed.
class sg_buffer_list {
 public:
  explicit sg_buffer_list(buffer_pool& pool = the_pool()) : pool_(&pool) {}
  sg_buffer_list(const sg_buffer_list&) = delete;
  sg_buffer_list& operator=(const sg_buffer_list&) = delete;
  ~sg_buffer_list() { release(); }

  // Appends chunks from the front of the free list until the chunks taken
  // by this call hold at least `bytes`; suspends while none are free.
  // Throws std::runtime_error "message too large" when the list would need
  // more chunks than the whole pool has (such a wait could never end).
  void acquire(uint64_t bytes, const yield_context& yield);
  // Makes the total capacity (not the free space) at least `bytes`.
  void reserve(uint64_t bytes, const yield_context& yield);
  // Copies [begin, end) into the free space at the end, taking chunks when
  // the last one is full. Precondition: the list holds a chunk.
  uint64_t append(const char* begin, const char* end, const yield_context& yield);
  // Advances the write position by n bytes from the first chunk on.
  void commit(uint64_t n);
  // Advances the read position by n bytes from the first chunk on.
  void consume(uint64_t n);
  // Sum of used - pos over the chunks.
  uint64_t data_size() const;
  uint64_t capacity() const;
  chunk_buffers<boost::asio::const_buffer> const_buffers() const { return chunk_buffers<boost::asio::const_buffer>(chunks_); }
  chunk_buffers<boost::asio::mutable_buffer> mutable_buffers() const {
    return chunk_buffers<boost::asio::mutable_buffer>(chunks_);
  }
  // Gives every chunk back to the pool; the list is empty afterwards.
  void release() { pool_->give_back(chunks_); }

  uint64_t count() const { return chunks_.size(); }
  bool empty() const { return chunks_.empty(); }
  chunk_list& chunks() { return chunks_; }
  const chunk_list& chunks() const { return chunks_; }
  buffer_pool& pool() const { return *pool_; }

 private:
  chunk_list chunks_;
  buffer_pool* pool_;
};

}  // namespace shuffler
