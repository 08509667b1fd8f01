#pragma once
// The format an output file is written in, decided from its path and the
// format option in one place, so every writer and every early check agree.

#include <string>

enum class OutputFormat {
  Bam,
  Cram,
  Vcf,    // plain text; its index is <path>.idx
  VcfGz,  // block-gzip text; its index is <path>.tbi
  Unknown,
};

// `option` (an --output_format value, "" when not given) wins and is read
// without regard to case: "bam" or "cram", anything else Unknown. Without it
// the path's ending decides: ".cram", ".bam", ".gz" (VcfGz) or ".vcf"; any
// other name is Unknown, and each caller says what that means for it (read
// outputs are BAM, variant outputs plain text).
OutputFormat decideOutputFormat(const std::string& path, const std::string& option = {});
