// The CRAM writer's options: strict values with their ranges, the index
// name rule, and a help text whose every key lines up with the others; the
// header's M5 digests.

#include "readdata/cram/cram_writer.h"

#include <gtest/gtest.h>

#include "readdata/align/bam_record.h"
#include "readdata/reference/fasta_handle.h"
#include "support/files.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace {

std::string refusal(const WriterOptions& options) {
  try {
    parseCramWriteOptions(options);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(CramWriteOptions, ValuesAreStrictAndWithinTheirRanges) {
  struct Case {
    std::string key, value, refused;  // refused: "" when accepted
  };
  for (const Case& c : {
           Case{"reads_per_slice", "1", ""},
           Case{"reads_per_slice", "0", "cram_write_options: Invalid reads_per_slice value 0"},
           Case{"slices_per_container", "2x", "cram_write_options: Invalid slices_per_container value 2x"},
           Case{"bases_per_container", "1", ""},
           Case{"bases_per_container", "0", "cram_write_options: Invalid bases_per_container value 0"},
           Case{"compression_level", "9", ""},
           Case{"compression_level", "10", "cram_write_options: Invalid compression_level value 10"},
           Case{"embed_ref", "1", ""},
           Case{"embed_ref", "2", "cram_write_options: Invalid embed_ref value 2"},
           Case{"no_ref", "-1", "cram_write_options: Invalid no_ref value -1"},
           Case{"multi_ref_per_slice", "-1", ""},
           Case{"multi_ref_per_slice", "-2", "cram_write_options: Invalid multi_ref_per_slice value -2"},
           Case{"compressor", "gzip+bzip2+lzma+rans", ""},
           Case{"compressor", "bzip", "cram_write_options: Invalid compressor value bzip"},
           Case{"version", "3.0", ""},
           Case{"version", "2.1", ""},
           Case{"version", "2.2", "cram_write_options: Invalid version value 2.2 (versions written: 2.1, 3.0)"},
           Case{"version", "3.1", "cram_write_options: Invalid version value 3.1 (versions written: 2.1, 3.0)"},
           Case{"version", "1.0", "cram_write_options: Invalid version value 1.0 (versions written: 2.1, 3.0)"},
           Case{"output_index_file", "", ""},
           Case{"output_index_file", "x.cram.bai", ""},
           Case{"output_index_file", "x.idx", "Invalid cram index file name x.idx"},
       }) {
    SCOPED_TRACE(c.key + "=" + c.value);
    EXPECT_EQ(refusal({{c.key, c.value}}), c.refused);
  }
  EXPECT_EQ(refusal({{"zz", "1"}, {"colour", "blue"}, {"version", "9"}}),
            "cram_write_options: Unknown option keys: colour, zz");
  // The BAM level sets the CRAM level unless compression_level is given.
  EXPECT_EQ(parseCramWriteOptions({{"bam_compression", "1"}}).level, 1);
  EXPECT_EQ(parseCramWriteOptions({{"bam_compression", "1"}, {"compression_level", "7"}}).level, 7);
}

TEST(CramWriteOptions, HelpListsEveryKeyInOneColumn) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  printCramWriteOptionHelp(f);
  std::fclose(f);
  std::istringstream lines(std::string(text, size));
  std::free(text);
  std::string line, keys;
  std::getline(lines, line);
  EXPECT_EQ(line, "cram_write_options (key=value pairs separated by ','):");
  const size_t column = 35;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 100u);
    ASSERT_GT(line.size(), column);
    EXPECT_EQ(line.find_first_not_of(' ', 2), line[2] == ' ' ? column : 2u);
    EXPECT_NE(line[column], ' ');
    EXPECT_EQ(line[column - 1], ' ');
    if (line[2] != ' ') {
      keys += line.substr(2, line.find('=') - 2) + " ";
      EXPECT_EQ(line.find_first_not_of(' ', line.find(' ', 2)), column);  // the key, then spaces only
    }
  }
  EXPECT_EQ(keys,
            "version compressor compression_level reads_per_slice slices_per_container bases_per_container embed_ref "
            "no_ref multi_ref_per_slice output_index_file ");
  // Every listed key is accepted.
  std::istringstream listed(keys);
  for (std::string key; listed >> key;)
    EXPECT_EQ(refusal({{key, "1"}}).find("Unknown"), std::string::npos) << key;
}

}  // namespace

// Each @SQ line gets the MD5 of its contig's upper-case bases, or has its
// own M5 checked against them; asking again (the header is checked before a
// run and written when the output opens) gives the same answer.
TEST(CramWriterHeader, DigestsAreThoseOfTheUpperCaseBasesAndCheckGivenOnes) {
  TempDir dir;
  const std::string ref = dir.write("ref.fa", ">a\nacgtNNac\n>b\nGGGG\n");
  dir.write("ref.fa.fai", "a\t8\t3\t8\t9\nb\t4\t15\t4\t5\n");
  FASTAHandle fasta(ref.c_str());
  auto text = [&](std::string t) {
    BamHeader h{};
    h.text = t.data();
    h.textLength = static_cast<uint32_t>(t.size());
    return cram_writer_header_text(&fasta, &h);
  };
  const std::string given = "@SQ\tSN:a\tLN:8\n@SQ\tSN:b\tLN:4\tM5:4B11A187DC597C6DE5BB39DC96A5DBBF\n";
  const std::string want =
      "@SQ\tSN:a\tLN:8\tM5:7144265371e21b43a6b329e2004f6621\n@SQ\tSN:b\tLN:4\tM5:4B11A187DC597C6DE5BB39DC96A5DBBF\n";
  EXPECT_EQ(text(given), want);
  EXPECT_EQ(text(given), want);
  try {
    text("@SQ\tSN:b\tLN:4\tM5:7144265371e21b43a6b329e2004f6621\n");
    ADD_FAILURE() << "a wrong M5 was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("M5 of @SQ b (7144265371e21b43a6b329e2004f6621) does not match"),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(text("@SQ\tSN:c\tLN:4\n"), std::runtime_error);
}
