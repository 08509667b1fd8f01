#pragma once
// Endpoints of the shuffler's inputs and outputs, driven by the event loop
// without blocking it: a pipe_command is the pipe of a child process (or an
// inherited standard descriptor) and owns the child; a pipe_stream adds a
// read buffer and parses FASTQ records and SAM lines into messages.
//
// Children are started from an argument vector (posix_spawn), never through
// a shell, so file names with blanks, quotes or ';' stay file names. The one
// place a shell runs is a user command given explicitly as "command|".

#include "shuffler/buffer_pool.h"
#include "shuffler/group.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shuffler {

class pipe_command {
 public:
  explicit pipe_command(boost::asio::io_context& loop) : desc_(loop) {}
  pipe_command(const pipe_command&) = delete;
  pipe_command& operator=(const pipe_command&) = delete;
  // Runs close(); reports a failed child like close().
  ~pipe_command();

  // Starts argv[0] (looked up on PATH) with its standard output ('r': we
  // read it) or its standard input ('w': we write it) on a pipe. `shown` is
  // the command as messages name it. Throws boost::system::system_error
  // with errno when the child cannot be started.
  void open(const std::vector<std::string>& argv, char mode, const std::string& shown);
  // The user's own command text, run by /bin/sh -c ("command|" inputs).
  void open_shell(const std::string& command, char mode);
  // Writes to `fd`, the output `path` opened by the caller (the descriptor
  // is ours from here, also when this throws): a FIFO or socket directly,
  // anything else through a cat child whose standard output it becomes
  // ("| cat > path").
  void write_to(int fd, const std::string& path);
  // Uses the inherited descriptor 0 or 1. A regular file (which the event
  // loop cannot wait on) is read or written through a cat child instead,
  // named "cat < stdin |" or "| cat > stdout". Throws
  // boost::system::system_error (EBADF) when the descriptor was closed when
  // the process started (see guard_standard_descriptors).
  void adopt(int fd);

  // "pipe command '" + name + "'"; "stdin" or "stdout" for an inherited
  // descriptor used directly.
  std::string describe() const;
  boost::asio::posix::stream_descriptor& stream() { return desc_; }

  // Closes the descriptor, then waits for the child. A non-zero wait status
  // prints describe() + " terminated with status " + status (the raw wait
  // status: exit code 1 shows as 256) and calls stop_run. Idempotent.
  void close();
  // Closes the descriptor and kills the child (which may be stuck, or
  // stopped, writing what it was given), then reaps it without a word.
  void abandon();

  // "cmd |" for a child we read, "| cmd" for one we write, empty for an
  // inherited descriptor used directly.
  std::string name;

 private:
  // `out_fd` >= 0 becomes the child's standard output.
  void start(const std::vector<std::string>& argv, char mode, int out_fd);

  boost::asio::posix::stream_descriptor desc_;
  pid_t child_ = -1;
  int adopted_flags_ = -1;  // file status flags of an adopted descriptor
  int adopted_fd_ = -1;     // 0 or 1 when used directly
};

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no descriptor the process opens later (the event loop's own among
// them) takes its number and is mistaken for a standard stream; adopt()
// then refuses such a descriptor. Call first thing in main.
void guard_standard_descriptors();

// The command a sender runs for one input FILE: "name|" runs `name` through
// the shell, "x.gz" runs gzip -dc x.gz, anything else cat FILE.
void open_input_file(pipe_command& cmd, const std::string& file);

struct region_entry {
  int group;
  uint32_t begin;  // 0-based
  uint32_t end;    // exclusive
};
// Contig name -> its regions in the order they were given.
using region_table = std::map<std::string, std::vector<region_entry>, std::less<>>;

class pipe_stream {
 public:
  static constexpr uint64_t kBufferSize = 4194304;
  explicit pipe_stream(uint64_t capacity = kBufferSize);

  void attach(std::unique_ptr<pipe_command> cmd) { cmd_ = std::move(cmd); }
  pipe_command& command() { return *cmd_; }

  // Moves the unread bytes to the front and reads once into the free space:
  // what the input has ready (waiting until it has something). Throws boost::system::system_error: end of file
  // (value 2) when nothing was left to read, or the read error. Throws
  // std::runtime_error when the buffer is already full of one unfinished
  // record or line (longer than the buffer).
  void fill(const yield_context& yield);

  // Appends the next FASTQ record to `list` (which holds a chunk), with
  // `tag` (or nothing when null) at the end of its name line, and returns
  // its sequence length (carriage returns at the end not counted). A last
  // record without its final newline is delivered with one added when it
  // is whole. Throws std::runtime_error for a record whose lines do not
  // start with '@' and '+', whose quality is not as long as its sequence,
  // or that the input cuts short; end of file when no record is left.
  uint64_t read_fastq(sg_buffer_list& list, const char* tag, const yield_context& yield);

  // Distributes SAM text over `lists` (indexed by group, each holding a
  // started message) until the input ends, which it reports by throwing the
  // end-of-file error. Header lines before the first record go to every
  // list. A record goes to the group of the first region of its RNAME
  // holding POS - 1, else group 0. A line that does not fit the free space
  // of its list's last chunk first completes that message and pushes it
  // into `groups`. Throws std::runtime_error "line N: ..." for a header
  // line or record a SAM reader refuses (sam_check.h; a header line after
  // the first record among them), and for a last line without its newline
  // that is a header line or not a whole record.
  [[noreturn]] void dispatch_sam(const region_table& regions, std::deque<sg_buffer_list>& lists,
                                 group_table& groups, const yield_context& yield);

  uint64_t unread() const { return len_; }

 private:
  void sam_line(std::string_view line, const region_table& regions,
                std::deque<sg_buffer_list>& lists, group_table& groups, bool& seen_record,
                bool newline_follows, const yield_context& yield);

  std::unique_ptr<pipe_command> cmd_;
  std::set<std::string, std::less<>> sequences_;  // SAM @SQ names seen
  std::unique_ptr<char[]> buf_;
  char* cur_;
  uint64_t capacity_;
  uint64_t len_ = 0;
};

}  // namespace shuffler
