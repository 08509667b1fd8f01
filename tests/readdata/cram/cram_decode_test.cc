// Records of CRAM files decoded by the CRAM reader itself, below the
// driver's input rules (which refuse some of these files for their
// headers), against samtools view of the same files: every CRAM file of the
// htslib and samtools test packages, records stored without bases that
// still describe their clips and insertions, and records stored without
// qualities.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/align/bam_handle.h"
#include "readdata/align/read_writer.h"
#include "readdata/bam/bam_test_support.h"
#include "readdata/reference/fasta_handle.h"
#include "test_support.h"

namespace {

const std::string kHtslib = "/usr/share/htslib-test/test/", kSamtools = "/usr/share/samtools/test/";

struct Decoded {
  std::unique_ptr<FASTAHandle> fasta;
  std::unique_ptr<BAMHandle> handle;  // holds the header
  std::vector<std::string> names;     // contigs of the header
  std::vector<BamRecord*> records;
  std::string refusal;  // what the reader threw (the detail line of a ComponentError), if it did
  ~Decoded() {
    for (BamRecord* r : records) bam_record_destroy(r);
    handle.reset();
    // The reader's reference cache is kept by the handle's address, which
    // the next file's reference may reuse.
    if (fasta) releaseCramReference(fasta.get());
  }
};

// Every record of `cram` as the reader gives it, with `ref` as reference.
void decode(const std::string& cram, const std::string& ref, Decoded* out) {
  out->fasta = std::make_unique<FASTAHandle>(ref.c_str());
  testing::internal::CaptureStderr();  // header lengths other than the reference's are warnings
  try {
    out->handle.reset(openBamInput(cram, out->fasta.get(), false));
    BAMHandle& h = *out->handle;
    h.readHeader();
    for (int i = 0; i < h.header->targetCount; ++i) out->names.emplace_back(h.header->targetNames[i]);
    for (;;) {
      BamRecord* r = nullptr;
      if (h.readRecord(&r) <= 0) {
        bam_record_destroy(r);
        break;
      }
      out->records.push_back(r);
    }
  } catch (const ComponentError& e) {
    out->refusal = e.detail();
  } catch (const std::exception& e) {
    out->refusal = e.what();
  }
  testing::internal::GetCapturedStderr();
}

// A SAM line with its optional fields sorted: the reader appends the MD
// and NM it rebuilds after the stored fields and the read group last,
// where samtools puts them elsewhere; the set of fields is what a record
// holds.
std::string sortedTags(const std::string& line) {
  std::vector<std::string> f;
  for (size_t at = 0;;) {
    size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  if (f.size() > 11) std::sort(f.begin() + 11, f.end());
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) out += (i ? "\t" : "") + f[i];
  return out;
}

// samtools view of the file, references looked for only in `ref`.
std::vector<std::string> samtoolsView(const std::string& cram, const std::string& ref) {
  return bamtest::lines(bamtest::run("REF_PATH=/nonexistent/%s REF_CACHE=/nonexistent/%s samtools view -T '" + ref +
                                     "' '" + cram + "' 2>/dev/null"));
}

bool packagesInstalled() {
  return std::filesystem::exists(kHtslib + "range.cram") && std::filesystem::exists(kSamtools + "dat/test_input_1_a.cram");
}

TEST(CramPeerDecode, EveryPackageFileGivesTheRecordsOfSamtoolsView) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  if (!packagesInstalled()) GTEST_SKIP() << "htslib-test and samtools-test are not installed (scripts/setup-env)";
  struct Case {
    std::string cram, ref;
    size_t records;       // samtools view's count
    std::string refusal;  // "": the records are compared
  };
  const std::string mp = kSamtools + "dat/mpileup.ref.fa";
  // Cut files lack their end-of-file container: samtools reads what is
  // there with a warning; this reader refuses them.
  const std::string cut = ": truncated file: missing end-of-file container";
  const std::vector<Case> cases{
      {kHtslib + "range.cram", kHtslib + "ce.fa", 112, ""},
      {kHtslib + "auxf#values_java.cram", kHtslib + "auxf.fa", 2, ""},
      {kHtslib + "ce#5b_java.cram", kHtslib + "ce.fa", 7, ""},
      {kHtslib + "xx#large_aux_java.cram", kHtslib + "xx.fa", 3, ""},
      {kSamtools + "mpileup/ce#5b.cram", kSamtools + "mpileup/ce.fa", 7, ""},
      {kSamtools + "dat/test_input_1_a.cram", mp, 15, ""},
      {kSamtools + "quickcheck/6.quickcheck.cram21.ok.cram", mp, 569, ""},
      {kSamtools + "quickcheck/7.quickcheck.cram30.ok.cram", mp, 569, ""},
      {kSamtools + "quickcheck/5.quickcheck.scramble30.truncated.cram", mp, 0, cut},
      {kSamtools + "quickcheck/8.quickcheck.cram21.truncated.cram", mp, 569, cut},
      {kSamtools + "quickcheck/9.quickcheck.cram30.truncated.cram", mp, 569, cut},
  };
  // Every CRAM file of the packages has its row.
  std::vector<std::string> listed = bamtest::lines(
      bamtest::run("dpkg -L htslib-test samtools-test | grep '\\.cram$' | sort"));
  std::vector<std::string> rows;
  for (const Case& c : cases) rows.push_back(c.cram);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, listed);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.cram);
    std::vector<std::string> expected = samtoolsView(c.cram, c.ref);
    EXPECT_EQ(expected.size(), c.records);
    Decoded d;
    decode(c.cram, c.ref, &d);
    if (!c.refusal.empty()) {
      EXPECT_EQ(d.refusal, c.cram + c.refusal);
      continue;
    }
    ASSERT_EQ(d.refusal, "");
    ASSERT_EQ(d.records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(sortedTags(bamtest::samLine(*d.records[i], d.names)), sortedTags(expected[i])) << "record " << i + 1;
  }
}

// A secondary alignment stored without bases whose soft clips and
// insertion are features of a read of stored length 0: the CIGAR comes
// from the features, SEQ and QUAL stay '*'. Its primary is stored with
// bases but without qualities: QUAL '*', and so in the BAM written from it.
TEST(CramPeerDecode, RecordsWithoutBasesOrQualities) {
  KORV_SKIP_WITHOUT_TOOLS("samtools");
  if (!packagesInstalled()) GTEST_SKIP() << "htslib-test and samtools-test are not installed (scripts/setup-env)";
  const std::string cram = kHtslib + "ce#5b_java.cram", ref = kHtslib + "ce.fa";
  Decoded d;
  decode(cram, ref, &d);
  ASSERT_EQ(d.refusal, "");
  std::vector<const BamRecord*> vi;
  for (const BamRecord* r : d.records)
    if (std::string(bam_record_name(*r)) == "VI") vi.push_back(r);
  ASSERT_EQ(vi.size(), 2u);
  for (const BamRecord* r : vi) {
    std::string cigar;
    for (int k = 0; k < r->cigarCount; ++k) {
      uint32_t w = bam_cigar_word(bam_record_cigar(*r), k);
      cigar += std::to_string(bam_cigar_oplen(w)) + bam_cigar_letter(bam_cigar_op(w));
    }
    EXPECT_EQ(cigar, "7S20M1D23M10I30M10S");
  }
  EXPECT_EQ(vi[0]->seqLength, 100);
  const uint8_t* q = bam_record_qual(*vi[0]);
  EXPECT_EQ(std::count(q, q + 100, 0xff), 100);  // as a BAM record with QUAL '*'
  EXPECT_EQ(vi[1]->seqLength, 0);

  // The BAM written from the records: samtools view gives what it gives
  // for the CRAM file.
  TempDir dir;
  const std::string bam = dir / "out.bam";
  {
    std::unique_ptr<ReadWriter> w(ReadWriter::create(bam, nullptr, {}, "bam"));
    w->open(nullptr, d.handle->header, 1, 0);
    for (const BamRecord* r : d.records) w->write(*r);
    w->close();
  }
  auto cut = [](const std::vector<std::string>& lines) {  // the eleven fields
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      size_t at = 0;
      for (int i = 0; i < 11 && at != std::string::npos; ++i) at = l.find('\t', at + 1);
      out.push_back(l.substr(0, at));
    }
    return out;
  };
  EXPECT_EQ(cut(bamtest::lines(bamtest::run("samtools view '" + bam + "'"))), cut(samtoolsView(cram, ref)));
}

}  // namespace
