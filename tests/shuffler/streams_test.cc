// Framed messages and the child-process streams, read from real pipes and
// child processes.

#include <gtest/gtest.h>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "shuffler/message.h"
#include "shuffler/pipe_command.h"
#include "shuffler/run_state.h"

namespace shuffler {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(Framing, WorkedHeaders) {
  struct Row {
    uint32_t length;
    uint16_t group;
    const char* wire;
  } rows[] = {
      {0, 3, "00 00 00 00 03 00 FC FF"},
      {10, 0, "0A 00 00 00 00 00 F5 FF"},
      {100000, 2, "A0 86 01 00 02 00 5C 79"},
      {0, 0, "00 00 00 00 00 00 FF FF"},
  };
  for (const Row& r : rows) {
    char out[8];
    encode_header(make_header(r.length, r.group), out);
    EXPECT_EQ(hex(std::string(out, 8)), r.wire);
    message_header back = decode_header(out);
    EXPECT_EQ(back.length, r.length);
    EXPECT_EQ(back.group_id, r.group);
    EXPECT_TRUE(header_valid(back));
  }
  // Where the sum is a multiple of 65535 both 65535 and 0 pass the check.
  EXPECT_TRUE(header_valid({65535, 0, 65535}));
  EXPECT_TRUE(header_valid({65535, 0, 0}));
  EXPECT_TRUE(header_valid({0, 0, 0}));
  EXPECT_FALSE(header_valid({65535, 0, 1}));
}

TEST(Framing, Handshake) {
  auto check = [](const std::string& wire) -> std::string {
    try {
      check_handshake(decode_header(wire.data()));
      return "ok";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  };
  EXPECT_EQ(check(bytes({0, 0, 0, 0, 3, 0, 0xFC, 0xFF})), "ok");
  EXPECT_EQ(check(bytes({0, 0, 0, 0, 3, 0, 0xFB, 0xFF})), "Bad handshake message");
  // The check holds but a handshake has no payload.
  EXPECT_EQ(check(bytes({1, 0, 0, 0, 3, 0, 0xFB, 0xFF})), "Bad handshake message");
  EXPECT_EQ(check(std::string(8, '\0')), "ok");
}

// Feeds `input` through a pipe (the write end closed after it) and runs
// `body` on a descriptor over the read end.
void with_pipe(const std::string& input,
               const std::function<void(boost::asio::posix::stream_descriptor&, yield_context)>& body) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_LT(input.size(), 65536u);  // fits the pipe
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  boost::asio::io_context loop;
  boost::asio::posix::stream_descriptor d(loop, fds[0]);
  boost::asio::spawn(loop, [&](yield_context y) { body(d, y); });
  loop.run();
}

// read_message over `input` (or a frame_reader's read with that read-ahead
// when `ahead` is non-zero): "ok N" with the bytes read, or the error text.
std::string read_one(const std::string& input, bool allow_end = false, size_t ahead = 0) {
  std::string result;
  buffer_pool pool;
  pool.expand(1);
  with_pipe(input, [&](boost::asio::posix::stream_descriptor& d, yield_context y) {
    sg_buffer_list l(pool);
    frame_reader reader(ahead);
    try {
      frame f = ahead ? reader.read(d, l, y, allow_end) : read_message(d, l, y, allow_end);
      result = f == frame::end_of_stream ? "end" : "ok " + std::to_string(l.data_size());
    } catch (const boost::system::system_error& e) {
      result = "system " + std::to_string(e.code().value());
    } catch (const std::exception& e) {
      result = e.what();
    }
  });
  return result;
}

TEST(Framing, ReadMessage) {
  // Without read-ahead (read_message), with one smaller than a message and
  // with the default: the same results.
  for (size_t ahead : {size_t{0}, size_t{12}, frame_reader::kReadAhead}) {
    SCOPED_TRACE(ahead);
    std::string ten = bytes({0x0A, 0, 0, 0, 0, 0, 0xF5, 0xFF}) + "0123456789";
    EXPECT_EQ(read_one(ten, false, ahead), "ok 18");
    EXPECT_EQ(read_one(ten + "trailing", false, ahead), "ok 18");  // not part of the message
    EXPECT_EQ(read_one(std::string(8, '\0'), false, ahead), "ok 8");
    EXPECT_EQ(read_one(std::string(8, '\0'), true, ahead), "end");
    EXPECT_EQ(read_one(bytes({0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}), false, ahead),
              "End of file inside a message: 0 of 65535 payload bytes");
    EXPECT_EQ(read_one(bytes({0, 0, 0, 0, 3, 0, 0xFB, 0xFF}), false, ahead), "Bad message header");
    EXPECT_EQ(read_one("", false, ahead), "system 2");  // the normal end of a stream
    EXPECT_EQ(read_one(bytes({0x0A, 0, 0}), false, ahead), "End of file inside a message header");
    EXPECT_EQ(read_one(ten.substr(0, 12), false, ahead),
              "End of file inside a message: 4 of 10 payload bytes");
    // A valid check with a length no pool can hold fails at once.
    message_header huge = make_header(0xFFFFFFF0u, 0);
    char h[8];
    encode_header(huge, h);
    std::string err = read_one(std::string(h, 8) + "0123456789", false, ahead);
    EXPECT_EQ(err.rfind("message too large", 0), 0u) << err;
  }
}

// One reader over a stream of messages whose headers and payloads fall
// across the edges of its buffer: every message whole, in order, then the
// end of the stream; a cut in the last message is still reported.
TEST(Framing, FrameReaderStream) {
  std::string wire;
  std::vector<std::string> payloads;
  for (size_t len : {0, 1, 5, 7, 8, 13, 30, 100, 3, 9}) {
    std::string p;
    for (size_t i = 0; i < len; ++i) p += static_cast<char>('a' + (len + i) % 26);
    char h[8];
    encode_header(make_header(static_cast<uint32_t>(len), static_cast<uint16_t>(len % 4)), h);
    wire += std::string(h, 8) + p;
    payloads.push_back(std::string(h, 8) + p);
  }
  // Every buffer size from a bare header up to past the longest message, so
  // that each split of a header or payload at the buffer's end occurs.
  std::vector<size_t> sizes;
  for (size_t n = 8; n <= 120; ++n) sizes.push_back(n);
  sizes.push_back(frame_reader::kReadAhead);
  for (size_t ahead : sizes) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE(std::to_string(ahead) + (cut ? " cut" : ""));
      buffer_pool pool;
      pool.expand(1);
      std::vector<std::string> got;
      std::string end;
      with_pipe(cut ? wire.substr(0, wire.size() - 2) : wire + std::string(8, '\0'),
                [&](boost::asio::posix::stream_descriptor& d, yield_context y) {
                  frame_reader reader(ahead);
                  try {
                    for (;;) {
                      sg_buffer_list l(pool);
                      if (reader.read(d, l, y, true) == frame::end_of_stream) {
                        end = "end";
                        return;
                      }
                      std::string m;
                      for (const sg_buffer& c : l.chunks()) m.append(c.data + c.pos, c.used - c.pos);
                      got.push_back(m);
                    }
                  } catch (const std::exception& e) {
                    end = e.what();
                  }
                });
      if (cut) {
        ASSERT_EQ(got.size(), payloads.size() - 1);
        EXPECT_EQ(end, "End of file inside a message: 7 of 9 payload bytes");
      } else {
        EXPECT_EQ(got, payloads);
        EXPECT_EQ(end, "end");
      }
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], payloads[i]) << i;
      EXPECT_EQ(pool.free_chunks(), pool.total_chunks());
    }
  }
}

TEST(Framing, StartAndFinishMessage) {
  buffer_pool pool;
  pool.expand(1);
  boost::asio::io_context loop;
  boost::asio::spawn(loop, [&](yield_context y) {
    sg_buffer_list l(pool);
    start_message(l, 2, y);
    std::string payload(100000, 'x');
    l.append(payload.data(), payload.data() + payload.size(), y);
    finish_message(l);
    const sg_buffer& first = l.chunks().front();
    EXPECT_EQ(hex(std::string(first.data, 8)), "A0 86 01 00 02 00 5C 79");
  });
  loop.run();
}

class StreamsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("shuffler_streams_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    pool_.expand(1);
    run_failed = false;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Runs `body` as a coroutine to its end.
  void run(const std::function<void(yield_context)>& body) {
    boost::asio::spawn(loop_, body);
    loop_.run();
    loop_.restart();
  }
  // Reads `text` (through cat of a file) with read_fastq until the end;
  // returns what the records appended, or the error text.
  std::string fastq(const std::string& text, uint64_t capacity = pipe_stream::kBufferSize,
                    const char* tag = nullptr, std::vector<uint64_t>* lengths = nullptr) {
    std::string path = file("in.fq", text);
    std::string out;
    run([&](yield_context y) {
      pipe_stream s(capacity);
      s.attach(std::make_unique<pipe_command>(loop_));
      open_input_file(s.command(), path);
      sg_buffer_list l(pool_);
      l.reserve(8, y);
      try {
        for (;;) {
          uint64_t n = s.read_fastq(l, tag, y);
          if (lengths) lengths->push_back(n);
        }
      } catch (const boost::system::system_error& e) {
        if (e.code().value() != 2) out = "error " + std::string(e.what());
      } catch (const std::exception& e) {
        out = e.what();
        return;
      }
      for (const sg_buffer& c : l.chunks()) out.append(c.data, c.used);
    });
    return out;
  }

  std::filesystem::path dir_;
  buffer_pool pool_;
  boost::asio::io_context loop_;
};

TEST_F(StreamsTest, ReadFastq) {
  std::vector<uint64_t> lengths;
  EXPECT_EQ(fastq("@r1\nACGT\n+\nIIII\n", pipe_stream::kBufferSize, nullptr, &lengths),
            "@r1\nACGT\n+\nIIII\n");
  EXPECT_EQ(lengths, std::vector<uint64_t>{4});
  EXPECT_EQ(fastq("@r1\nACGT\n+\nIIII\n", pipe_stream::kBufferSize, " #0#"),
            "@r1 #0#\nACGT\n+\nIIII\n");
  lengths.clear();
  // Carriage returns are not bases; an empty sequence counts 0; the tag
  // follows the carriage return of the name line.
  EXPECT_EQ(fastq("@r1\r\nACGT\r\n+\r\nIIII\r\n@r2\n\n+\n\n", pipe_stream::kBufferSize, "#",
                  &lengths),
            "@r1\r#\nACGT\r\n+\r\nIIII\r\n@r2#\n\n+\n\n");
  EXPECT_EQ(lengths, (std::vector<uint64_t>{4, 0}));
}

TEST_F(StreamsTest, RecordsSplitAcrossRefillsComeOutWholeOnce) {
  std::string text;
  for (int i = 0; i < 50; ++i)
    text += "@read" + std::to_string(i) + "\nACGTACGTAC\n+\nIIIIIIIIII\n";
  for (uint64_t cap : {32, 33, 47, 64, 1000})
    EXPECT_EQ(fastq(text, cap), text) << "buffer " << cap;
}

TEST_F(StreamsTest, FastqFaults) {
  // A whole last record without its final newline is delivered, with one.
  EXPECT_EQ(fastq("@r1\nAC\n+\nII\n@r2\nGT\n+\nII"), "@r1\nAC\n+\nII\n@r2\nGT\n+\nII\n");
  EXPECT_EQ(fastq("@r1\r\nAC\r\n+\r\nII\r"), "@r1\r\nAC\r\n+\r\nII\r\n");
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {"r1\nAC\n+\nII\n", "malformed FASTQ record (no '@'): r1"},
      {"@r1\nAC\n-\nII\n", "malformed FASTQ record (no '+' line): @r1"},
      {"@r1\nAC\n+\nII\n\n", "malformed FASTQ record (no '@'): "},
      {"@r1\nAC\n+\nII\n@r2\nGT\n", "FASTQ record cut short by the end of input: @r2"},
      // Cut inside the quality line of the last record.
      {"@r1\nAC\n+\nII\n@r2\nGTA\n+\nII", "FASTQ record cut short by the end of input: @r2"},
      {"@r1\nAC\n+\nII\n@r2\nGTA\n+\n", "FASTQ record cut short by the end of input: @r2"},
      {"@r1\nACG\n+\nII\n@r2\nGT\n+\nII\n",
       "FASTQ record whose quality is not as long as its sequence: @r1"},
      {"@r1\nAC\n+\nIII\n", "FASTQ record whose quality is not as long as its sequence: @r1"},
  };
  for (const Row& r : rows) EXPECT_EQ(fastq(r.text), r.error) << r.text;
  // A record longer than the read buffer fails, naming it, instead of
  // refilling nothing for ever.
  std::string long_one = "@big\n" + std::string(100, 'A') + "\n+\n" + std::string(100, 'I') + "\n";
  EXPECT_EQ(fastq(long_one, 64), "record or line longer than the 64-byte read buffer: @big");
}

TEST_F(StreamsTest, CompleteRecordIsDeliveredWhileTheWriterGoesOn) {
  // The writer has sent one record and the start of the next and keeps its
  // end open: the first record must come out now, not once the read
  // buffer is full or the input ends. A timer closes the writer after two
  // seconds so that a reader waiting for more cannot hang the test.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string sent = "@r1\nAC\n+\nII\n@r2\nG";
  ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  int saved = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  bool writer_closed = false;
  boost::asio::deadline_timer limit(loop_, boost::posix_time::seconds(2));
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    close(fds[1]);
    writer_closed = true;
  });
  std::string out;
  uint64_t left = 0;
  run([&](yield_context y) {
    pipe_stream s;
    s.attach(std::make_unique<pipe_command>(loop_));
    s.command().adopt(0);
    sg_buffer_list l(pool_);
    l.reserve(8, y);
    EXPECT_EQ(s.read_fastq(l, nullptr, y), 2u);
    EXPECT_FALSE(writer_closed);
    limit.cancel();
    left = s.unread();
    for (const sg_buffer& c : l.chunks()) out.append(c.data, c.used);
  });
  if (!writer_closed) close(fds[1]);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(out, "@r1\nAC\n+\nII\n");
  EXPECT_EQ(left, 5u);  // "@r2\nG" waits for the rest of its record
}

TEST_F(StreamsTest, FileNamesReachTheChildAsOneArgument) {
  // Blanks, quotes and ';' stay part of the name: nothing runs a shell.
  std::string odd = file("a b;touch pwned;'c\".fq", "@r1\nAC\n+\nII\n");
  std::string out;
  run([&](yield_context y) {
    pipe_command cmd(loop_);
    open_input_file(cmd, odd);
    EXPECT_EQ(cmd.describe(), "pipe command 'cat " + odd + " |'");
    char buf[64];
    boost::system::error_code ec;
    size_t n = boost::asio::async_read(cmd.stream(), boost::asio::buffer(buf), y[ec]);
    out.assign(buf, n);
  });
  EXPECT_EQ(out, "@r1\nAC\n+\nII\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(StreamsTest, FailedChildIsReportedWithItsWaitStatus) {
  std::string bad = file("x.fq.gz", "not gzip");
  std::string err;
  run([&](yield_context y) {
    pipe_stream s;
    s.attach(std::make_unique<pipe_command>(loop_));
    open_input_file(s.command(), bad);
    try {
      s.fill(y);
    } catch (const boost::system::system_error&) {
    }
    testing::internal::CaptureStderr();
    s.command().close();
    err = testing::internal::GetCapturedStderr();
  });
  EXPECT_EQ(err, "pipe command 'gzip -dc " + bad + " |' terminated with status 256\n");
  EXPECT_TRUE(run_failed);
}

TEST_F(StreamsTest, AdoptedRegularFileStdinIsReadThroughCat) {
  std::string path = file("stdin.txt", "hello\n");
  int saved = dup(0);
  int f = open(path.c_str(), O_RDONLY);
  dup2(f, 0);
  close(f);
  std::string name, out;
  run([&](yield_context y) {
    pipe_command cmd(loop_);
    cmd.adopt(0);
    name = cmd.name;
    char buf[16];
    boost::system::error_code ec;
    size_t n = boost::asio::async_read(cmd.stream(), boost::asio::buffer(buf), y[ec]);
    out.assign(buf, n);
  });
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(name, "cat < stdin |");
  EXPECT_EQ(out, "hello\n");
  // A pipe is used directly.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  saved = dup(0);
  dup2(fds[0], 0);
  run([&](yield_context) {
    pipe_command cmd(loop_);
    cmd.adopt(0);
    name = cmd.describe();
  });
  dup2(saved, 0);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(name, "stdin");
}

// dispatch_sam over `text`: each group's messages as "[payload]" pieces.
class DispatchSam : public StreamsTest {
 protected:
  std::string route(const std::string& text, const region_table& regions, int lists_n,
                    uint64_t capacity = pipe_stream::kBufferSize) {
    std::string path = file("in.sam", text);
    std::string error;
    group_table groups = make_groups(lists_n, pool_);
    for (auto& g : groups) g->attended = 0;
    run([&](yield_context y) {
      pipe_stream s(capacity);
      s.attach(std::make_unique<pipe_command>(loop_));
      open_input_file(s.command(), path);
      std::deque<sg_buffer_list> lists;
      for (int g = 0; g < lists_n; ++g) {
        lists.emplace_back(pool_);
        start_message(lists.back(), static_cast<uint16_t>(g), y);
      }
      try {
        s.dispatch_sam(regions, lists, groups, y);
      } catch (const boost::system::system_error& e) {
        if (e.code().value() != 2) error = e.what();
      } catch (const std::exception& e) {
        error = e.what();
      }
      for (int g = 0; g < lists_n; ++g) {
        finish_message(lists[g]);
        groups[g]->push(lists[g]);
      }
    });
    if (!error.empty()) return error;
    std::string out;
    run([&](yield_context y) {
      for (int g = 0; g < lists_n; ++g) {
        out += std::to_string(g) + ":";
        while (groups[g]->queued() > 0) {
          sg_buffer_list l(pool_);
          groups[g]->pop(l, y);
          message_header h = peek_header(l);
          EXPECT_TRUE(header_valid(h));
          EXPECT_EQ(h.group_id, g);
          EXPECT_EQ(h.length, l.data_size() - 8);
          l.consume(8);
          std::string payload;
          for (const sg_buffer& c : l.chunks()) payload.append(c.data + c.pos, c.used - c.pos);
          out += "[" + payload + "]";
        }
        out += "\n";
      }
    });
    return out;
  }
};

TEST_F(DispatchSam, FirstRegionWinsAndTheRestGoToGroupZero) {
  region_table regions;
  regions["chr1"] = {{1, 0, 1000}, {2, 500, 2000}};
  std::string header = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:5000\n";
  auto rec = [](const char* name, const char* rname, int pos) {
    return std::string(name) + "\t0\t" + rname + "\t" + std::to_string(pos) + "\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
  };
  std::string text = header + rec("a", "chr1", 700) + rec("b", "chr1", 1500) +
                     rec("c", "chr1", 1000) + rec("d", "chr1", 1001) + rec("e", "chr2", 5) +
                     rec("f", "*", 0) + rec("g", "chr1", 3000) + rec("h", "chr1", 1);
  std::string got = route(text, regions, 3);
  EXPECT_EQ(got, "0:[" + header + rec("e", "chr2", 5) + rec("f", "*", 0) + rec("g", "chr1", 3000) +
                     "]\n1:[" + header + rec("a", "chr1", 700) + rec("c", "chr1", 1000) +
                     rec("h", "chr1", 1) + "]\n2:[" + header + rec("b", "chr1", 1500) +
                     rec("d", "chr1", 1001) + "]\n");
}

TEST_F(DispatchSam, LineFaults) {
  region_table regions;
  regions["chr1"] = {{1, 0, 100}};
  // A last line without its newline is delivered, with one, only when it is
  // a whole record; a header line there cannot show it is whole.
  const std::string head = "r\t0\tchr1\t5\t60\t4M\t*\t0\t0\t";
  struct Row {
    std::string last;
    bool whole;
  } rows[] = {
      {head + "ACGT\tIIII", true},
      {head + "ACGT\t*", true},
      {head + "ACGT\tIIII\tNM:i:0", true},
      {head + "ACGT\tIIII\r", true},
      {head + "ACGT\tIII", false},
      {head + "ACGT\t", false},
      {head + "ACGT", false},
      {head + "AC", false},
      {"r\t0\tchr1\t5\tx", false},
      {head + "ACGT\tIIII\tXS:i:0\tRG:", false},
      {head + "ACGT\tIIII\tXS:i", false},
  };
  for (const Row& r : rows) {
    std::string got = route("@HD\tVN:1.6\n" + r.last, regions, 2);
    if (r.whole) {
      EXPECT_NE(got.find(r.last + "\n]"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got.rfind("line 2: SAM record cut short by the end of input (", 0), 0u) << got;
      EXPECT_EQ(got.substr(got.find("): ") + 3), r.last) << got;
    }
  }
  // A header cut inside its last line: LN:30 of LN:3000000 looks whole.
  EXPECT_EQ(route("@HD\tVN:1.6\n@SQ\tSN:chr2\tLN:30", regions, 2),
            "line 2: SAM header line cut short by the end of input: @SQ\tSN:chr2\tLN:30");
  // Any line a reader refuses is refused wherever it stands, naming its
  // line: a worker would fail on it, and a misread POS would route it
  // elsewhere.
  const std::string good = head + "ACGT\tIIII\n";
  struct Bad {
    std::string line;
    std::string why;
  } bad[] = {
      {"r\t0\tchr1", "malformed SAM record (fewer than 11 fields): r\t0\tchr1"},
      {head + "ACGT\tIII", "(QUAL not as long as SEQ)"},
      {"r\t0\tchr1\tx5\t60\t4M\t*\t0\t0\tACGT\tIIII", "(POS x5 is not a number)"},
      {"r\t0\tchr1\t99999999999999999999\t60\t4M\t*\t0\t0\tACGT\tIIII",
       "(POS 99999999999999999999 out of range 0 to 2147483647)"},
      {head + "ACGT\tIIII\tNM:i", "(optional field NM:i is not TAG:TYPE:VALUE)"},
      {head + std::string("AC\0T\tIIII", 9), "(byte 0x00 in SEQ): r\t0\tchr1\t5\t60\t4M\t*\t0\t0\tAC\\x00T"},
      {"@CO\tlate", "(a header line after the first record)"},
  };
  for (const Bad& b : bad) {
    const std::string got = route("@HD\tVN:1.6\n" + good + b.line + "\n" + good, regions, 2);
    EXPECT_EQ(got.rfind("line 3: malformed SAM record (", 0), 0u) << b.line << ": " << got;
    EXPECT_NE(got.find(b.why), std::string::npos) << b.line << ": " << got;
  }
  EXPECT_EQ(route("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:0\n" + good, regions, 2),
            "line 2: malformed SAM header line (LN 0 out of range 1 to 9223372036854775807): "
            "@SQ\tSN:chr1\tLN:0");
  EXPECT_EQ(route("@SQ\tSN:chr1\tLN:9\n@SQ\tSN:chr2\tLN:9\n@SQ\tSN:chr1\tLN:5\n" + good, regions, 2),
            "line 3: malformed SAM header line (@SQ SN:chr1 named twice): @SQ\tSN:chr1\tLN:5");
}

TEST_F(DispatchSam, ALineThatDoesNotFitStartsANewMessage) {
  region_table regions;
  // Lines of 1 MiB: three fit a 4 MiB chunk behind the header, the fourth
  // starts a second message of the same group.
  const std::string fields = "r\t0\tchr1\t1\t60\t*\t*\t0\t0\t";
  std::string line = fields + std::string(1048576 - fields.size() - 3, 'A') + "\t*\n";
  ASSERT_EQ(line.size(), 1048576u);
  std::string text = line + line + line + line;
  std::string path = file("big.sam", text);
  group_table groups = make_groups(1, pool_);
  groups[0]->attended = 0;
  run([&](yield_context y) {
    pipe_stream s;
    s.attach(std::make_unique<pipe_command>(loop_));
    open_input_file(s.command(), path);
    std::deque<sg_buffer_list> lists;
    lists.emplace_back(pool_);
    start_message(lists.back(), 0, y);
    try {
      s.dispatch_sam(regions, lists, groups, y);
    } catch (const boost::system::system_error&) {
    }
    EXPECT_EQ(groups[0]->queued(), 1u);
    EXPECT_EQ(lists[0].data_size(), 8u + 1048576u);
    sg_buffer_list first(pool_);
    groups[0]->pop(first, y);
    EXPECT_EQ(peek_header(first).length, 3u * 1048576u);
    EXPECT_EQ(first.count(), 1u);
  });
}

}  // namespace
}  // namespace shuffler
