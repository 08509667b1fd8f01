#pragma once
// The assembly a reference names, guessed from the text of its path, for
// the assembly attribute of VCF contig lines.

#include <string_view>

// The first of these the path contains, in this order: "hg18", "hg19",
// "b36", "b37" or "v37" (named "b37"), "hg38"; with `shortH38` also "h38"
// (as in "GRCh38"), named "hg38". `fallback` when none does.
inline const char* guessAssemblyName(std::string_view path, bool shortH38, const char* fallback) {
  const auto has = [path](std::string_view key) { return path.find(key) != std::string_view::npos; };
  if (has("hg18")) return "hg18";
  if (has("hg19")) return "hg19";
  if (has("b36")) return "b36";
  if (has("b37") || has("v37")) return "b37";
  if (has("hg38") || (shortH38 && has("h38"))) return "hg38";
  return fallback;
}
