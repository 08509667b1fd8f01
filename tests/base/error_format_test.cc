#include "base/error_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

using test_support::outputOf;

TEST(ErrorFormat, ReturnsItsArgumentUnchanged) {
  const char* catalogued = "%s: Invalid %s value %s\n";
  const char* unknown = "not in the catalogue %d";
  EXPECT_EQ(error_format(catalogued), catalogued);
  EXPECT_EQ(error_format(unknown), unknown);
}

TEST(ErrorFormat, MessageIsFilledIn) {
  EXPECT_EQ(KORV_ERROR_MESSAGE("Failed to open file %s: %s", "a.bam", "No such file or directory"),
            "Failed to open file a.bam: No such file or directory");
}

// Places of this test program. They are registered when the program is
// linked, whether or not they ever run; nothing calls this.
[[maybe_unused]] void testPlaces() {
  std::puts(KORV_ERROR_FORMAT("test place %d\n"));
  std::puts(KORV_ERROR_FORMAT("test place %d\n"));
  std::puts(KORV_ERROR_FORMAT("test place %d\n"));
  std::puts(KORV_ERROR_FORMAT("other test place %s"));
}

TEST(ErrorFormat, ProcessListingHasEveryRegisteredPlaceByCount) {
  // This program's places: the three above, twice the one of
  // MessageIsFilledIn and nothing from the base library, which reports
  // nothing through the catalogue.
  const error_catalog& catalog = error_format_catalog();
  EXPECT_EQ(catalog.places("test place %d\n"), 3);
  EXPECT_EQ(catalog.places("other test place %s"), 1);
  EXPECT_EQ(catalog.places("Failed to open file %s: %s"), 1);
  EXPECT_EQ(catalog.places("never registered"), 0);
  EXPECT_EQ(catalog.total_places(), 5);
  std::string out = outputOf([](FILE* f) { query_error_format(f); });
  // Most places first; a format ending in '\n' leaves an empty line.
  const std::string first = "-1\ttest place %d\n\n";
  const std::string open = "-1\tFailed to open file %s: %s\n", other = "-1\tother test place %s\n";
  EXPECT_EQ(out.substr(0, first.size()), first);
  EXPECT_TRUE(out.substr(first.size()) == open + other || out.substr(first.size()) == other + open)
      << out;
}

TEST(ErrorCatalog, NumberedEntriesAndNearestMatches) {
  const char* numbered[] = {"3) abcd", "7) xyz", "no paren", nullptr};
  std::vector<const char*> places{"abce"};
  error_catalog catalog(numbered, places);
  EXPECT_STREQ(catalog.lookup("abcd"), "3) abcd");
  EXPECT_STREQ(catalog.lookup("abce"), "abce");

  const std::string head = "3\tabcd\n7\txyz\n-1\tabce\n";
  EXPECT_EQ(outputOf([&](FILE* f) { catalog.query(f, 1); }), head + "???\tabcd\n");
  EXPECT_EQ(outputOf([&](FILE* f) { catalog.query(f, 2); }), head + "???\tabcd\n???\txyz\n");
  EXPECT_EQ(outputOf([&](FILE* f) { catalog.query(f, 0); }), head);
}

TEST(ErrorCatalog, NumbersOrderTheListing) {
  const char* numbered[] = {"12) late", "2) early", nullptr};
  std::vector<const char*> places{"rare", "common", "common"};
  error_catalog catalog(numbered, places);
  EXPECT_EQ(outputOf([&](FILE* f) { catalog.query(f, 0); }),
            "2\tearly\n12\tlate\n-1\tcommon\n-1\trare\n");
}

TEST(ErrorCatalog, EditDistance) {
  EXPECT_EQ(edit_distance("abce", "abcd"), 1u);
  EXPECT_EQ(edit_distance("abce", "xyz"), 4u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
}

}  // namespace
