// Shard text handed to the merger in memory, and its spill to the part
// file when the memory it may take runs out.

#include "algo/parts/held_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
// nothing stays held and every chunk is free again.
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
    std::string partPath;
    writer.finish(held, partPath);
    EXPECT_EQ(partsMade, 1);
    EXPECT_EQ(partPath, dir / "part");
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(test_support::readFile(dir / "part"), text);
    if (pool) {
      for (int32_t chunk : elsewhere) pool->give(chunk);
      EXPECT_EQ(freeChunks(*pool), c.poolChunks);
    }
  }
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
  ShardTextWriter writer;
  writer.begin(pool, 1, "Algo", [] { return std::string("/dev/full"); });
  writeLines(writer, linesOf(1, 20), 8);
  HeldText held;
  std::string partPath;
  EXPECT_EQ(test_support::errorOf([&] { writer.finish(held, partPath); }),
            "Algo: Failed to write to file /dev/full, No space left on device");
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(freeChunks(*pool), 1);
}

}  // namespace
