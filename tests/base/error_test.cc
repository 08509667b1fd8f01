/*
 * Checks how errors become printed text and how formatted messages are built. A ComponentError
 * carries a kind, a component and a detail line, and report_error() must print it, like any other
 * std::exception, as text ending in a single newline. The remaining tests cover the helpers that
 * fill printf-style formats and turn errno values into text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace {

// Captures what report_error() writes to the stream, so tests can compare the exact bytes, final
// newline included.
std::string reported(const std::exception& e) {
  return test_support::outputOf([&](FILE* f) { report_error(e, f); });
}

TEST(ComponentError, CarriesKindComponentAndWholeLines) {
  // Both trailing newlines must go: the stored detail has none, and printing adds one back.
  ComponentError plain(ErrorKind::output, "BAM", "Failed to write to x.bam: disk full\n\n");
  EXPECT_EQ(plain.kind(), ErrorKind::output);
  EXPECT_EQ(plain.component(), "BAM");
  EXPECT_EQ(plain.detail(), "Failed to write to x.bam: disk full");
  EXPECT_STREQ(plain.what(), "Failed to write to x.bam: disk full");

  // A category text is what() while the detail stays the printed line.
  ComponentError categorised(ErrorKind::input, "BAM", "Invalid BAM header from file x.bam\n",
                             "file format error");
  EXPECT_STREQ(categorised.what(), "file format error");
  EXPECT_EQ(error_line(categorised), "Invalid BAM header from file x.bam");
  EXPECT_EQ(reported(categorised), "Invalid BAM header from file x.bam\n");

  // Several problems stay several lines; only the end loses its newline.
  ComponentError listing(ErrorKind::input, "InputHeader", "one\ntwo\nInvalid input BAM files\n");
  EXPECT_EQ(reported(listing), "one\ntwo\nInvalid input BAM files\n");
}

TEST(ComponentError, EveryExceptionIsOneLineWithAKind) {
  struct Case {
    // An exception_ptr keeps the dynamic type, so one table can hold unrelated exception classes.
    // Rethrowing and catching by const reference then hands error_kind() the full object without
    // slicing.
    std::exception_ptr error;
    ErrorKind kind;
    const char* printed;
  } cases[] = {
      {std::make_exception_ptr(ComponentError(ErrorKind::usage, "a", "a: bad\n")), ErrorKind::usage,
       "a: bad\n"},
      {std::make_exception_ptr(ComponentError(ErrorKind::internal, "a", "broken")),
       ErrorKind::internal, "broken\n"},
      {std::make_exception_ptr(std::invalid_argument("ReadWriter: unknown option")), ErrorKind::usage,
       "ReadWriter: unknown option\n"},
      // Catalogued formats end in a newline: it is not doubled.
      {std::make_exception_ptr(std::runtime_error("Failed to add read to bam index\n")),
       ErrorKind::internal, "Failed to add read to bam index\n"},
      {std::make_exception_ptr(std::logic_error("")), ErrorKind::internal, "\n"},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      // std::invalid_argument derives from std::logic_error, yet the first maps to usage and the
      // second to internal, so the derived type has to be recognised before its base.
      EXPECT_EQ(error_kind(e), c.kind) << c.printed;
      EXPECT_EQ(reported(e), c.printed);
    }
  }
}

TEST(ComponentError, KindNames) {
  EXPECT_STREQ(error_kind_name(ErrorKind::input), "input");
  EXPECT_STREQ(error_kind_name(ErrorKind::output), "output");
  EXPECT_STREQ(error_kind_name(ErrorKind::usage), "usage");
  EXPECT_STREQ(error_kind_name(ErrorKind::internal), "internal");
}

TEST(FormatText, FillsAnyLength) {
  EXPECT_EQ(format_text("%s:%d", "c1", 7), "c1:7");
  EXPECT_EQ(format_text("%s", std::string(10000, 'x').c_str()).size(), 10000u);
  EXPECT_EQ(format_text("%s", ""), "");
  // Lengths around the first pass's stack buffer.
  for (size_t n : {254u, 255u, 256u, 257u}) {
    // With the terminating null, 255 characters take 256 bytes and 256 characters take 257, so an
    // off-by-one in the length check would show here.
    const std::string long_text(n, 'y');
    EXPECT_EQ(format_text("%s", long_text.c_str()), long_text) << n;
    std::string out = "head:";
    // The text already in out must survive, and the trailing "|42" would be the first part lost if
    // the result were cut short.
    append_format(out, "%s|%d", long_text.c_str(), 42);
    EXPECT_EQ(out, "head:" + long_text + "|42") << n;
  }
}

TEST(ErrnoText, SystemTextWithNoErrnoAsIoError) {
  EXPECT_EQ(errno_text(ENOENT), std::strerror(ENOENT));
  // Zero means no error was recorded, and its own system text would be misleading in a failure
  // message, so the EIO text is expected.
  EXPECT_EQ(errno_text(0), std::strerror(EIO));
}

}  // namespace
