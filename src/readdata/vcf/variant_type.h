#pragma once
// The variant type of an ALT allele against REF, as bits so that the ALTs
// of a record OR into one mask (1 SNP, 2 indel, 4 MNP). The callers' kept
// alternates, VarCal's allele classes and CollectVCMetrics' type counts all
// classify through it.

#include <string_view>

inline constexpr int kVariantSnp = 1;
inline constexpr int kVariantIndel = 2;
inline constexpr int kVariantMnp = 4;

// kVariantIndel when the lengths differ; at equal lengths, when the bytes
// differ (byte-exact, case-sensitive), kVariantSnp for one base and
// kVariantMnp for more. 0 for an empty ALT or one equal to REF.
inline int variantTypeOf(std::string_view ref, std::string_view alt) {
  if (alt.empty() || alt == ref) return 0;
  if (alt.size() != ref.size()) return kVariantIndel;
  return alt.size() == 1 ? kVariantSnp : kVariantMnp;
}
