/*
 * Runs a table of path and option pairs through decideOutputFormat and compares the format chosen
 * for each. An empty option leaves the choice to the path's ending; any other option settles it
 * alone.
 */
#include "base/output_format.h"

#include <gtest/gtest.h>

namespace {

TEST(OutputFormat, OptionWinsElseTheNameDecides) {
  const struct {
    const char* path;
    // An option that is set but not recognised does not fall back to the name: "out.bam" with
    // "sam" gives Unknown, not Bam.
    const char* option;
    OutputFormat want;
  } cases[] = {
      {"out.cram", "", OutputFormat::Cram},
      {"out.bam", "", OutputFormat::Bam},
      {"out.vcf", "", OutputFormat::Vcf},
      {"out.vcf.gz", "", OutputFormat::VcfGz},
      {"out.g.vcf.gz", "", OutputFormat::VcfGz},
      {"dir.gz/out.vcf", "", OutputFormat::Vcf},     // only the ending counts
      {"out.cram.bam", "", OutputFormat::Bam},
      {"out.CRAM", "", OutputFormat::Unknown},       // names are matched with case
      {"out.vcf.bgz", "", OutputFormat::Unknown},
      {"out", "", OutputFormat::Unknown},
      {"", "", OutputFormat::Unknown},
      {"out.bam", "cram", OutputFormat::Cram},       // the option beats the name
      {"out.cram", "BAM", OutputFormat::Bam},        // options without case
      {"out.bam", "CrAm", OutputFormat::Cram},
      {"out.bam", "sam", OutputFormat::Unknown},
      {"out.cram", "bamx", OutputFormat::Unknown},
      {"", "bam", OutputFormat::Bam},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decideOutputFormat(c.path, c.option), c.want) << c.path << " / " << c.option;
}

}  // namespace
