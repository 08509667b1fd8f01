#include "base/one_line_text.h"

#include <gtest/gtest.h>

#include <string>

// Control characters become blanks; every other byte, those of a UTF-8
// letter too, stays.
TEST(OneLineText, ControlCharactersBecomeBlanksAndNothingElseChanges) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"driver -i in.bam", "driver -i in.bam"},
      {"a\tb\nc\r\nd", "a b c  d"},
      {std::string("x\0y", 3), "x y"},
      {"\x01\x1f\x7f", "   "},
      {"Ma\xc3\xb1" "ana \xe2\x80\x94.bam", "Ma\xc3\xb1" "ana \xe2\x80\x94.bam"},
      {"\"q\" \\ %s", "\"q\" \\ %s"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(one_line_text(c.text), c.expected) << c.text;
}

// A value read from an untrusted file, as a message shows it: printable
// text and whole UTF-8 letters stay, every other byte (a control byte, a
// stray or cut UTF-8 sequence, the escape itself) is written \xNN or \\,
// and a long value is cut, saying how long it was.
TEST(OneLineText, AnExcerptIsPrintableAndShort) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"--call_conf", 120, "--call_conf"},
      {"Ma\xc3\xb1" "ana", 120, "Ma\xc3\xb1" "ana"},
      {std::string("a\0b\x1b[2J\x7f", 8), 120, "a\\x00b\\x1b[2J\\x7f"},
      {"\xff\xc3(\xe2\x80", 120, "\\xff\\xc3(\\xe2\\x80"},
      {"\xc0\xaf", 120, "\\xc0\\xaf"},  // an overlong '/'
      {"a\\b", 120, "a\\\\b"},
      {std::string(1 << 20, 'x'), 8, "xxxxxxxx... (1048576 bytes)"},
      {"", 8, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_excerpt(c.text, c.limit), c.expected) << c.text.substr(0, 40);
}
