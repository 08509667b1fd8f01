#include "shuffler/pipe_command.h"

#include "shuffler/message.h"
#include "shuffler/run_state.h"

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace shuffler {

namespace {

constexpr int kPipeBytes = 1 << 20;

[[noreturn]] void throw_errno(int err) {
  throw boost::system::system_error(err, boost::system::system_category());
}

// First line of a record or line, cut for an error message.
std::string shown_line(const char* p, const char* end) {
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
  const char* stop = nl ? nl : end;
  if (stop - p > 80) stop = p + 80;
  return std::string(p, stop);
}

}  // namespace

pipe_command::~pipe_command() { close(); }

void pipe_command::start(const std::vector<std::string>& argv, char mode, int out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
  // A larger pipe lets the child and us move more per wake-up than the
  // default 64 KiB; where the system refuses, the default stays.
  fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);
  int ours = mode == 'r' ? fds[0] : fds[1];
  int theirs = mode == 'r' ? fds[1] : fds[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, mode == 'r' ? 1 : 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  // The shuffler ignores SIGPIPE; its children get the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(theirs);
  if (err != 0) {
    ::close(ours);
    throw_errno(err);
  }
  child_ = pid;
  boost::system::error_code ec;
  desc_.assign(ours, ec);
  if (ec) {
    ::close(ours);
    throw boost::system::system_error(ec, "assign");
  }
}

void pipe_command::open(const std::vector<std::string>& argv, char mode, const std::string& shown) {
  start(argv, mode, -1);
  name = mode == 'r' ? shown + " |" : "| " + shown;
}

void pipe_command::open_shell(const std::string& command, char mode) {
  start({"/bin/sh", "-c", command}, mode, -1);
  name = mode == 'r' ? command + " |" : "| " + command;
}

void pipe_command::write_to(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw_errno(err);
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    boost::system::error_code ec;
    desc_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      throw boost::system::system_error(ec);
    }
    name = "> " + path;
    return;
  }
  // A file or a device, which the event loop cannot wait on: a cat child
  // writes it, blocking in our stead.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  try {
    start({"cat"}, 'w', fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  name = "| cat > " + path;
}

void pipe_command::adopt(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) throw_errno(errno);
  if (S_ISREG(st.st_mode) && (fd == 0 || fd == 1)) {
    // The event loop cannot wait on a regular file: a cat child copies it to
    // or from a pipe, inheriting our descriptor.
    open({"cat"}, fd == 0 ? 'r' : 'w', "cat");
    return;
  }
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw_errno(errno);
  adopted_flags_ = fcntl(fd, F_GETFL);
  boost::system::error_code ec;
  desc_.assign(copy, ec);
  if (ec) {
    ::close(copy);
    throw boost::system::system_error(ec);
  }
  name.clear();
}

void pipe_command::close() {
  if (desc_.is_open()) {
    int fd = desc_.release();
    // Give back the blocking mode the event loop took from a shared
    // descriptor (a terminal stays usable after the run).
    if (adopted_flags_ >= 0) fcntl(fd, F_SETFL, adopted_flags_);
    ::close(fd);
  }
  if (child_ < 0) return;
  int status = 0;
  pid_t r;
  do r = waitpid(child_, &status, 0);
  while (r < 0 && errno == EINTR);
  child_ = -1;
  if (r > 0 && status != 0) {
    report_line(describe() + " terminated with status " + std::to_string(status));
    stop_run();
  }
}

void open_input_file(pipe_command& cmd, const std::string& file) {
  if (!file.empty() && file.back() == '|') {
    cmd.open_shell(file.substr(0, file.size() - 1), 'r');
  } else if (file.size() >= 3 && file.compare(file.size() - 3, 3, ".gz") == 0) {
    cmd.open({"gzip", "-dc", file}, 'r', "gzip -dc " + file);
  } else {
    cmd.open({"cat", file}, 'r', "cat " + file);
  }
}

pipe_stream::pipe_stream(uint64_t capacity)
    : buf_(new char[capacity]), cur_(buf_.get()), capacity_(capacity) {}

void pipe_stream::fill(const yield_context& yield) {
  char* buf = buf_.get();
  if (len_ == capacity_)
    throw std::runtime_error("record or line longer than the " + std::to_string(capacity_) +
                             "-byte read buffer: " + shown_line(cur_, cur_ + len_));
  if (len_ > 0 && cur_ != buf) std::memmove(buf, cur_, len_);
  cur_ = buf;
  // One read of whatever the input has ready, up to the free space: parsing
  // then runs while the child writes on, where waiting for a full buffer
  // would leave one of the two idle at every refill.
  boost::system::error_code ec;
  uint64_t n = cmd_->stream().async_read_some(boost::asio::buffer(buf + len_, capacity_ - len_),
                                              yield[ec]);
  len_ += n;
  if (ec == boost::asio::error::eof && n > 0) return;
  if (ec) throw boost::system::system_error(ec);
}

namespace {

// The end of the line that starts at p: its newline, or null when the
// buffer ends first.
const char* line_end(const char* p, const char* end) {
  return static_cast<const char*>(std::memchr(p, '\n', end - p));
}

bool is_eof(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::eof;
}

// A header line, or a record of at least 11 fields whose QUAL is "*" or as
// long as its SEQ (carriage returns at the end not counted).
bool sam_line_whole(std::string_view line) {
  if (!line.empty() && line[0] == '@') return true;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view field[11];
  size_t start = 0;
  for (int i = 0; i < 11; ++i) {
    if (start > line.size()) return false;
    size_t tab = line.find('\t', start);
    field[i] = line.substr(start, tab == line.npos ? line.npos : tab - start);
    start = tab == line.npos ? line.size() + 1 : tab + 1;
  }
  return field[10] == "*" || field[10].size() == field[9].size();
}

}  // namespace

uint64_t pipe_stream::read_fastq(sg_buffer_list& list, const char* tag, const yield_context& yield) {
  if (len_ == 0) fill(yield);
  bool at_end = false;  // the input has ended; the buffer end closes the last line
  for (;;) {
    const char* p = cur_;
    const char* end = cur_ + len_;
    const char* nl[4] = {};
    const char* q = p;
    int found = 0;
    for (; found < 4 && q < end; ++found) {
      if (found == 0 && *q != '@')
        throw std::runtime_error("malformed FASTQ record (no '@'): " + shown_line(q, end));
      if (found == 2 && *q != '+')
        throw std::runtime_error("malformed FASTQ record (no '+' line): " + shown_line(p, end));
      nl[found] = line_end(q, end);
      if (!nl[found]) {
        if (!at_end) break;
        nl[found] = end;  // the last line of the input, without its newline
      }
      q = nl[found] + 1;
    }
    if (found == 4 && nl[3] != nullptr) {
      const char* seq = nl[0] + 1;
      const char* seq_end = nl[1];
      while (seq_end > seq && seq_end[-1] == '\r') --seq_end;
      const char* qual = nl[2] + 1;
      const char* qual_end = nl[3];
      while (qual_end > qual && qual_end[-1] == '\r') --qual_end;
      bool newline = nl[3] != end;
      // A record is whole only with a quality for every base; a last record
      // without its newline is most likely an input cut inside it.
      if (qual_end - qual != seq_end - seq)
        throw std::runtime_error(
            (newline ? "FASTQ record whose quality is not as long as its sequence: "
                     : "FASTQ record cut short by the end of input: ") +
            shown_line(p, end));
      const char* rec_end = newline ? nl[3] + 1 : end;
      if (tag) {
        list.append(p, nl[0], yield);
        list.append(tag, tag + std::strlen(tag), yield);
        list.append(nl[0], rec_end, yield);
      } else {
        list.append(p, rec_end, yield);
      }
      if (!newline) list.append("\n", "\n" + 1, yield);
      len_ -= rec_end - p;
      cur_ += rec_end - p;
      return static_cast<uint64_t>(seq_end - seq);
    }
    if (at_end)
      throw std::runtime_error("FASTQ record cut short by the end of input: " +
                               shown_line(p, end));
    try {
      fill(yield);
    } catch (const boost::system::system_error& e) {
      if (!is_eof(e) || len_ == 0) throw;
      at_end = true;
    }
  }
}

void pipe_stream::sam_line(std::string_view line, const region_table& regions,
                           std::deque<sg_buffer_list>& lists, group_table& groups,
                           bool& seen_record, bool newline_follows, const yield_context& yield) {
  // `line` excludes its newline; one is always written after it (the
  // buffer's own when `newline_follows`, so the copy is one piece).
  static const char kNewline = '\n';
  auto put = [&](sg_buffer_list& l) {
    if (newline_follows) {
      l.append(line.data(), line.data() + line.size() + 1, yield);
    } else {
      l.append(line.data(), line.data() + line.size(), yield);
      l.append(&kNewline, &kNewline + 1, yield);
    }
  };
  if (!line.empty() && line[0] == '@') {
    if (seen_record) return;
    for (sg_buffer_list& l : lists) put(l);
    return;
  }
  size_t t1 = line.find('\t');
  size_t t2 = t1 == line.npos ? t1 : line.find('\t', t1 + 1);
  size_t t3 = t2 == line.npos ? t2 : line.find('\t', t2 + 1);
  if (t3 == line.npos)
    throw std::runtime_error("SAM record with fewer than four fields: " +
                             std::string(line.substr(0, 80)));
  // A record routed on is a whole one: 11 fields, QUAL "*" or as long as
  // SEQ, POS a number. A damaged line is refused rather than handed to a
  // worker that would fail on it, or route it by a misread position.
  if (!sam_line_whole(line))
    throw std::runtime_error("malformed SAM record (fewer than 11 fields, or QUAL not as long as SEQ): " +
                             std::string(line.substr(0, 80)));
  std::string_view rname = line.substr(t2 + 1, t3 - t2 - 1);
  size_t i = t3 + 1;
  int64_t pos = 0;
  const size_t digits = i;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    if (pos < INT64_C(1) << 40) pos = pos * 10 + (line[i] - '0');
  if (i == digits || i >= line.size() || line[i] != '\t')
    throw std::runtime_error("malformed SAM record (POS is not a number): " + std::string(line.substr(0, 80)));
  uint32_t p = static_cast<uint32_t>(pos - 1);
  int g = 0;
  auto it = regions.find(rname);
  if (it != regions.end()) {
    for (const region_entry& r : it->second) {
      if (r.begin <= p && p < r.end) {
        g = r.group;
        break;
      }
    }
  }
  sg_buffer_list& target = lists[g];
  const sg_buffer& last = target.chunks().back();
  if (last.size - last.used < line.size() + 1) {
    finish_message(target);
    groups[g]->push(target);
    start_message(target, static_cast<uint16_t>(g), yield);
  }
  put(target);
  seen_record = true;
}

void pipe_stream::dispatch_sam(const region_table& regions, std::deque<sg_buffer_list>& lists,
                               group_table& groups, const yield_context& yield) {
  bool seen_record = false;
  if (len_ == 0) fill(yield);
  for (;;) {
    while (len_ > 0) {
      const char* nl = line_end(cur_, cur_ + len_);
      if (!nl) break;
      sam_line(std::string_view(cur_, nl - cur_), regions, lists, groups, seen_record, true,
               yield);
      len_ -= nl + 1 - cur_;
      cur_ = const_cast<char*>(nl) + 1;
    }
    try {
      fill(yield);
    } catch (const boost::system::system_error& e) {
      if (!is_eof(e) || len_ == 0) throw;
      // The last line of the input, without its newline: delivered only
      // when whole, as an input cut inside it most likely is not.
      if (!sam_line_whole(std::string_view(cur_, len_)))
        throw std::runtime_error("SAM record cut short by the end of input: " +
                                 shown_line(cur_, cur_ + len_));
      sam_line(std::string_view(cur_, len_), regions, lists, groups, seen_record, false, yield);
      cur_ += len_;
      len_ = 0;
      throw;
    }
  }
}

}  // namespace shuffler
