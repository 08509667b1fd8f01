#pragma once
// Parallel compression state of a BGZFHandle writer; private to the
// block-gzip stream's implementation files.

#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/block_codec.h"

// One compression slot. Between submitting its task and receiving the
// future, only the task touches the slot.
struct BGZFHandle::Block {
  std::future<void> done;
  std::unique_ptr<uint8_t[]> payload;
  std::unique_ptr<uint8_t[]> compressed;
  int payload_len = 0;
  int compressed_len = 0;  // -1 after a failed compression, 0 once written
  int fast = 0;
  std::unique_ptr<BlockDeflater> deflater;
};

struct BGZFHandle::PoolState {
  thread_coop* pool = nullptr;
  std::vector<std::unique_ptr<Block>> slots;
  std::deque<Block*> pending;  // submitted, in submission order
  std::deque<Block*> free;     // ready for new payload

  // Waits for tasks still running, so no task outlives its slot.
  ~PoolState() {
    for (auto& s : slots)
      if (s->done.valid()) s->done.wait();
  }
};
