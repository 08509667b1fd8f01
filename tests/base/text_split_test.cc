/*
 * Checks the splitters that fill string vectors, pointer vectors, head and tail pairs, and maps.
 * The shared case table runs through both split and split_inplace, which must agree. Output
 * containers are filled beforehand to show what a call keeps.
 */
#include "base/text_split.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Fields = std::vector<std::string>;

// Just the empty text after the last separator is dropped, so "a,," gives "a" and "".
TEST(Split, KeepsInnerEmptyFieldsDropsEmptyLast) {
  const struct {
    const char* text;
    const char* sep;
    Fields want;
  } cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"a,", ",", {"a"}},
      {"a,,", ",", {"a", ""}},
      {"", ",", {}},
      {"abc", ",", {"abc"}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"x:::y", "::", {"x", ":y"}},
  };
  for (const auto& c : cases) {
    // The entry already present must survive, since results are appended.
    Fields got{"kept"};
    split(c.text, c.sep, got);
    Fields want{"kept"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want) << c.text << " / " << c.sep;

    // split_inplace takes a mutable buffer, so each case gets its own copy.
    std::string buf = c.text;
    std::vector<char*> ptrs;
    split_inplace(buf.data(), c.sep, ptrs);
    Fields inplace{"kept"};
    for (char* p : ptrs) inplace.emplace_back(p);
    EXPECT_EQ(inplace, want) << "in place: " << c.text;
  }
}

TEST(Split, EmptySeparatorTakesWholeText) {
  Fields got;
  split("a,b", "", got);
  EXPECT_EQ(got, Fields{"a,b"});
}

TEST(SplitOnce, HeadAndTail) {
  std::string head = "x", tail = "y";
  split_once("k=v=w", "=", head, tail);
  EXPECT_EQ(head, "k");
  EXPECT_EQ(tail, "v=w");
  // The tail still holds "v=w" here, so the call must clear it.
  split_once("flag", "=", head, tail);
  EXPECT_EQ(head, "flag");
  EXPECT_EQ(tail, "");

  char buf[] = "key==value";
  char *h = nullptr, *t = nullptr;
  EXPECT_EQ(split_once(buf, "==", &h, &t), 2u);
  EXPECT_STREQ(h, "key");
  EXPECT_STREQ(t, "value");
  char none[] = "plain";
  // Without a separator this overload returns 0 and sets the tail to null, not to an empty string.
  EXPECT_EQ(split_once(none, "=", &h, &t), 0u);
  EXPECT_STREQ(h, "plain");
  EXPECT_EQ(t, nullptr);
}

TEST(ParseKeyValues, LaterKeyWinsAndBareKeyHasEmptyValue) {
  std::map<std::string, std::string> m{{"old", "1"}};
  // Pairs split at their first "=", so c gets "x=y"; the trailing comma adds no entry.
  parse_key_values("a=1,b=2,a=3,flag,c=x=y,", ",", "=", m);
  std::map<std::string, std::string> want{
      {"old", "1"}, {"a", "3"}, {"b", "2"}, {"flag", ""}, {"c", "x=y"}};
  EXPECT_EQ(m, want);
}

}  // namespace
