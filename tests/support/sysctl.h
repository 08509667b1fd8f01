#pragma once
// A kernel switch under /proc/sys set for one test and put back as it was
// when the object goes (also when the test fails part way: hold it in a
// fixture, whose teardown runs whatever the test body did). Needs no test
// framework.

#include <fstream>
#include <string>

class SysctlSetting {
 public:
  // `name` under /proc/sys, e.g. "fs/protected_symlinks".
  explicit SysctlSetting(std::string name) : path_("/proc/sys/" + std::move(name)) {
    std::ifstream in(path_);
    readable_ = static_cast<bool>(in >> old_);
  }
  ~SysctlSetting() {
    if (changed_) write(old_);
  }
  SysctlSetting(const SysctlSetting&) = delete;
  SysctlSetting& operator=(const SysctlSetting&) = delete;

  // False when the switch cannot be read, or `value` cannot be written
  // (no root, a read-only /proc/sys): the caller skips.
  bool set(int value) {
    if (!readable_ || !write(value)) return false;
    changed_ = true;
    return true;
  }

 private:
  bool write(int value) {
    std::ofstream out(path_);
    out << value << "\n";
    out.flush();
    return static_cast<bool>(out);
  }

  std::string path_;
  int old_ = 0;
  bool readable_ = false;
  bool changed_ = false;
};
