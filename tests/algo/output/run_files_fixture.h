#pragma once
// The fixture of the tests of a run's files: each test starts and ends with
// no declarations, scratch or gathered outputs left by another, in a
// directory of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/output/run_declarations.h"
#include "base/path_names.h"
#include "test_support.h"

namespace run_files_fixture {

using test_support::readFile;

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline void writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

class RunFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { clearRunFiles(); }
  void TearDown() override { clearRunFiles(); }
  std::string root() const { return directoryOf(dir / "x"); }
  TempDir dir;
};

// The message of the std::invalid_argument `check` throws, "" for none.
inline std::string clashOf(const std::function<void()>& check) {
  try {
    check();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace run_files_fixture
