/*
 * Pins how variantTypeOf classes one alt against its ref: equal lengths give SNP or MNP, unequal
 * lengths an indel.
 */
#include "readdata/vcf/variant_type.h"

#include <gtest/gtest.h>

namespace {

TEST(VariantType, OneAltAgainstRef) {
  struct Case {
    const char* ref;
    const char* alt;
    // 0 means no variant: alt equals ref or is empty. Shared bases aren't trimmed, so AC to AT is
    // an MNP.
    int type;
  } cases[] = {
      {"A", "G", kVariantSnp},     {"A", "A", 0},               {"A", "", 0},
      {"A", "a", kVariantSnp},     // byte-exact: case counts
      {"AC", "GT", kVariantMnp},   {"AC", "AT", kVariantMnp},   {"AC", "AC", 0},
      {"AC", "A", kVariantIndel},  {"A", "AT", kVariantIndel},  {"", "A", kVariantIndel},
      {"A", ".", kVariantSnp},     {"AC", ".", kVariantIndel},  // text as it stands
      {"A", "<DEL>", kVariantIndel},
  };
  for (const Case& c : cases) EXPECT_EQ(variantTypeOf(c.ref, c.alt), c.type) << c.ref << " " << c.alt;
}

}  // namespace
