#include "shuffler/pipe_command.h"

#include "shuffler/message.h"
#include "shuffler/run_state.h"
#include "shuffler/sam_check.h"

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

// First line of a record or line, cut for an error message; control bytes
// other than tabs (a NUL of a damaged input) shown as \xNN.
std::string shown_line(const char* p, const char* end) {
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
  const char* stop = nl ? nl : end;
  if (stop - p > 80) stop = p + 80;
  std::string out;
  for (; p < stop; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += *p;
    }
  }
  return out;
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

namespace {
// Which of the descriptors 0, 1 and 2 were closed when the process started.
bool standard_closed[3] = {false, false, false};
}  // namespace

void guard_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) continue;
    if (null != fd) {
      dup2(null, fd);
      ::close(null);
    }
    standard_closed[fd] = true;
  }
}

std::string pipe_command::describe() const {
  if (adopted_fd_ >= 0) return adopted_fd_ == 0 ? "stdin" : "stdout";
  return "pipe command '" + name + "'";
}

void pipe_command::adopt(int fd) {
  if (fd >= 0 && fd < 3 && standard_closed[fd]) throw_errno(EBADF);
  struct stat st;
  if (fstat(fd, &st) != 0) throw_errno(errno);
  if (S_ISREG(st.st_mode) && (fd == 0 || fd == 1)) {
    // The event loop cannot wait on a regular file: a cat child copies it to
    // or from a pipe, inheriting our descriptor.
    if (fd == 0) open({"cat"}, 'r', "cat < stdin");
    else open({"cat"}, 'w', "cat > stdout");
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
  adopted_fd_ = fd;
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

void pipe_command::abandon() {
  if (child_ > 0) ::kill(child_, SIGKILL);
  if (desc_.is_open()) {
    int fd = desc_.release();
    if (adopted_flags_ >= 0) fcntl(fd, F_SETFL, adopted_flags_);
    ::close(fd);
  }
  if (child_ < 0) return;
  pid_t r;
  do r = waitpid(child_, nullptr, 0);
  while (r < 0 && errno == EINTR);
  child_ = -1;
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
  // Only lines a SAM reader takes are routed on: a damaged line would fail
  // its worker after the sender reported success, or a misread POS route
  // the record to the wrong shard. A last line without its newline must
  // also be whole; a header line has nothing that shows it whole, so one
  // there is taken for an input cut inside it.
  auto shown = [&] { return shown_line(line.data(), line.data() + line.size()); };
  if (!seen_record && !line.empty() && line[0] == '@') {
    if (!newline_follows)
      throw std::runtime_error("SAM header line cut short by the end of input: " + shown());
    std::string_view sequence;
    std::string why = sam_header_fault(line, &sequence);
    // Readers refuse a header that names a reference sequence twice.
    if (why.empty() && !sequence.empty() && !sequences_.emplace(sequence).second)
      why = "@SQ SN:" + std::string(sequence) + " named twice";
    if (!why.empty()) throw std::runtime_error("malformed SAM header line (" + why + "): " + shown());
    for (sg_buffer_list& l : lists) put(l);
    return;
  }
  sam_record_key key;
  std::string why = sam_record_fault(line, &key);
  if (!why.empty())
    throw std::runtime_error((newline_follows ? "malformed SAM record ("
                                              : "SAM record cut short by the end of input (") +
                             why + "): " + shown());
  uint32_t p = static_cast<uint32_t>(key.pos - 1);
  int g = 0;
  auto it = regions.find(key.rname);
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
  uint64_t line_number = 0;
  auto one_line = [&](std::string_view line, bool newline_follows) {
    ++line_number;
    try {
      sam_line(line, regions, lists, groups, seen_record, newline_follows, yield);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("line " + std::to_string(line_number) + ": " + e.what());
    }
  };
  if (len_ == 0) fill(yield);
  for (;;) {
    while (len_ > 0) {
      const char* nl = line_end(cur_, cur_ + len_);
      if (!nl) break;
      one_line(std::string_view(cur_, nl - cur_), true);
      len_ -= nl + 1 - cur_;
      cur_ = const_cast<char*>(nl) + 1;
    }
    bool at_end = false;
    try {
      fill(yield);
    } catch (const boost::system::system_error& e) {
      if (!is_eof(e) || len_ == 0) throw;
      at_end = true;
    }
    if (at_end) {
      // The last line of the input, without its newline (routed outside
      // the handler, as routing may suspend).
      one_line(std::string_view(cur_, len_), false);
      cur_ += len_;
      len_ = 0;
      throw boost::system::system_error(boost::asio::error::eof);
    }
  }
}

}  // namespace shuffler
