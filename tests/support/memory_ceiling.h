#pragma once
// Runs a piece of code in a child process whose address space may grow by
// only a given amount, to show that a reader refuses a huge length or count
// field instead of allocating for it. Needs no test framework.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <string>

namespace test_support {

// Runs `fn` in a forked child limited to its current address space plus
// `headroom` bytes and returns the text fn returned; "out of memory" when
// it could not allocate, "child died" when it ended abnormally. Under the
// sanitizers the address space is mostly reserved shadow, so there the
// limit is not set (the sanitizer build still checks the results).
inline std::string withMemoryCeiling(size_t headroom, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
#ifndef KORV_SANITIZE
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + headroom;
    rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
#else
    (void)headroom;
#endif
    std::string out;
    try {
      out = fn();
    } catch (const std::bad_alloc&) {
      out = "out of memory";
    } catch (const std::exception& e) {
      out = std::string("unexpected exception: ") + e.what();
    }
    ssize_t w = write(fds[1], out.data(), out.size());
    (void)w;
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died";
  return got;
}

}  // namespace test_support
