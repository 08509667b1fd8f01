// Shard text handed to the merger in memory, and its spill to the part
// file when the memory it may take runs out.

#include "algo/parts/held_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Every line of a shard of `lines` lines, "<shard>:<i>\n".
std::string linesOf(int shard, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += std::to_string(shard) + ":" + std::to_string(i) + "\n";
  return text;
}

// Writes the lines as an engine does: room for the longest, then the line.
void writeLines(ShardTextWriter& writer, const std::string& text, size_t maxLine) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at) + 1;
    char* w = writer.room(maxLine);
    text.copy(w, end - at, at);
    writer.wrote(w + (end - at));
    at = end;
  }
}

std::string textOf(const HeldText& held) {
  std::string text;
  for (const HeldText::Piece& p : held.pieces()) text.append(held.data(p), p.used);
  for (const HeldText::Stretch& s : held.stretches()) {
    std::string part(s.bytes, '\0');
    EXPECT_EQ(::pread(held.file()->fd(), part.data(), part.size(), static_cast<off_t>(s.offset)),
              static_cast<ssize_t>(part.size()));
    text += part;
  }
  return text;
}

// How many chunks the pool can still hand out; gives them back.
int32_t freeChunks(TextChunkPool& pool) {
  std::vector<int32_t> taken;
  for (int32_t c; (c = pool.take()) >= 0;) taken.push_back(c);
  for (int32_t c : taken) pool.give(c);
  return static_cast<int32_t>(taken.size());
}

TEST(HeldText, ShardsThatFitStayInMemoryInOrderAndGiveTheirChunksBack) {
  auto pool = std::make_shared<TextChunkPool>(32, 8);
  std::vector<HeldText> shards(3);
  int partsMade = 0;
  for (int s = 0; s < 3; ++s) {
    ShardTextWriter writer;
    writer.begin(pool, 3, "Algo", [&] {
      ++partsMade;
      return std::string("/nonexistent/part");
    });
    writeLines(writer, linesOf(s, 12), 8);  // 50 bytes: two chunks of 32
    std::string partPath = "stale";
    writer.finish(shards[s], partPath);
    EXPECT_TRUE(partPath.empty());
  }
  EXPECT_EQ(partsMade, 0);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(textOf(shards[s]), linesOf(s, 12)) << "shard " << s;
    EXPECT_EQ(shards[s].bytes(), linesOf(s, 12).size());
    // Every line whole in one chunk.
    for (const HeldText::Piece& p : shards[s].pieces()) EXPECT_EQ(shards[s].data(p)[p.used - 1], '\n');
  }
  EXPECT_EQ(freeChunks(*pool), 2);
  HeldText moved = std::move(shards[1]);
  EXPECT_TRUE(shards[1].empty());
  shards.clear();
  EXPECT_EQ(freeChunks(*pool), 6);
  moved.release();
  EXPECT_EQ(freeChunks(*pool), 8);
  // A shard without a line holds nothing and makes no part.
  ShardTextWriter writer;
  writer.begin(pool, 3, "Algo", [&] { return std::string("/nonexistent/part"); });
  HeldText none;
  std::string partPath;
  writer.finish(none, partPath);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(partPath.empty());
  EXPECT_EQ(freeChunks(*pool), 8);
}

// Whatever makes the text spill, all of it is in the part file in order,
// no chunk stays held and every chunk is free again.
TEST(HeldText, TextThatDoesNotFitGoesWholeToThePartFile) {
  struct Case {
    const char* why;
    int32_t poolChunks;
    int32_t perShard;
    int32_t heldElsewhere;  // chunks another shard holds meanwhile
    size_t maxLine;
    bool noPool;
  };
  const std::vector<Case> cases = {
      {"the shard outgrows its share", 8, 2, 0, 8, false},
      {"the pool runs out", 4, 8, 3, 8, false},
      {"the pool is out from the start", 2, 8, 2, 8, false},
      {"a line longer than a chunk", 8, 8, 0, 40, false},
      {"no pool", 0, 0, 0, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    auto pool = c.noPool ? nullptr : std::make_shared<TextChunkPool>(32, c.poolChunks);
    std::vector<int32_t> elsewhere;
    for (int32_t i = 0; i < c.heldElsewhere; ++i) elsewhere.push_back(pool->take());
    ShardTextWriter writer;
    int partsMade = 0;
    writer.begin(pool, c.perShard, "Algo", [&] {
      ++partsMade;
      return dir.write("part", "");
    });
    // Large enough to pass the writer's own buffer several times.
    const std::string text = linesOf(7, 40000);
    writeLines(writer, text, c.maxLine);
    HeldText held;
    std::string partPath = "stale";
    writer.finish(held, partPath);
    EXPECT_EQ(partsMade, 1);
    EXPECT_TRUE(partPath.empty());
    EXPECT_TRUE(held.pieces().empty());
    ASSERT_TRUE(held.file());
    EXPECT_EQ(held.file()->path(), dir / "part");
    EXPECT_EQ(held.bytes(), text.size());
    EXPECT_EQ(textOf(held), text);
    // One writer's first shard: the file from its start.
    EXPECT_EQ(test_support::readFile(dir / "part"), text);
    if (pool) {
      for (int32_t chunk : elsewhere) pool->give(chunk);
      EXPECT_EQ(freeChunks(*pool), c.poolChunks);
    }
  }
}

// One part file serves a writer's shards, in blocks: a shard never writes
// over a stretch not yet merged, a block is written over once all of its
// stretches are, and the file goes with the writer and the last text using
// it.
TEST(HeldText, APartFileIsReusedOnlyOverMergedText) {
  TempDir dir;
  auto pool = std::make_shared<TextChunkPool>(32, 1);
  constexpr uint64_t kBlock = 64;
  int partsMade = 0;
  auto writer = std::make_unique<ShardTextWriter>(kBlock);
  // Every shard spills (its share is one chunk of 32 bytes) and takes a
  // little over two blocks.
  auto shard = [&](int s) {
    writer->begin(pool, 1, "Algo", [&] {
      ++partsMade;
      return dir.write("part" + std::to_string(partsMade), "");
    });
    writeLines(*writer, linesOf(s, 30), 8);
    HeldText held;
    std::string partPath;
    writer->finish(held, partPath);
    EXPECT_TRUE(partPath.empty());
    EXPECT_EQ(textOf(held), linesOf(s, 30));
    for (const HeldText::Stretch& st : held.stretches())
      EXPECT_EQ(st.offset / kBlock, (st.offset + st.bytes - 1) / kBlock) << "one block each";
    return held;
  };
  auto overlaps = [](const HeldText& x, const HeldText& y) {
    for (const HeldText::Stretch& a : x.stretches())
      for (const HeldText::Stretch& b : y.stretches())
        if (a.offset < b.offset + b.bytes && b.offset < a.offset + a.bytes) return true;
    return false;
  };
  auto fileSize = [&] { return std::filesystem::file_size(dir / "part1"); };
  HeldText a = shard(1);
  HeldText b = shard(2);
  EXPECT_FALSE(overlaps(a, b));
  // a and b reach into the fifth block: no shard after them needs more.
  const uint64_t fiveBlocks = 5 * kBlock;
  EXPECT_LE(fileSize(), fiveBlocks);
  a.release();
  HeldText c = shard(3);  // over a's blocks, not over b
  EXPECT_FALSE(overlaps(b, c));
  EXPECT_EQ(textOf(b), linesOf(2, 30));
  EXPECT_EQ(c.stretches().back().offset, 0u + kBlock) << "a's first blocks taken again";
  EXPECT_LE(fileSize(), fiveBlocks);
  b.release();
  c.release();
  HeldText d = shard(4);
  HeldText e = shard(5);
  EXPECT_FALSE(overlaps(d, e));
  EXPECT_LE(fileSize(), fiveBlocks);
  EXPECT_EQ(partsMade, 1);
  writer.reset();
  e.release();
  EXPECT_TRUE(::access((dir / "part1").c_str(), F_OK) == 0) << "d still reads it";
  d.release();
  EXPECT_FALSE(::access((dir / "part1").c_str(), F_OK) == 0);
  EXPECT_EQ(freeChunks(*pool), 1);
}

TEST(HeldText, APartThatCannotBeMadeOrWrittenNamesItsFile) {
  auto pool = std::make_shared<TextChunkPool>(32, 1);
  {
    ShardTextWriter writer;
    writer.begin(pool, 1, "Algo", [] { return std::string("/nonexistent/dir/part"); });
    EXPECT_EQ(test_support::errorOf([&] { writeLines(writer, linesOf(1, 20), 8); }),
              "Algo: Cannot open file /nonexistent/dir/part, No such file or directory");
  }
  EXPECT_EQ(freeChunks(*pool), 1);
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // A full disk, under a name the writer may remove.
  TempDir dir;
  const std::string full = dir / "full";
  ASSERT_EQ(::symlink("/dev/full", full.c_str()), 0);
  {
    ShardTextWriter writer;
    writer.begin(pool, 1, "Algo", [&] { return full; });
    writeLines(writer, linesOf(1, 20), 8);
    HeldText held;
    std::string partPath;
    EXPECT_EQ(test_support::errorOf([&] { writer.finish(held, partPath); }),
              "Algo: Failed to write to file " + full + ", No space left on device");
    EXPECT_TRUE(held.empty());
  }
  EXPECT_EQ(freeChunks(*pool), 1);
}

}  // namespace
