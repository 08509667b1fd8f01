#pragma once
// The helpers every test area shares, in one place: a scratch directory and
// whole-file reads and writes (support/files.h), running a program or a
// shell command (support/run.h), skipping a test whose oracle tool is not
// installed, what a call printed on stderr or into a FILE*, what it threw,
// light regular-expression matching, and a byte builder for hand-made
// binary files.

#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/files.h"
#include "support/run.h"

// Skips the current test, naming the tool, when one of the given oracle
// programs ("samtools", "bcftools", "tabix", "bgzip") is not on PATH. Use it
// in a test body or a fixture's SetUp. CI installs them all
// (scripts/setup-env), so there the tests always run.
#define KORV_SKIP_WITHOUT_TOOLS(...)                                                   \
  do {                                                                                 \
    std::string korv_missing_tool = test_support::missingTool({__VA_ARGS__});          \
    if (!korv_missing_tool.empty())                                                    \
      GTEST_SKIP() << korv_missing_tool << " is not installed; this test needs it as " \
                   << "an oracle (see korv_packages in scripts/setup-env)";            \
  } while (0)

// True in the sanitizer build. The heaviest oracle tests then read smaller
// generated inputs: the code paths are the same, and instrumented code runs
// several times slower.
#ifdef KORV_SANITIZE
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Runs `fn` and returns what it printed on stderr.
template <typename Fn>
std::string stderrOf(Fn&& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

namespace test_support {

// The names of the variants of a SIMD choice (base/simd_choice.h) that
// this processor cannot run, ", "-separated; empty when it runs them all.
// Variant tests pass over those; a test of their own names them as skipped.
template <class Choice>
std::string variantsThisProcessorLacks(const Choice& choice) {
  std::string names;
  for (const auto& v : choice)
    if (!choice.runs(v)) names += (names.empty() ? "" : ", ") + std::string(v.name);
  return names;
}

// Runs `fn` with a memory FILE* and returns what it wrote there.
inline std::string outputOf(const std::function<void(FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

// Little-endian byte builder for hand-made binary files (indexes, records).
struct LeBytes {
  std::string s;
  LeBytes& i32(int32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  LeBytes& i64(int64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  // The text with its terminating NUL.
  LeBytes& text(const std::string& t) {
    s.append(t.c_str(), t.size() + 1);
    return *this;
  }
  LeBytes& raw(const std::string& t) {
    s += t;
    return *this;
  }
};

// Matches `text` against `pattern`, a POSIX extended regular expression in
// which \d, \w, \n and \t mean what they mean in ECMAScript (no <regex>:
// it costs seconds of compile time in every file that includes it). With
// `whole` the pattern must cover all of `text`, else any part of it.
// `groups`, when given, gets the match and then each parenthesised group.
inline bool regexMatch(const std::string& text, const std::string& pattern, bool whole = true,
                       std::vector<std::string>* groups = nullptr) {
  std::string ere;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 == pattern.size()) {
      ere += pattern[i];
      continue;
    }
    char c = pattern[++i];
    if (c == 'd') ere += "[0-9]";
    else if (c == 'w') ere += "[A-Za-z0-9_]";
    else if (c == 'n') ere += '\n';
    else if (c == 't') ere += '\t';
    else (ere += '\\') += c;
  }
  // One extra group around the whole pattern anchors it without shifting
  // the caller's groups (it is dropped below).
  if (whole) ere = "^(" + ere + ")$";
  regex_t re;
  if (regcomp(&re, ere.c_str(), REG_EXTENDED) != 0) {
    ADD_FAILURE() << "bad pattern " << pattern;
    return false;
  }
  std::vector<regmatch_t> m(re.re_nsub + 1);
  bool found = regexec(&re, text.c_str(), m.size(), m.data(), 0) == 0;
  if (found && groups) {
    groups->clear();
    for (size_t g = whole ? 1 : 0; g < m.size(); ++g)
      groups->push_back(m[g].rm_so < 0 ? "" : text.substr(m[g].rm_so, m[g].rm_eo - m[g].rm_so));
  }
  regfree(&re);
  return found;
}

// Runs `fn` and returns the what() of the std::exception it threw, or "" when
// it returned normally.
inline std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Runs `fn` and returns the message the top-level handler would print for
// what it threw (error_line: a ComponentError's detail), or "" when it
// returned normally.
inline std::string errorLineOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return error_line(e);
  }
  return "";
}

// `base` followed by `extra`, where an option of `base` that takes one
// value and that `extra` gives again (the option word and its value) takes
// `extra`'s value in its place: a command line gives such an option once.
inline std::vector<std::string> wordsWith(std::vector<std::string> base, const std::vector<std::string>& extra,
                                          const std::vector<std::string>& singles) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < extra.size(); ++i) {
    const bool single =
        i + 1 < extra.size() && std::find(singles.begin(), singles.end(), extra[i]) != singles.end();
    const auto at = single ? std::find(base.begin(), base.end(), extra[i]) : base.end();
    if (at != base.end() && at + 1 != base.end()) {
      at[1] = extra[++i];
      continue;
    }
    rest.push_back(extra[i]);
  }
  base.insert(base.end(), rest.begin(), rest.end());
  return base;
}

}  // namespace test_support
