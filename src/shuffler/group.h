#pragma once
// A group: a numbered first-in first-out queue of complete messages.
// Producers push finished messages; consumers pop them in arrival order,
// suspending while the group is empty. Messages are held by linking their
// chunks, so push and pop never copy bytes and never allocate.

#include "shuffler/buffer_pool.h"

#include <boost/asio/error.hpp>

#include <memory>
#include <vector>

namespace shuffler {

class group {
 public:
  explicit group(buffer_pool& pool = the_pool());
  group(const group&) = delete;
  group& operator=(const group&) = delete;
  // Wakes every waiting consumer with operation-aborted, then returns the
  // chunks of every queued message to the pool.
  ~group();

  // Queues the message held in `list` (at least one chunk) and leaves `list`
  // empty; wakes at most one waiting consumer per queued message. When the
  // group is unattended, throws std::runtime_error "Unattended group N"
  // after queueing. A failed group drops the message (its chunks go back to
  // the pool).
  void push(sg_buffer_list& list);
  // Marks the group failed (a receiver of it stopped taking data) and gives
  // the chunks of its queued messages back to the pool, so that the input
  // goes on for the other groups. May resume coroutines waiting for chunks.
  void fail();
  bool failed() const { return failed_; }
  // Moves the oldest message to the end of `list`, suspending while none is
  // queued. A wait cancelled at teardown throws operation-aborted.
  void pop(sg_buffer_list& list, const yield_context& yield);
  // As pop, but returns false without a message when wake_idle ends the
  // wait first.
  bool pop_or_wake(sg_buffer_list& list, const yield_context& yield);
  // Ends the wait of every consumer waiting in pop_or_wake now (a waiter
  // in pop would throw timed-out instead).
  void wake_idle() { waiters.resume_all(boost::asio::error::timed_out); }

  uint64_t queued() const { return messages_.size() - 1; }
  uint64_t queued_chunks() const { return chunks_.size() - 1; }

  // -1 unclaimed; g >= 0 claimed by a receiver of group g; -(g + 2)
  // unattended (the run deadline passed before anyone claimed it).
  int attended = -1;
  wait_queue waiters;

 private:
  // Moves the oldest queued message to the end of `list`.
  void take(sg_buffer_list& list);

  message_list messages_;
  chunk_list chunks_;
  sg_buffer sentinel_;
  buffer_pool* pool_;
  bool failed_ = false;
};

// The group table, indexed by group number.
using group_table = std::vector<std::unique_ptr<group>>;

group_table make_groups(int count, buffer_pool& pool = the_pool());

}  // namespace shuffler
