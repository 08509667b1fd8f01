// The CRAM writer's options: strict values with their ranges, the index
// name rule, and a help text whose every key lines up with the others; the
// header's M5 digests; parts merged in order.

#include "readdata/cram/cram_writer.h"

#include <gtest/gtest.h>

#include "readdata/align/bam_record.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/reference/fasta_handle.h"
#include "support/files.h"
#include "support/run.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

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

// A contig's digest is read in stretches: contigs just below, at and above
// a stretch's size (256 KiB) and over several stretches, in 61-byte lines
// with lower-case bases and N, digest as their whole upper-case text does.
TEST(CramWriterHeader, DigestsOfLongContigsCoverEveryBaseOnce) {
  const std::vector<int64_t> lengths = {262143, 262144, 262145, 600001};
  std::mt19937 random(7);
  std::string fasta, fai;
  std::vector<std::string> upper;
  for (size_t c = 0; c < lengths.size(); ++c) {
    const std::string name = "c" + std::to_string(c);
    fasta += ">" + name + "\n";
    const int64_t offset = static_cast<int64_t>(fasta.size());
    std::string bases;
    for (int64_t i = 0; i < lengths[c]; ++i) bases += "ACGTacgtNn"[random() % 10];
    for (int64_t i = 0; i < lengths[c]; i += 60) fasta += bases.substr(static_cast<size_t>(i), 60) + "\n";
    fai += name + "\t" + std::to_string(lengths[c]) + "\t" + std::to_string(offset) + "\t60\t61\n";
    for (char& b : bases) b = static_cast<char>(std::toupper(static_cast<unsigned char>(b)));
    upper.push_back(bases);
  }
  TempDir dir;
  const std::string ref = dir.write("ref.fa", fasta);
  dir.write("ref.fa.fai", fai);
  FASTAHandle handle(ref.c_str());
  std::string header, want;
  for (size_t c = 0; c < lengths.size(); ++c) {
    const std::string line = "@SQ\tSN:c" + std::to_string(c) + "\tLN:" + std::to_string(lengths[c]);
    uint8_t d[16];
    cram_md5(upper[c].data(), upper[c].size(), d);
    char hex[33];
    for (int k = 0; k < 16; ++k) std::snprintf(hex + 2 * k, 3, "%02x", d[k]);
    header += line + "\n";
    want += line + "\tM5:" + hex + "\n";
  }
  BamHeader h{};
  h.text = header.data();
  h.textLength = static_cast<uint32_t>(header.size());
  EXPECT_EQ(cram_writer_header_text(&handle, &h), want);
}

namespace {

// One shard's records, written by a part writer as an engine does.
struct PartSpec {
  int32_t tid;       // -1: unplaced reads
  int32_t records;
  bool noisyQuals;   // random qualities: slices too large to stay in memory
};

// Writes the parts in turn, merges them in order and returns the names of
// the records written, in order; `kept` gets per part whether it held
// slices in memory, in its part file, or records for the merge.
std::vector<std::string> writeParts(const TempDir& dir, FASTAHandle* fasta, BamHeader* header,
                                    const std::vector<PartSpec>& parts, const std::string& out,
                                    std::vector<std::string>* kept) {
  const WriterOptions options{{"version", "3.0"}, {"compressor", "gzip+rans"}, {"reads_per_slice", "1000"}};
  std::mt19937 rng(11);
  std::vector<std::string> names;
  std::vector<int32_t> next(static_cast<size_t>(header->targetCount), 0);  // records so far per contig
  ParallelCramWriter merge(out, fasta, options);
  merge.open(header);
  CramWriter writer(out, fasta, options);  // one engine's writer, reused for its shards
  BamRecord r;
  for (size_t p = 0; p < parts.size(); ++p) {
    const PartSpec& spec = parts[p];
    writer.open(dir.path("part" + std::to_string(p)).c_str(), header, 0, 1);
    for (int32_t i = 0; i < spec.records; ++i) {
      const std::string name = "p" + std::to_string(p) + "r" + std::to_string(i);
      std::string bases(100, 'A'), quals(100, 30);
      for (char& b : bases) b = "ACGT"[rng() % 4];
      if (spec.noisyQuals)
        for (char& q : quals) q = static_cast<char>(2 + rng() % 40);
      const uint32_t cigar = 100 << 4;  // 100M
      const bool placed = spec.tid >= 0;
      const int32_t pos = placed ? 1000 + 5 * next[spec.tid]++ : -1;
      EXPECT_EQ(bam_record_set(r, name.c_str(), static_cast<int>(name.size()), placed ? 0 : 4, spec.tid, pos,
                               placed ? pos + 100 : pos + 1, placed ? 60 : 0, placed ? 1 : 0, &cigar, -1, -1, 0, 100,
                               bases.data(), reinterpret_cast<const uint8_t*>(quals.data()), 0, nullptr),
                0);
      writer.write(r);
      names.push_back(name);
    }
    writer.close();
    auto* result = new ParallelReadWriter::Result(writer.filePath, writer.takeData());
    auto* data = dynamic_cast<CramData*>(result->data);
    std::string how = "empty";
    if (data && !data->records.empty()) how = "records";
    for (const cram_enc_container& c : data ? data->containers : std::vector<cram_enc_container>())
      for (const cram_enc_slice& s : c.slices)
        if (how != "file") how = s.part_offset >= 0 ? "file" : "memory";
    kept->push_back(how);
    merge.merge(result);
    EXPECT_FALSE(std::filesystem::exists(writer.filePath)) << "the merge removes part " << p;
  }
  bam_record_free_data(r);
  merge.release();
  return names;
}

}  // namespace

// Shards encode their own containers and the merge renumbers them: every
// record comes back once and in order, and the container and slice record
// counters run on across parts, whether a part's slices stay in memory,
// go to its part file, or its few records are gathered by the merge.
TEST(CramParts, MergedPartsKeepEveryRecordInOrderWithCountersRunningOn) {
  if (!test_support::missingTool({"samtools"}).empty()) GTEST_SKIP() << "samtools is not installed";
  TempDir dir;
  std::mt19937 rng(5);
  std::string fasta, fai;
  int64_t at = 0;
  for (const char* name : {"a", "b"}) {
    std::string bases(60000, 'A');
    for (char& b : bases) b = "ACGT"[rng() % 4];
    const std::string head = std::string(">") + name + "\n";
    fai += std::string(name) + "\t60000\t" + std::to_string(at + static_cast<int64_t>(head.size())) + "\t60000\t60001\n";
    fasta += head + bases + "\n";
    at = static_cast<int64_t>(fasta.size());
  }
  const std::string ref = dir.write("ref.fa", fasta);
  dir.write("ref.fa.fai", fai);
  FASTAHandle handle(ref.c_str());
  std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:a\tLN:60000\n@SQ\tSN:b\tLN:60000\n";
  char a[] = "a", b[] = "b";
  char* targetNames[] = {a, b};
  uint32_t targetLengths[] = {60000, 60000};
  BamHeader header{2, targetNames, targetLengths, static_cast<uint32_t>(text.size()), text.data()};

  const std::vector<PartSpec> parts = {{0, 3500, true}, {0, 20, false}, {1, 30, false}, {1, 0, false},
                                       {1, 600, false}, {1, 4000, true}, {-1, 40, false}, {-1, 700, false}};
  const std::string out = dir.path("out.cram");
  std::vector<std::string> kept;
  const std::vector<std::string> names = writeParts(dir, &handle, &header, parts, out, &kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"file", "records", "records", "empty", "memory", "file", "records",
                                            "memory"}));

  std::string want;
  for (const std::string& n : names) want += n + "\n";
  EXPECT_EQ(test_support::runShell("samtools view -T " + ref + " " + out + " | cut -f1").out, want);
  EXPECT_EQ(test_support::runShell("samtools quickcheck " + out + " && echo ok").out, "ok\n");

  std::string why;
  std::unique_ptr<cram_fd, void (*)(cram_fd*)> fd(cram_open_read(out, &why), cram_fd_close);
  ASSERT_TRUE(fd) << why;
  int64_t counter = 0;
  int containers = 0;
  while (std::unique_ptr<cram_container_rec> c = cram_container_read(fd.get())) {
    if (c->num_records == 0) break;  // the end-of-file container
    ++containers;
    SCOPED_TRACE("container " + std::to_string(containers));
    EXPECT_EQ(c->record_counter, counter);
    const int64_t body = fd->stream->seek(0, 1);
    for (int32_t landmark : c->landmark) {
      ASSERT_EQ(cram_seek_file(fd.get(), body + landmark, 0), 0);
      cram_blk* block = cram_blk_read(fd.get());
      ASSERT_NE(block, nullptr);
      cram_slice_header* s = cram_parse_slice_header(fd.get(), block);
      cram_blk_free(block);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->record_counter, counter);
      counter += s->num_records;
      cram_slice_header_free(s);
    }
    ASSERT_EQ(cram_seek_file(fd.get(), body + c->length, 0), 0);
  }
  EXPECT_EQ(counter, static_cast<int64_t>(names.size()));
  EXPECT_GT(containers, 8);
}

// Slice data that a part keeps in its part file must still be there at the
// merge: a part file cut short fails the merge naming it.
TEST(CramParts, APartFileCutShortFailsTheMerge) {
  TempDir dir;
  std::string bases(20000, 'A');
  std::mt19937 rng(3);
  for (char& b : bases) b = "ACGT"[rng() % 4];
  const std::string ref = dir.write("ref.fa", ">a\n" + bases + "\n");
  dir.write("ref.fa.fai", "a\t20000\t3\t20000\t20001\n");
  FASTAHandle handle(ref.c_str());
  std::string text = "@SQ\tSN:a\tLN:20000\n";
  char a[] = "a";
  char* targetNames[] = {a};
  uint32_t targetLengths[] = {20000};
  BamHeader header{1, targetNames, targetLengths, static_cast<uint32_t>(text.size()), text.data()};
  const WriterOptions options{{"reads_per_slice", "1000"}};
  ParallelCramWriter merge(dir.path("out.cram"), &handle, options);
  merge.open(&header);
  CramWriter writer(dir.path("out.cram"), &handle, options);
  const std::string part = dir.path("part0");
  writer.open(part.c_str(), &header, 0, 1);
  BamRecord r;
  for (int i = 0; i < 6000; ++i) {
    std::string quals(100, 0);
    for (char& q : quals) q = static_cast<char>(2 + rng() % 40);
    const uint32_t cigar = 100 << 4;
    const std::string name = "r" + std::to_string(i);
    ASSERT_EQ(bam_record_set(r, name.c_str(), static_cast<int>(name.size()), 0, 0, i * 3, i * 3 + 100, 60, 1, &cigar,
                             -1, -1, 0, 100, bases.data() + i * 3, reinterpret_cast<const uint8_t*>(quals.data()), 0,
                             nullptr),
              0);
    writer.write(r);
  }
  bam_record_free_data(r);
  writer.close();
  ASSERT_GT(std::filesystem::file_size(part), 1000u) << "no slice went to the part file";
  std::filesystem::resize_file(part, 1000);
  try {
    merge.merge(new ParallelReadWriter::Result(writer.filePath, writer.takeData()));
    ADD_FAILURE() << "the merge read past the end of the part";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "CramWriter: failed to merge tmp file " + part + ", unexpected end of file");
  }
  EXPECT_FALSE(std::filesystem::exists(part));
}
