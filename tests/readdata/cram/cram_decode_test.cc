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
#include <random>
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

namespace {

// Alignments of simulated pairs on a reference with ambiguity codes (the
// aligner's MD names the bases it put in their place, not the codes),
// with hand records whose MD or NM disagree with the reference, written
// as CRAM and read back: every record and tag as in the input, through
// this reader and through samtools.
TEST(CramMdNm, KeptWhereTheReaderWouldNotRebuildThem) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim");
  TempDir dir;
  std::mt19937 rng(57);
  std::string source;
  for (int i = 0; i < 20000; ++i) source += "ACGT"[rng() % 4];
  std::string ref = source;
  for (int i = 0; i < 200; ++i) ref[100 + i * 97] = "NSRYnKM"[i % 7];
  for (int i = 0; i < 30; ++i) ref[5000 + i] = 'N';  // a run of N
  dir.write("ref.fa", ">c1\n" + ref + "\n");
  dir.write("source.fa", ">c1\n" + source + "\n");
  // At 101 the reference has 'N', at 198 'S' (see above): over the first
  // the read has N, over the second C; the tags of r2 to r4 are wrong.
  auto read = [&](const std::string& name, int flag, int pos, const std::string& seq, const std::string& tags) {
    return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos) + "\t60\t50M\t*\t0\t0\t" + seq +
           "\t" + (seq == "*" ? "*" : std::string(seq.size(), 'I')) + "\tRG:Z:g\t" + tags + "\n";
  };
  std::string over = ref.substr(80, 50), over2 = ref.substr(180, 50);
  over[20] = 'N';
  over2[17] = 'C';
  const std::string hand = read("r1", 0, 81, over, "NM:i:1\tMD:Z:20N29") +      // as the reader rebuilds it
                           read("r2", 0, 81, over, "NM:i:0\tMD:Z:50") +         // N taken as a match
                           read("r3", 0, 181, over2, "NM:i:1\tMD:Z:17T32") +    // the aligner's base
                           read("r4", 0, 181, over2, "NM:i:2\tMD:Z:17S32") +    // NM off by one
                           read("r5", 256, 181, "*", "NM:i:1\tMD:Z:17S32");     // no bases: nothing rebuilt
  dir.write("hand.sam", hand);
  const std::string d = "cd '" + dir.path() + "' && ";
  bamtest::run(d + "samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && wgsim -S 57 -N 400 -1 100 -2 100 "
               "-e 0.01 -r 0.003 -R 0.3 source.fa r1.fq r2.fq >/dev/null && "
               "(bwa mem -R '@RG\\tID:g\\tSM:s' ref.fa r1.fq r2.fq 2>/dev/null; cat hand.sam) | "
               "samtools sort -o in.bam - 2>/dev/null");
  const std::vector<std::string> input = bamtest::lines(bamtest::run(d + "samtools view in.bam"));
  // The aligner's MD and NM differ from the reference's for some records.
  const std::vector<std::string> recomputed =
      bamtest::lines(bamtest::run(d + "samtools calmd in.bam ref.fa 2>/dev/null | samtools view -"));
  ASSERT_EQ(recomputed.size(), input.size());
  size_t differing = 0;
  for (size_t i = 0; i < input.size(); ++i) differing += sortedTags(input[i]) != sortedTags(recomputed[i]);
  EXPECT_GT(differing, 10u);

  // Version 2.1 has no way to say a placed record has no bases: readers
  // give the reference's. Its SEQ is left out there.
  auto withoutSeq = [](std::string line) {
    size_t at = 0;
    for (int i = 0; i < 9; ++i) at = line.find('\t', at) + 1;
    return line.replace(at, line.find('\t', at) - at, "*");
  };
  FASTAHandle fasta((dir / "ref.fa").c_str());
  for (const char* version : {"2.1", "3.0"}) {
    SCOPED_TRACE(version);
    const std::string out = dir / (std::string("out-") + version + ".cram");
    {
      Decoded in;
      decode(dir / "in.bam", dir / "ref.fa", &in);
      ASSERT_EQ(in.refusal, "");
      std::unique_ptr<ReadWriter> w(ReadWriter::create(out, &fasta, {{"version", version}}, "cram"));
      w->open(nullptr, in.handle->header, 1, 0);
      for (const BamRecord* r : in.records) w->write(*r);
      w->close();
    }
    releaseCramReference(&fasta);
    Decoded back;
    decode(out, dir / "ref.fa", &back);
    ASSERT_EQ(back.refusal, "");
    const std::vector<std::string> oracle = samtoolsView(out, dir / "ref.fa");
    ASSERT_EQ(back.records.size(), input.size());
    ASSERT_EQ(oracle.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      std::string ours = bamtest::samLine(*back.records[i], back.names), theirs = oracle[i];
      if (withoutSeq(input[i]) == input[i]) ours = withoutSeq(ours), theirs = withoutSeq(theirs);
      EXPECT_EQ(sortedTags(ours), sortedTags(input[i])) << "record " << i + 1;
      EXPECT_EQ(sortedTags(theirs), sortedTags(input[i])) << "record " << i + 1 << " through samtools";
    }
  }
}

}  // namespace
