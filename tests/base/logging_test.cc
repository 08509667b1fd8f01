/*
 * Checks which messages a Logger passes on, how FileLoggerEngine lays out a line, and that a null
 * tag ends the process. The Logger test swaps in an engine that keeps its lines in memory. The
 * file engine tests write to a memory stream and read the text back once the engine is gone.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct RecordingEngine : LoggerEngine {
  struct Line {
    int32_t level;
    std::string message, tag;
  };
  std::vector<Line> lines;
  int write(int32_t level, const char* message, const char* tag) override {
    lines.push_back({level, message, tag});
    return 0;
  }
};

TEST(Logger, DefaultLevelWritesInfoButNotDebug) {
  RecordingEngine rec;
  Logger log("Trimmer");
  EXPECT_EQ(log.level, 2);
  EXPECT_EQ(log.engine, default_log_engine());
  log.engine = &rec;
  log.log(LOG_INFO, "kept %d", 1);
  log.log(LOG_DEBUG, "dropped");
  log.log(LOG_ERROR, "err");
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0].message, "kept 1");
  EXPECT_EQ(rec.lines[0].tag, "Trimmer");
  EXPECT_EQ(rec.lines[1].level, LOG_ERROR);
}

std::string write_line(int32_t level, const char* message, const char* tag, int* rc) {
  char* buf = nullptr;
  size_t len = 0;
  {
    // The stream makes buf and len valid only on a flush or close, so they are read after this
    // scope ends; the buffer must then be freed by hand.
    FileLoggerEngine engine(open_memstream(&buf, &len));
    *rc = engine.write(level, message, tag);
  }  // the engine closes its stream
  std::string text(buf, len);
  std::free(buf);
  return text;
}

TEST(FileLoggerEngine, LineLayout) {
  const std::string stamp = R"(\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} )";
  int rc = 0;
  // The level name fills five columns, so WARN gets a blank before the colon and ERROR none.
  std::string warn = write_line(LOG_WARN, "x", "Trimmer", &rc);
  EXPECT_TRUE(test_support::regexMatch(warn, stamp + R"(Trimmer WARN :x\n)")) << warn;
  EXPECT_EQ(rc, static_cast<int>(warn.size()));
  std::string err = write_line(LOG_ERROR, "boom", "HCAssembler", &rc);
  EXPECT_TRUE(test_support::regexMatch(err, stamp + R"(HCAssembler ERROR:boom\n)")) << err;
}

TEST(FileLoggerEngine, RejectsUnknownLevel) {
  int rc = 0;
  // Levels just outside the range, 5 and -1, write nothing and return -1; 4 still has a name.
  EXPECT_EQ(write_line(5, "x", "T", &rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(write_line(-1, "x", "T", &rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log_level_name(4), std::string("TRACE"));
}

TEST(LoggerDeath, NullTagEndsProcess) {
  EXPECT_EXIT(Logger(nullptr), testing::ExitedWithCode(255),
              R"(INIT ERROR:Initial logger with NULL tag\.)");
}

}  // namespace
