#pragma once
// A bounded FIFO of pointers between threads. push(nullptr) closes the
// queue: later pushes are refused, and pop() returns null once the queue is
// closed and empty.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(int32_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends `item`, waiting while the queue is full; null closes the queue
  // and wakes every waiting pop. False when the queue was already closed.
  bool push(T* item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return false;
    if (!item) {
      closed_ = true;
      notEmpty_.notify_all();
      return true;
    }
    notFull_.wait(lock, [this] { return items_.size() < static_cast<size_t>(capacity_); });
    items_.push_back(item);
    notEmpty_.notify_one();
    return true;
  }

  // Takes the oldest item, waiting while the queue is empty and open; null
  // when it is closed and empty.
  T* pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    notEmpty_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return nullptr;
    T* item = items_.front();
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  int32_t capacity_;
  bool closed_ = false;
  std::deque<T*> items_;
};
