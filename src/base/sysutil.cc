/*
 * Asks the kernel and the processor for facts about files, the clock, this process and the
 * machine. Most functions are single calls that turn a failure into a fallback value. The machine
 * description is different: sysinfo_text keeps it in a static buffer, which build_sysinfo fills
 * through bounded_text, so text that does not fit is cut and stays NUL-terminated.
 */
#include "base/sysutil.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/cpu_features.h"

int64_t file_size(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

double wall_time() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? int(online) : 1;
}

int64_t peak_rss() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  // Linux gives ru_maxrss in kilobytes.
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

int64_t resident_set_size() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0;
  // The first field of statm, the total size, is skipped and not counted, so success is n == 1.
  int n = std::fscanf(f, "%*s%ld", &pages);
  std::fclose(f);
  if (n != 1) return 0;
  return static_cast<int64_t>(pages) * sysconf(_SC_PAGESIZE);
}

namespace {

// Appends to a fixed buffer, never past its end.
struct bounded_text {
  char* buf;
  size_t size;
  size_t len = 0;

  size_t room() const { return size - len; }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (room() <= 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + len, room(), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote. With 10 bytes of room and n = 25,
    // len grows by 9 and stays on the NUL; later adds then return at once.
    if (n > 0) len += static_cast<size_t>(n) < room() ? static_cast<size_t>(n) : room() - 1;
  }
  void add_bytes(const char* bytes, size_t n) {
    if (room() <= 1) return;
    if (n > room() - 1) n = room() - 1;
    std::memcpy(buf + len, bytes, n);
    len += n;
    buf[len] = '\0';
  }
};

void build_sysinfo(bounded_text& out) {
  struct utsname un;
  if (uname(&un) == 0) out.add("os version: %s %s\n", un.sysname, un.release);
  uint32_t r[4];
  out.add("cpu vendor: ");
  bool have_leaf0 = cpu_cpuid(0, 0, r);
  if (have_leaf0) {
    // CPUID leaf 0 spreads the vendor over EBX, EDX and ECX in that order, without a NUL.
    char vendor[12];
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    out.add_bytes(vendor, strnlen(vendor, sizeof vendor));
  }
  out.add("\n");
  // Taken now, because the next cpu_cpuid call overwrites r.
  const uint32_t max_leaf = have_leaf0 ? r[0] : 0;
  if (max_leaf == 0) return;
  cpu_cpuid(1, 0, r);
  out.add(" signature: %08x\n", r[0]);
  out.add("  features: %08x %08x\n", r[3], r[2]);
  // Without leaf 7 the text ends here, so the extended leaves are not asked either.
  if (max_leaf <= 6) return;
  cpu_cpuid(7, 0, r);
  out.add("  extended: %08x %08x\n", r[1], r[2]);
  cpu_cpuid(0x80000000u, 0, r);
  const uint32_t max_ext = r[0];
  if (max_ext <= 0x80000000u) return;
  cpu_cpuid(0x80000001u, 0, r);
  out.add("  amd bits: %08x %08x\n", r[3], r[2]);
  if (max_ext <= 0x80000003u) return;
  const size_t before_label = out.len;
  out.add("     brand: ");
  // The brand may need 48 characters, a newline and a NUL, 50 bytes; with less room its label is
  // taken back.
  if (out.room() <= 49) {
    out.len = before_label;
    out.buf[out.len] = '\0';
    return;
  }
  char brand[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    cpu_cpuid(0x80000002u + i, 0, r);
    std::memcpy(brand + 16 * i, r, 16);
  }
  out.add("%s\n", brand);
}

}  // namespace

const char* sysinfo_text() {
  static char buf[1024];
  // An empty first byte marks the text as not yet built.
  if (buf[0] == '\0') {
    bounded_text out{buf, sizeof buf};
    build_sysinfo(out);
  }
  return buf;
}
