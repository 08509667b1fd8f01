#include "readdata/reference/assembly_name.h"

#include <gtest/gtest.h>

namespace {

// The callers' contig lines take "h38" as hg38 and fall back to "unknown";
// VarCal's recal file knows only "hg38" and falls back to "hg19". Both go
// through one guesser: the rows where the two rule sets part are the ones
// with "h38" but no "hg38", and those matching nothing.
TEST(AssemblyName, FirstMatchingNameWinsUnderBothRuleSets) {
  struct Case {
    const char* path;
    const char* callers;  // shortH38, fallback "unknown"
    const char* recal;    // no shortH38, fallback "hg19"
  } cases[] = {
      {"/ref/hg18.fa", "hg18", "hg18"},
      {"/ref/hg19_hg38.fa", "hg19", "hg19"},
      {"b36.fasta", "b36", "b36"},
      {"human_g1k_v37.fa", "b37", "b37"},
      {"b37_hg38.fa", "b37", "b37"},
      {"hg38.fa", "hg38", "hg38"},
      {"/data/GRCh38.fa", "hg38", "hg19"},
      {"h38", "hg38", "hg19"},
      {"mouse.fa", "unknown", "hg19"},
      {"", "unknown", "hg19"},
      {"HG19.fa", "unknown", "hg19"},  // case matters
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(guessAssemblyName(c.path, true, "unknown"), c.callers) << c.path;
    EXPECT_STREQ(guessAssemblyName(c.path, false, "hg19"), c.recal) << c.path;
  }
}

}  // namespace
