// The allele classes that choose the records both recalibration algos work
// on.

#include "algo/varcal/recal/allele_types.h"

#include <gtest/gtest.h>

namespace {

// Checks the bit mask that alleleTypes returns and the allele count it writes through its pointer.
TEST(VarCalAlleleTypes, ClassesAndCounts) {
  struct Case {
    const char* ref;
    const char* alt;
    // Mixed alts combine their bits: "G,AT" against "A" gives 1 + 2 = 3. Empty entries count too,
    // so "G,,T" has count 3.
    uint16_t types, count;
  } cases[] = {
      {"A", "G", 1, 1},      {"A", ".", 1, 1},       {"A", "A", 0, 1},  {"AC", "GT", 4, 1},
      {"A", "G,AT", 3, 2},   {"CAG", "C", 2, 1},     {"A", "<DEL>", 2, 1}, {"A", "G,,T", 1, 3},
      {"AC", "AC,GT", 4, 2}, {"A", "", 0, 1},        {"AC", "G,GTT,CA", 6, 3},
  };
  for (const Case& c : cases) {
    uint16_t count = 0;
    EXPECT_EQ(alleleTypes(c.ref, c.alt, &count), c.types) << c.ref << " " << c.alt;
    EXPECT_EQ(count, c.count) << c.ref << " " << c.alt;
  }
}

}  // namespace
