/*
 * Queues messages by linking their chunks into two lists: chunks_ runs through the chunks of the
 * queued messages in order, messages_ through the first chunk of each. The one sentinel_ closes
 * both, so a message reaches from its head to the next head or the sentinel. push links ahead of
 * the sentinel and wakes waiters; pop and pop_or_wake wait, then share take.
 */
#include "shuffler/group.h"

#include <stdexcept>
#include <string>

namespace shuffler {

group::group(buffer_pool& pool) : pool_(&pool) {
  messages_.push_back(sentinel_);
  chunks_.push_back(sentinel_);
}

group::~group() {
  waiters.cancel_all();
  // The sentinel is a member of the group, so it must leave the list before the chunks go to the
  // pool.
  chunks_.erase(chunks_.iterator_to(sentinel_));
  messages_.clear();
  pool_->give_back(chunks_);
}

void group::push(sg_buffer_list& list) {
  if (failed_) {
    list.release();
    return;
  }
  // The head is linked first, since the splice empties list.
  messages_.insert(messages_.iterator_to(sentinel_), list.chunks().front());
  chunks_.splice(chunks_.iterator_to(sentinel_), list.chunks());
  if (attended <= -2)
    throw std::runtime_error("Unattended group " + std::to_string(-2 - attended));
  while (queued() > 0 && !waiters.empty()) waiters.resume_front({});
}

void group::fail() {
  failed_ = true;
  chunk_list held;
  chunks_.erase(chunks_.iterator_to(sentinel_));
  // The queue is whole again, sentinel included, before give_back, which may resume other
  // coroutines.
  held.swap(chunks_);
  messages_.clear();
  messages_.push_back(sentinel_);
  chunks_.push_back(sentinel_);
  pool_->give_back(held);
}

void group::pop(sg_buffer_list& list, const yield_context& yield) {
  while (queued() == 0) waiters.wait(yield);
  take(list);
}

bool group::pop_or_wake(sg_buffer_list& list, const yield_context& yield) {
  while (queued() == 0) {
    boost::system::error_code ec;
    waiters.wait(yield[ec]);
    if (ec == boost::asio::error::timed_out) return false;
    if (ec) throw boost::system::system_error(ec);
  }
  take(list);
  return true;
}

void group::take(sg_buffer_list& list) {
  sg_buffer& h = messages_.front();
  messages_.pop_front();
  sg_buffer& n = messages_.front();
  list.chunks().splice(list.chunks().end(), chunks_, chunks_.iterator_to(h),
                       chunks_.iterator_to(n));
}

group_table make_groups(int count, buffer_pool& pool) {
  group_table table;
  table.reserve(count);
  for (int i = 0; i < count; ++i) table.push_back(std::make_unique<group>(pool));
  return table;
}

}  // namespace shuffler
