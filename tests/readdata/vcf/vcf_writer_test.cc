/*
 * Tests that VCF and gVCF output and its index come out right: shards merged into one file must
 * equal a direct write, finished files must join, and failures must surface as std::runtime_error.
 * The usual order for a writer is open, header, startContig, one IndexUpdater scope around the
 * write of a record, endContig, close. endContig puts the contig's index into a Result, which goes
 * into the writer's own index or, along with a temp file, to the merge of a master writer. Output
 * is then compared as text and queried through the saved index, so a fault in either shows up by
 * itself.
 */
#include "readdata/vcf/vcf_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "readdata/vcf/gvcf_writer.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_line.h"
#include "test_support.h"
#include "readdata/vcf/vcf_writer_fixture.h"

namespace {

using namespace vcftest;

// Parameters are the output suffix, which selects plain or block-gzip output, and whether gVCF
// content is written.
class ShardedOutput : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

// One unsharded write gives the reference; the same genome is then cut into 1, 3 and 17 shards,
// and each merged file must match that reference both as bcftools reads it and as uncompressed
// text. The compressed bytes are not compared.
TEST_P(ShardedOutput, EqualsUnshardedWrite) {
  KORV_SKIP_WITHOUT_TOOLS("tabix", "bgzip", "bcftools");
  const auto [suffix, gvcf] = GetParam();
  TempDir dir;
  const Genome g = makeGenome();
  const std::string direct = dir.path(std::string("direct") + suffix);
  writeDirect(direct, g, gvcf);
  int status = 0;
  const std::string expected = bcftoolsBody(direct, &status);
  // These two checks stop the test early, because two failed or empty bcftools runs would
  // otherwise compare equal further down.
  ASSERT_EQ(status, 0) << expected;
  ASSERT_NE(expected.find("chr2"), std::string::npos);
  // 21 is the length of the expected line with its newline, so this pins the very start of the
  // file.
  EXPECT_EQ(plainText(direct).compare(0, 21, "##fileformat=VCFv4.2\n"), 0);
  if (gvcf) {
    // The columns after ALT are QUAL, FILTER and INFO, so this text can only match a record whose
    // INFO starts with END=, which shows that the gVCF reference really contains blocks.
    EXPECT_NE(expected.find("<NON_REF>\t.\t.\tEND="), std::string::npos);
  }

  for (int n : {1, 3, 17}) {
    const std::string out = dir.path("sharded" + std::to_string(n) + suffix);
    writeSharded(out, dir.path(""), g, gvcf, gvcf, cutShards(g, n), false);
    EXPECT_EQ(bcftoolsBody(out), expected) << n << " shards";
    EXPECT_EQ(plainText(out), plainText(direct)) << n << " shards";
    EXPECT_EQ(plainText(out).find("#FGQB"), std::string::npos);
    if (std::string(suffix) == ".vcf.gz") {
      // With stderr joined in and the exit status echoed last, the result is exactly "0\n" only if
      // bgzip succeeded and printed nothing.
      EXPECT_EQ(run("bgzip -t '" + out + "' 2>&1; echo $?"), "0\n");
      EXPECT_TRUE(std::filesystem::exists(out + ".tbi"));
      // The index also answers an independent reader.
      EXPECT_EQ(run("tabix '" + out + "' chr1:300-900"), run("tabix '" + direct + "' chr1:300-900"));
    } else {
      EXPECT_TRUE(std::filesystem::exists(out + ".idx"));
    }
    expectRegionQueriesMatchScan(out, g);
  }
  // Temp files are the engines' to remove; none may be left by the writer.
  for (auto& e : std::filesystem::directory_iterator(dir.path("")))
    EXPECT_EQ(e.path().string().find("_shard"), std::string::npos) << e.path();
}

// Two suffixes times two gVCF settings give four runs.
INSTANTIATE_TEST_SUITE_P(Writers, ShardedOutput,
                         ::testing::Combine(::testing::Values(".vcf", ".vcf.gz"),
                                            ::testing::Bool()));

// Both files get the same plain content and the same five-way cut, and only the writer class
// differs, so the bytes must agree.
TEST(GVCFWriterPlainMode, WritesWhatVCFWriterWrites) {
  TempDir dir;
  const Genome g = makeGenome();
  const std::string a = dir.path("a.vcf"), b = dir.path("b.vcf");
  writeSharded(a, dir.path(""), g, false, false, cutShards(g, 5), false);
  writeSharded(b, dir.path(""), g, false, true, cutShards(g, 5), false);
  EXPECT_EQ(readFile(a), readFile(b));
}

}  // namespace

namespace {

using namespace vcftest;

// A small indexed file written directly: records at the given 0-based
// positions of one contig (none for an empty file).
void writeSmall(const std::string& path, const std::string& source,
                const std::vector<std::pair<std::string, uint32_t>>& recs,
                const std::vector<std::string>& contigs = {"chr1", "chr2"}) {
  // The records of one contig must be adjacent in recs, since a change of name closes the current
  // contig. An empty recs skips the loop and leaves a header and an index without records.
  VCFWriter w("test");
  w.open(path.c_str());
  std::vector<Contig> list;
  for (auto& c : contigs) list.push_back(Contig{c.c_str(), 0, 1000});
  // These contigs go to the index only; the header text gets no contig lines from them, as the
  // expected output in JoinsIndexedFiles shows.
  w.index->setContigs(list);
  VCFHeader h;
  h.addLine("source", source.c_str());
  w.writeHeader(h);
  VCFWriter::Result local;
  for (size_t i = 0; i < recs.size(); ++i) {
    // A null contigIndex is taken to mean that no contig is open, which holds for the first record
    // and again after endContig.
    if (!w.contigIndex) w.startContig(recs[i].first.c_str());
    {
      // The index takes a 0-based half-open range while the text is 1-based: position 10 is
      // indexed as [10, 11) and written as POS 11. The inner block ends the guard's life after the
      // record is written and before endContig can run.
      VCFWriter::IndexUpdater u(&w, recs[i].second, recs[i].second + 1);
      const std::string l = recs[i].first + "\t" + std::to_string(recs[i].second + 1) +
                            "\t.\tA\tC\t1.00\t.\t.\n";
      w.out->write(l.data(), l.size());
    }
    // The size test comes first so that recs[i + 1] is not read past the last record.
    if (i + 1 == recs.size() || recs[i + 1].first != recs[i].first) {
      w.endContig(&local);
      w.index->addContigIndex(local.contigIndex);
      // The index has been given this pointer, so local lets go of it before it is reused for the
      // next contig.
      local.contigIndex = nullptr;
    }
  }
  w.close();
}

TEST(VCFWriterMergeFiles, JoinsIndexedFiles) {
  TempDir dir;
  const std::string empty = dir.path("empty.vcf"), a = dir.path("a.vcf"), b = dir.path("b.vcf");
  writeSmall(empty, "empty", {});
  writeSmall(a, "a", {{"chr1", 10}, {"chr1", 20}});
  writeSmall(b, "b", {{"chr1", 30}, {"chr2", 5}});

  // A file without records still gives an empty output its header; the
  // next file's header is then skipped, and contig chr1 runs on.
  const std::string out = dir.path("out.vcf");
  VCFWriter w("test");
  w.open(out.c_str());
  w.merge(empty.c_str());
  w.merge(a.c_str());
  w.merge(b.c_str());
  // A file without records at the end must add neither text nor a second header.
  w.merge(empty.c_str());
  w.close();
  EXPECT_EQ(readFile(out),
            "##fileformat=VCFv4.2\n##source=empty\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
            "chr1\t11\t.\tA\tC\t1.00\t.\t.\nchr1\t21\t.\tA\tC\t1.00\t.\t.\n"
            "chr1\t31\t.\tA\tC\t1.00\t.\t.\nchr2\t6\t.\tA\tC\t1.00\t.\t.\n");
  std::unique_ptr<GenomeIndex> idx(createGenomeIndex(out.c_str(), IndexOptions{}));
  ASSERT_TRUE(idx->load(out.c_str()));
  // Two records come from a and two from b. chr1 counts 3 because its records from both files must
  // be joined under one contig entry.
  EXPECT_EQ(idx->recordCount, 4u);
  EXPECT_EQ(idx->find("chr1")->count, 3);
  Genome g;
  g.contigs = {{"chr1", 1000}, {"chr2", 1000}};
  expectRegionQueriesMatchScan(out, g);

  // Only empty files: the header of the first alone.
  const std::string onlyEmpty = dir.path("only_empty.vcf");
  VCFWriter e("test");
  e.open(onlyEmpty.c_str());
  e.merge(empty.c_str());
  e.close();
  EXPECT_EQ(readFile(onlyEmpty),
            "##fileformat=VCFv4.2\n##source=empty\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
}

// Parts without a contig dictionary, merged in body order: the merged
// index lists the contigs in that order, and merging the merged file again
// copies its body in that order.
class MergedContigOrder : public ::testing::TestWithParam<const char*> {};

// The names are chosen so that body order 1, 2, 10, 11 differs from string order 1, 10, 11, 2; an
// index that sorted its names would fail here.
TEST_P(MergedContigOrder, FollowsTheBody) {
  const std::string suffix = GetParam();
  TempDir dir;
  const std::string p1 = dir.path("p1" + suffix), p2 = dir.path("p2" + suffix),
                    p3 = dir.path("p3" + suffix);
  // The empty last argument replaces the default contig list, so the index learns the names only
  // from the records.
  writeSmall(p1, "p", {{"1", 10}, {"1", 20}}, {});
  writeSmall(p2, "p", {{"2", 5}}, {});
  writeSmall(p3, "p", {{"10", 7}, {"11", 3}}, {});
  const std::string body =
      "1\t11\t.\tA\tC\t1.00\t.\t.\n1\t21\t.\tA\tC\t1.00\t.\t.\n2\t6\t.\tA\tC\t1.00\t.\t.\n"
      "10\t8\t.\tA\tC\t1.00\t.\t.\n11\t4\t.\tA\tC\t1.00\t.\t.\n";
  const std::string order = "1\n2\n10\n11\n";
  const std::string merged = dir.path("merged" + suffix), again = dir.path("again" + suffix);
  // The second round reads what the first one wrote, so the order of the pairs matters and the
  // first writer must be closed before the second starts.
  for (const auto& [out, inputs] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{merged, {p1, p2, p3}},
                                                                     {again, {merged}}}) {
    SCOPED_TRACE(out);
    VCFWriter w("test");
    w.open(out.c_str());
    for (const std::string& in : inputs) w.merge(in.c_str());
    w.close();
    const std::string text = plainText(out);
    // The body starts after the newline that ends the #CHROM line.
    EXPECT_EQ(text.substr(text.find('\n', text.find("#CHROM")) + 1), body);
    EXPECT_EQ(cachedContigs(out), order);
    if (suffix == ".vcf.gz") {
      EXPECT_EQ(run("tabix -l '" + out + "'"), order);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MergedContigOrder, ::testing::Values(".vcf", ".vcf.gz"));

// Expects `fn` to throw std::runtime_error with exactly `text`.
template <typename Fn>
void expectError(Fn&& fn, const std::string& text) {
  // Only std::runtime_error is caught; another exception type escapes and fails the test. The
  // failure is recorded without ending the caller, so later cases still run.
  try {
    fn();
    ADD_FAILURE() << "no error; expected: " << text;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), text);
  }
}

TEST(VCFWriterErrors, FailuresAreReportedAndLeaveNoIndex) {
  TempDir dir;
  {
    VCFWriter w("algo");
    const std::string missing = dir.path("no/such/dir/out.vcf");
    testing::internal::CaptureStderr();
    expectError([&] { w.open(missing.c_str()); }, "algo: failed to open output file " + missing + ", No such file or directory");
    testing::internal::GetCapturedStderr();
  }
  for (const char* name : {"full.vcf", "full.vcf.gz"}) {
    // The output is the full device, reached through a link, so that an
    // index saved by mistake would show up beside it.
    const std::string out = dir.path(name);
    // Opening /dev/full works but writing to it fails with "No space left on device", which gives
    // a writer that opens normally and fails later.
    std::filesystem::create_symlink("/dev/full", out);
    VCFWriter w("algo");
    w.open(out.c_str());
    VCFHeader h;
    h.addLine("source", "x");
    w.writeHeader(h);
    std::string big(100000, 'x');
    w.startContig("chr1");
    // These writes stand outside the try block, so an error met while writing must not throw here;
    // it has to be reported by close.
    for (int i = 0; i < 4; ++i) {
      VCFWriter::IndexUpdater u(&w, uint32_t(i), uint32_t(i + 1));
      const std::string l = "chr1\t" + std::to_string(i + 1) + "\t.\tA\tC\t.\t.\tX=" + big + "\n";
      w.out->write(l.data(), l.size());
    }
    testing::internal::CaptureStderr();
    try {
      w.close();
      ADD_FAILURE() << "closing " << out << " succeeded";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      // rfind with position 0 tests for a prefix; the system's error text follows it.
      EXPECT_EQ(what.rfind("algo: failed to close output file " + out + ", ", 0), 0u) << what;
      EXPECT_NE(what.find("No space left on device"), std::string::npos) << what;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(out + ".idx"));
    EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
  }
}

TEST(VCFWriterErrors, RecordBeyondTheTabixBinSchemeThrows) {
  // The record guard passes the index's refusal on as an error instead of
  // ending the process from a destructor.
  TempDir dir;
  VCFWriter writer("test");
  writer.open((dir / "big.vcf.gz").c_str());
  writer.startContig("c");
  auto writeBeyond = [&]() {
    // 1 << 29 is 536870912, the first 0-based position outside the tabix scheme, and its 1-based
    // form is the 536870913 in the text. The lambda gives the guard a scope of its own, so its
    // destructor runs inside EXPECT_THROW.
    VCFWriter::IndexUpdater update(&writer, 1u << 29, (1u << 29) + 1);
    writer.out->write("c\t536870913\n", 12);
  };
  EXPECT_THROW(writeBeyond(), std::runtime_error);
}

TEST(VCFWriterErrors, TempFileOfTheOtherKind) {
  TempDir dir;
  for (bool gzOut : {false, true}) {
    const std::string out = dir.path(gzOut ? "o.vcf.gz" : "o.vcf");
    const std::string temp = dir.path(gzOut ? "t.vcf" : "t.vcf.gz");
    VCFWriter master("algo");
    master.open(out.c_str());
    master.writeHeader(VCFHeader());
    // A temp file written by a stream of the other kind.
    VCFWriter other("algo");
    other.open(temp.c_str());
    other.startContig("chr1");
    {
      VCFWriter::IndexUpdater u(&other, 0, 1);
      const std::string l = "chr1\t1\t.\tA\tC\t.\t.\t.\n";
      other.out->write(l.data(), l.size());
    }
    // r must be filled before close, and the file closed before it is opened for reading, so that
    // the merge sees a complete temp file and fails on its kind alone.
    VCFWriter::Result r;
    other.endContig(&r);
    other.close();
    std::unique_ptr<IOHandle> in(openIOHandle(temp.c_str(), "r"));
    ASSERT_TRUE(in);
    expectError([&] { master.merge(&r, in.get()); }, "algo: Incompatible temp file format");
  }

  // A finished file of the other kind: a plain stream would copy the
  // compressed bytes as if they were text.
  const std::string gzPart = dir.path("part.vcf.gz"), plainPart = dir.path("part.vcf");
  writeSmall(gzPart, "p", {{"chr1", 10}});
  writeSmall(plainPart, "p", {{"chr1", 10}});
  for (bool gvcfWriter : {false, true}) {
    for (bool gzOut : {false, true}) {
      const std::string out = dir.path(std::string("m") + (gvcfWriter ? "g" : "") + (gzOut ? ".vcf.gz" : ".vcf"));
      const std::string part = gzOut ? plainPart : gzPart;
      std::unique_ptr<VCFWriter> w(newWriter(gvcfWriter));
      // Error messages begin with the writer's name, so it is set to match the expected text.
      w->name = "algo";
      w->open(out.c_str());
      // For gzOut true the part is plain and the message reads "a plain part cannot be joined
      // into", followed by the output name and "which is block-gzip"; for false the two kinds
      // swap.
      expectError([&] { w->merge(part.c_str()); },
                  "algo: Incompatible file format " + part + ": a " + (gzOut ? "plain" : "block-gzip") +
                      " part cannot be joined into " + out + ", which is " + (gzOut ? "block-gzip" : "plain VCF") +
                      " by its name (only a name ending in .gz is written block-gzip)");
    }
  }

  VCFWriter master("algo");
  master.open(dir.path("x.vcf").c_str());
  VCFWriter::Result r;
  const std::string gone = dir.path("gone.vcf");
  // The same missing file gives two different errors: mergeTempFile reports the failed open with
  // the system's reason, while merge reports the index it could not load.
  expectError([&] { master.mergeTempFile(&r, gone.c_str()); },
              "algo: failed to open temp file " + gone + ", No such file or directory");
  testing::internal::CaptureStderr();
  expectError([&] { master.merge(gone.c_str()); }, "algo: failed to load index for file " + gone);
  testing::internal::GetCapturedStderr();
}

}  // namespace
