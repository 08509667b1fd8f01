// The descriptors the process was started with, which of them an output
// may be written through, and the copy of a complete output through one.

#include "algo/output/output_descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "algo/output/run_files_registry.h"

using run_files_internal::numberAfter;

namespace {

// The descriptors the process was started with, once noted.
struct InheritedDescriptors {
  bool noted = false;
  std::set<int> fds;
};

InheritedDescriptors& inheritedDescriptors() {
  static InheritedDescriptors* d = new InheritedDescriptors;
  return *d;
}

}  // namespace

namespace run_files_internal {

// A descriptor its program left non-blocking (a pipe read slowly) is
// waited on until it takes more, as a blocking one would be. A reader that
// went away is EPIPE, not SIGPIPE: the copy comes after the run's files
// went into place, and a death by the signal would say nothing of them.
// The signal is blocked in this thread meanwhile, and the one a failed
// write raised for it taken back.
int copyToDescriptor(const std::string& from, int fd) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  sigset_t brokenPipe, previous;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  std::vector<char> buffer(1 << 20);
  int err = 0;
  while (err == 0) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd out = {fd, POLLOUT, 0};
        if (::poll(&out, 1, -1) < 0 && errno != EINTR) err = errno;
        continue;
      }
      if (w < 0) err = errno;
      else done += w;
    }
  }
  ::close(in);
  if (err == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const timespec now = {0, 0};
    while (::sigtimedwait(&brokenPipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return err;
}

bool inheritedDescriptor(int fd) {
  const InheritedDescriptors& d = inheritedDescriptors();
  return !d.noted || d.fds.count(fd) != 0;
}

bool writableDescriptor(int fd) {
  if (!inheritedDescriptor(fd)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace run_files_internal

void noteInheritedDescriptors() {
  InheritedDescriptors& d = inheritedDescriptors();
  d.fds.clear();
  std::error_code ec;
  std::vector<int> listed;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = numberAfter("/" + e.path().filename().string(), "/");
    if (fd >= 0) listed.push_back(fd);
  }
  // The listing's own descriptor is gone by now, so each is checked.
  for (int fd : listed)
    if (::fcntl(fd, F_GETFD) >= 0) d.fds.insert(fd);
  if (ec)
    for (int fd = 0; fd < 1024; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) d.fds.insert(fd);
  d.noted = true;
}
