// Writing side of block-gzip streams: gathering blocks, inline and parallel
// compression, the end-of-file marker (in close), and block copies.
#include <cerrno>
#include <cstring>

#include "base/coop.h"
#include "readdata/stream/bgzf_format.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/stream/bgzf_pool_state.h"
#include "readdata/stream/block_codec.h"
#include "readdata/stream/crc32.h"
#include "readdata/stream/gzip_block.h"
#include "readdata/stream/stream_cpu.h"

int BGZFHandle::compressBlock(BlockDeflater& deflater, uint8_t* out, const uint8_t* payload, int length, int fast) {
  const StreamCpuFlags& cpu = streamCpuFlags();
  if ((fast || cpu.use_igzip) && cpu.fast_deflate) {
    int64_t size = fastLzMemberInto(payload, length, out, kBgzfMaxBlockSize);
    if (size > 0) return static_cast<int>(size);
    // The fixed code expands incompressible data past one block; such a
    // block takes the library deflater, which falls back to stored blocks.
  }
  int64_t packed = deflater.deflate(payload, length, out + kBgzfHeaderSize, kBgzfMaxDeflateSize);
  if (packed < 0) return -1;
  int size = static_cast<int>(packed) + kBgzfHeaderSize + kBgzfTrailerSize;
  memcpy(out, kBgzfHeader, sizeof kBgzfHeader);
  bgzfStore16(out + 16, size - 1);
  bgzfStore32(out + size - 8, static_cast<uint32_t>(fast_crc32(0, payload, length)));
  bgzfStore32(out + size - 4, static_cast<uint32_t>(length));
  return size;
}

int64_t BGZFHandle::write(const void* buf, size_t n) {
  if (!rw_mode_ || !file_) {
    err_flags_ |= kErrUsage;
    return -1;
  }
  auto* src = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    size_t take = kBgzfMaxPayload - block_pos_;
    if (take > n - done) take = n - done;
    memcpy(block_buf_.get() + block_pos_, src + done, take);
    block_pos_ += static_cast<int>(take);
    done += take;
    if (block_pos_ == kBgzfMaxPayload && flush() != 0) return -1;
  }
  return static_cast<int64_t>(n);
}

int BGZFHandle::writeOut(Block& slot) {
  PoolState& ps = *pool_state_;
  // Run queued pool work while the slot's block may still be compressing,
  // so a writer inside a pool task never starves the pool.
  thread_coop::task_type task;
  while (ps.pool->dequeue(task, 0)) thread_coop::run_nested(task);
  slot.done.get();
  if (slot.compressed_len < 0) {
    err_flags_ |= kErrZlib;
    return -1;
  }
  size_t len = static_cast<size_t>(slot.compressed_len);
  if (fwrite(slot.compressed.get(), 1, len, file_) != len) {
    err_flags_ |= kErrIO;
    error_ = errno;
    return -1;
  }
  if (on_block_) on_block_(on_block_arg_, blocks_written_, block_addr_);
  ++blocks_written_;
  block_addr_ += slot.compressed_len;
  slot.compressed_len = 0;
  return 0;
}

int BGZFHandle::drainPending() {
  PoolState& ps = *pool_state_;
  while (!ps.pending.empty()) {
    Block* slot = ps.pending.front();
    ps.pending.pop_front();
    if (writeOut(*slot) != 0) return -1;
    ps.free.push_back(slot);
  }
  return 0;
}

static void compressTask(BGZFHandle::Block& slot) {
  slot.compressed_len = BGZFHandle::compressBlock(*slot.deflater, slot.compressed.get(), slot.payload.get(),
                                                  slot.payload_len, slot.fast);
}

int BGZFHandle::writeInline(const uint8_t* block, int size) {
  if (fwrite(block, 1, static_cast<size_t>(size), file_) != static_cast<size_t>(size)) {
    err_flags_ |= kErrIO;
    error_ = errno;
    return -1;
  }
  block_addr_ += size;
  ++blocks_written_;
  ++blocks_queued_;
  return 0;
}

BGZFHandle::Block* BGZFHandle::takeSlot() {
  PoolState& ps = *pool_state_;
  if (!ps.free.empty()) {
    Block* slot = ps.free.front();
    ps.free.pop_front();
    return slot;
  }
  // All slots are queued: the oldest is written out to free it.
  Block* slot = ps.pending.front();
  ps.pending.pop_front();
  return writeOut(*slot) == 0 ? slot : nullptr;
}

int BGZFHandle::flush() {
  if (!rw_mode_ || !file_) {
    err_flags_ |= kErrUsage;
    return -1;
  }
  if (block_pos_ == 0) return 0;
  if (!pool_state_) {
    int size = compressBlock(*deflater_, comp_buf_.get(), block_buf_.get(), block_pos_, fast_);
    if (size < 0) {
      err_flags_ |= kErrZlib;
      return -1;
    }
    if (writeInline(comp_buf_.get(), size) != 0) return -1;
    block_pos_ = 0;
    return 0;
  }

  Block* slot = takeSlot();
  if (!slot) return -1;
  PoolState& ps = *pool_state_;
  std::swap(slot->payload, block_buf_);
  slot->payload_len = block_pos_;
  slot->done = ps.pool->submit([slot] { compressTask(*slot); });
  ps.pending.push_back(slot);
  block_pos_ = 0;
  ++blocks_queued_;
  return 0;
}

int BGZFHandle::appendBlock(const uint8_t* block, int size) {
  if (size <= 0 || size > kBgzfMaxBlockSize) {
    err_flags_ |= kErrUsage;
    return -1;
  }
  if (flush() != 0) return -1;
  if (!pool_state_) return writeInline(block, size);
  // A slot that is already done, so the block leaves in its turn.
  Block* slot = takeSlot();
  if (!slot) return -1;
  PoolState& ps = *pool_state_;
  memcpy(slot->compressed.get(), block, static_cast<size_t>(size));
  slot->compressed_len = size;
  std::promise<void> ready;
  ready.set_value();
  slot->done = ready.get_future();
  ps.pending.push_back(slot);
  ++blocks_queued_;
  return 0;
}

int BGZFHandle::flushTry(int n) {
  if (block_pos_ + n > kBgzfMaxPayload) return flush();
  return 0;
}

int BGZFHandle::flushBlocks(thread_coop* pool, BlockCallback callback, void* arg) {
  if (!rw_mode_) return 0;
  if (pool_state_) {
    if (drainPending() != 0) return -1;
    pool_state_.reset();
    on_block_ = nullptr;
    on_block_arg_ = nullptr;
  }
  if (pool) {
    auto state = std::make_unique<PoolState>();
    state->pool = pool;
    size_t threads = pool->thread_count();
    for (size_t i = 0; i < threads; ++i) {
      auto slot = std::make_unique<Block>();
      slot->fast = fast_;
      slot->deflater = std::make_unique<BlockDeflater>(level_);
      if (!slot->deflater->ok()) continue;
      slot->payload.reset(new uint8_t[kBgzfMaxBlockSize]);
      slot->compressed.reset(new uint8_t[kBgzfMaxBlockSize]);
      state->free.push_back(slot.get());
      state->slots.push_back(std::move(slot));
    }
    // Without a usable slot (no threads, failed set-up) compression stays
    // inline rather than waiting on a queue that can never fill.
    if (state->slots.empty()) return 0;
    pool_state_ = std::move(state);
    on_block_ = callback;
    on_block_arg_ = arg;
  }
  return 0;
}

int64_t BGZFHandle::pendingTell() const {
  return -static_cast<int64_t>((blocks_queued_ << 16) + static_cast<uint64_t>(block_pos_));
}

int BGZFHandle::copy(IOHandle* src_handle, int64_t begin, int64_t end, BlockMap* map) {
  auto* src = dynamic_cast<BGZFHandle*>(src_handle);
  if (!src) {
    error_ = EINVAL;
    return -1;
  }
  if (!rw_mode_ || !file_) {
    err_flags_ |= kErrUsage;
    return -3;
  }
  if (src->rw_mode_ || !src->file_ || begin < 0 || end < begin) {
    src->err_flags_ |= kErrUsage;
    return -2;
  }
  auto srcFailure = [src] {
    if (!(src->err_flags_ & (kErrIO | kErrHeader | kErrZlib))) {
      src->err_flags_ |= kErrIO;
      src->error_ = errno;
    }
    return -2;
  };
  // Positions recorded below must be final file offsets.
  if (pool_state_ && drainPending() != 0) return -3;
  if (src->seek(begin, 0) != 0) return srcFailure();

  const int64_t end_addr = end >> 16;
  const int end_pos = static_cast<int>(end & 0xffff);
  int64_t addr = begin >> 16;
  int pos = static_cast<int>(begin & 0xffff);

  if (pos > 0) {
    if (src->block_len_ == 0) {
      errno = 0;
      if (src->readBlock() != 1) return srcFailure();
    }
    int stop = addr == end_addr ? end_pos : src->block_len_;
    if (pos > src->block_len_ || stop > src->block_len_ || stop < pos) {
      errno = EINVAL;
      return srcFailure();
    }
    int count = stop - pos;
    if (block_pos_ + count > kBgzfMaxPayload && flush() != 0) return -3;
    map->emplace(begin, seek(0, 1));
    if (write(src->block_buf_.get() + pos, count) != count) return -3;
    src->block_pos_ = stop;
    if (addr == end_addr) return 0;
    addr = src->next_addr_;
    begin = addr << 16;
    if (src->seek(begin, 0) != 0) return srcFailure();
  }

  if (flush() != 0) return -3;
  if (pool_state_ && drainPending() != 0) return -3;
  map->emplace(begin, block_addr_ << 16);

  // Whole blocks move as they are, without inflating them.
  if (addr < end_addr) {
    if (fseeko(src->file_, addr, SEEK_SET) != 0) return srcFailure();
    // The blocks pass through the source's comp_buf_: what it read ahead
    // there is gone.
    src->dropReadAhead();
    uint8_t* comp = src->comp_buf_.get();
    while (addr < end_addr) {
      errno = 0;
      if (fread(comp, 1, kBgzfHeaderSize, src->file_) != kBgzfHeaderSize) return srcFailure();
      if (!bgzfHeaderValid(comp) || bgzfLoad16(comp + 16) + 1 < kBgzfMinBsize + 1) {
        src->err_flags_ |= kErrHeader;
        return -2;
      }
      size_t size = bgzfLoad16(comp + 16) + 1;
      if (fread(comp + kBgzfHeaderSize, 1, size - kBgzfHeaderSize, src->file_) != size - kBgzfHeaderSize)
        return srcFailure();
      if (fwrite(comp, 1, size, file_) != size) {
        err_flags_ |= kErrIO;
        error_ = errno;
        return -3;
      }
      addr += static_cast<int64_t>(size);
      block_addr_ += static_cast<int64_t>(size);
      ++blocks_written_;
      ++blocks_queued_;
    }
    // The source's file now stands at addr; its loaded block is stale.
    src->block_addr_ = src->next_addr_ = addr;
    src->block_len_ = 0;
    src->block_pos_ = 0;
  }

  if (end_pos > 0) {
    if (src->seek(end_addr << 16, 0) != 0) return srcFailure();
    // The end block may already be loaded (a range inside one block that
    // the source had read); loading again would read the block after it.
    errno = 0;
    if (src->block_len_ == 0 && src->readBlock() != 1) return srcFailure();
    if (end_pos > src->block_len_) {
      errno = EINVAL;
      return srcFailure();
    }
    if (write(src->block_buf_.get(), end_pos) != end_pos) return -3;
    src->block_pos_ = end_pos;
  }
  return 0;
}
