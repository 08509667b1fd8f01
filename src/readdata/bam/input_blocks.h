#pragma once
// The BAM inputs of a run as a BAM output may reuse them: each input's
// compressed blocks, read by file offset, and whether its blocks are as
// small as this output's own would be. A block whose payload equals what a
// part writes at that point can then be appended as it is instead of being
// compressed again (BamWriter checks the payload before it does).
//
// Made once per output before the parts are written; read-only after, so
// any number of threads may read blocks at once.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/align/read_writer.h"

class BamInputBlocks : public InputBytes {
 public:
  // Looks at every input: a BAM file whose first record blocks, compressed
  // again at `level` (-1: the default), come out no more than 1% smaller
  // than the input's own is reusable; CRAM inputs and unreadable files are
  // not. The decision depends only on the files' bytes and the level.
  BamInputBlocks(const std::vector<BAMHandle*>& inputs, int level);
  ~BamInputBlocks() override;
  BamInputBlocks(const BamInputBlocks&) = delete;
  BamInputBlocks& operator=(const BamInputBlocks&) = delete;

  bool reusable(int32_t input) const {
    return input >= 0 && static_cast<size_t>(input) < inputs_.size() && inputs_[input].reusable;
  }
  // Reads the whole block that begins at file offset `offset` of a
  // reusable input into `block` (room for 65536 bytes); returns its size,
  // or -1 when the bytes there are no well-formed block header or cannot be
  // read. The block's content is not checked here.
  int readBlock(int32_t input, int64_t offset, uint8_t* block) const;

  // The compressed and recompressed sizes of the blocks the decision
  // looked at (both 0 when it looked at none).
  struct Sample {
    int64_t inputBytes = 0;
    int64_t ownBytes = 0;
  };
  Sample sample(int32_t input) const {
    return input >= 0 && static_cast<size_t>(input) < inputs_.size() ? inputs_[input].sample
                                                                     : Sample{};
  }

 private:
  struct Input {
    int fd = -1;
    bool reusable = false;
    Sample sample;
  };
  void decide(Input& in, const std::string& path, int level);

  std::vector<Input> inputs_;
};
