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
