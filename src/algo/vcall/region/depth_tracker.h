#pragma once
// DepthTracker: the read depth of every position of a stretch as the
// activity pass meets it, from which a region piece takes the depth that
// chooses its assembler. Positions are 0-based; one owner, one thread.

#include <cstdint>
#include <deque>

// Per-position read depths of a stretch starting at `base`, and the window
// width W over which a region's depth is averaged.
class DepthTracker {
 public:
  // Forgets every depth; the stretch starts W / 2 before `position`.
  void reset(uint32_t position, uint32_t width);
  // The depths of [start, end), depths[i] at start + i (those before
  // `base` are ignored); the stretch then ends at `end`.
  void update(uint32_t start, uint32_t end, const uint32_t* depths);
  // The lowest mean depth over windows of W entries centred on the
  // positions of [start, end], rounded up; 0 with no more than W entries.
  uint32_t minWindowMean(uint32_t start, uint32_t end) const;
  // Drops the depths before position - W / 2: no window centred at
  // `position` or later reaches them.
  void trim(uint32_t position);

  uint32_t base = 0;
  uint32_t width = 100;
  std::deque<uint32_t> depths;
};
