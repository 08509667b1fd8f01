#include "readdata/reads/read_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Piece {
  char* p;
  ReadArena::Chunk* chunk;
};

Piece take(ReadArena& arena, size_t size, char fill) {
  Piece x{};
  x.p = static_cast<char*>(arena.allocate(size, &x.chunk));
  if (x.p) std::memset(x.p, fill, size);
  return x;
}

TEST(ReadArena, PiecesAreAlignedApartAndBounded) {
  ReadArena arena;
  std::vector<Piece> pieces;
  for (size_t size : {size_t{1}, size_t{17}, size_t{160}, ReadArena::kMaxPiece})
    pieces.push_back(take(arena, size, static_cast<char>(size)));
  for (size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_NE(pieces[i].p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pieces[i].p) % 16, 0u) << i;
  }
  // Written after all were handed out: no piece overlaps the one before.
  EXPECT_EQ(pieces[1].p[0], 17);
  EXPECT_EQ(pieces[2].p[159], static_cast<char>(160));
  EXPECT_GE(pieces[1].p - pieces[0].p, 16);
  EXPECT_GE(pieces[2].p - pieces[1].p, 32);
  ReadArena::Chunk* chunk = nullptr;
  EXPECT_EQ(arena.allocate(ReadArena::kMaxPiece + 1, &chunk), nullptr);
  for (const Piece& x : pieces) ReadArena::release(x.chunk);
}

// Pieces released in the order they came free whole chunks, which the
// arena hands out again instead of growing.
TEST(ReadArena, EmptiedChunksAreReused) {
  ReadArena arena;
  std::vector<Piece> live;
  std::vector<ReadArena::Chunk*> seen;
  for (int i = 0; i < 20000; ++i) {
    live.push_back(take(arena, 600, 'x'));
    if (seen.empty() || seen.back() != live.back().chunk) {
      if (i > 8000) {  // the window is ~2 MB deep by now: chunks come round
        bool again = false;
        for (ReadArena::Chunk* c : seen) again = again || c == live.back().chunk;
        EXPECT_TRUE(again) << i;
      }
      seen.push_back(live.back().chunk);
    }
    if (live.size() > 3000) {
      ReadArena::release(live.front().chunk);
      live.erase(live.begin());
    }
  }
  for (const Piece& x : live) ReadArena::release(x.chunk);
}

// A piece still held when the arena goes keeps its chunk until released.
TEST(ReadArena, PieceMayOutliveItsArena) {
  Piece x{};
  {
    ReadArena arena;
    x = take(arena, 100, 'a');
  }
  EXPECT_EQ(x.p[99], 'a');
  ReadArena::release(x.chunk);
}

}  // namespace
