// The CRAM read handle on files samtools writes: versions whose files end
// without an end-of-file container, the header length check against the
// reference, region reads with and without an index, and clones reading
// the regions of a slice of many contigs side by side.

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "readdata/align/bam_handle.h"
#include "readdata/cram/cram_impl.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/reference/fasta_handle.h"
#include "test_support.h"

namespace {

// Reads on s1 only; s2 has none.
class CramHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools");
    std::string s1, s2(3000, 'C');
    for (int i = 0; i < 5000; ++i) s1 += "ACGT"[(i * 7 + i / 13) % 4];
    ref_ = dir_.write("ref.fa", ">s1\n" + s1 + "\n>s2\n" + s2 + "\n");
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:s1\tLN:5000\n@SQ\tSN:s2\tLN:3000\n@RG\tID:g\tSM:s\n";
    for (int i = 0; i < 40; ++i) {
      int pos = 1 + i * 100;
      sam += "r" + std::to_string(i) + "\t0\ts1\t" + std::to_string(pos) + "\t30\t50M\t*\t0\t0\t" +
             s1.substr(static_cast<size_t>(pos - 1), 50) + "\t*\tRG:Z:g\n";
    }
    dir_.write("in.sam", sam);
    test_support::runCommand("cd '" + dir_.path() + "' && samtools faidx ref.fa && for v in 2.1 3.0; do samtools view -T ref.fa -O cram,version=$v,seqs_per_slice=10 -o in-$v.cram in.sam && samtools index in-$v.cram; done");
    fasta_ = std::make_unique<FASTAHandle>(ref_.c_str());
  }

  std::unique_ptr<BAMHandle> open(const std::string& path, bool index = false) {
    std::unique_ptr<BAMHandle> h(openBamInput(path, fasta_.get(), index));
    EXPECT_EQ(h->readHeader(), 0);
    return h;
  }

  static int countAll(BAMHandle& h) {
    int n = 0;
    BamRecord* r = nullptr;
    while (h.readRecord(&r) > 0) ++n;
    bam_record_destroy(r);
    return n;
  }

  TempDir dir_;
  std::string ref_;
  std::unique_ptr<FASTAHandle> fasta_;
};

// 2.0 files never had an end-of-file container; from 2.1 on its absence
// means the file was cut.
TEST_F(CramHandle, EndOfFileContainerByVersion) {
  std::string v21 = test_support::readFile(dir_ / "in-2.1.cram");
  std::string cut = v21.substr(0, v21.size() - 30);  // a 2.1 end-of-file container is 30 bytes
  std::string v20 = cut;
  v20[5] = 0;  // minor version
  auto whole = open(dir_ / "in-2.1.cram");
  EXPECT_EQ(countAll(*whole), 40);
  auto old = open(dir_.write("v20.cram", v20));
  EXPECT_EQ(dynamic_cast<CRAMImpl&>(*old).version(), 2 * 256);
  EXPECT_EQ(countAll(*old), 40);
  std::string path = dir_.write("cut.cram", cut);
  EXPECT_EQ(test_support::errorOf([&] { openBamInput(path, fasta_.get(), false); }),
            path + ": truncated file: missing end-of-file container");
}

TEST_F(CramHandle, HeaderLengthOtherThanTheReferenceIsAWarning) {
  std::string other = dir_.write("other.fa", ">s1\n" + std::string(4000, 'A') + "\n>s2\n" + std::string(3000, 'C') + "\n");
  test_support::runCommand("samtools faidx '" + other + "'");
  FASTAHandle ref(other.c_str());
  testing::internal::CaptureStderr();
  std::unique_ptr<BAMHandle> h(openBamInput(dir_ / "in-3.0.cram", &ref, false));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(dir_ / "in-3.0.cram" + ": header length 5000 of s1 differs from the reference (4000)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("of s2"), std::string::npos) << err;
}

TEST_F(CramHandle, RegionReads) {
  for (const char* v : {"2.1", "3.0"}) {
    SCOPED_TRACE(v);
    const std::string path = dir_ / (std::string("in-") + v + ".cram");
    auto region = [&](BAMHandle& h, int tid, int beg, int end) {
      std::unique_ptr<BAMHandle::FetchState> f(fetchStateFactories()["CRAM"](&h));
      f->seek(tid, beg, end, 0);
      int n = 0;
      for (bool more = f->record != nullptr; more; more = f->nextInRegion()) ++n;
      return n;
    };
    auto h = open(path, true);
    // Reads start every 100 bases and are 50 long: [1000, 1300) meets
    // those starting at 1000, 1100 and 1200.
    EXPECT_EQ(region(*h, 0, 1000, 1300), 3);
    // A contig without an index entry, and a range past the last slice.
    EXPECT_EQ(region(*h, 1, 0, 3000), 0);
    EXPECT_EQ(region(*h, 0, 4950, 5000), 0);
    EXPECT_EQ(region(*h, 0, 3900, 3950), 1);
    // Without an index a seek is an error, not a crash.
    auto bare = open(path, false);
    EXPECT_EQ(test_support::errorOf([&] { region(*bare, 0, 0, 100); }), "cram seek error");
  }
}

// 30 small contigs of three reads each, all in one slice: a region of
// each contig starts at that slice, whose decoded records the clones of a
// handle share.
class CramManyContigs : public ::testing::Test {
 protected:
  static constexpr int kContigs = 30;

  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools");
    std::string fa, sam = "@HD\tVN:1.6\tSO:coordinate\n", reads;
    for (int c = 0; c < kContigs; ++c) {
      std::string bases;
      for (int i = 0; i < 200; ++i) bases += "ACGT"[(i * (c + 3) + i / 7) % 4];
      std::string name = "c" + std::to_string(c);
      fa += ">" + name + "\n" + bases + "\n";
      if (c != 7) shortFa_ += ">" + name + "\n" + bases + "\n";
      sam += "@SQ\tSN:" + name + "\tLN:200\n";
      for (int j = 0; j < 3; ++j) {
        std::string read = name + "_" + std::to_string(j);
        expected_[c].push_back(read);
        int pos = 1 + j * 50;
        reads += read + "\t0\t" + name + "\t" + std::to_string(pos) + "\t30\t30M\t*\t0\t0\t" +
               bases.substr(static_cast<size_t>(pos - 1), 30) + "\t*\n";
      }
    }
    dir_.write("ref.fa", fa);
    dir_.write("in.sam", sam + reads);
    test_support::runCommand("cd '" + dir_.path() + "' && samtools faidx ref.fa && " +
                             "samtools view -T ref.fa -O cram,version=3.0,multi_seq_per_slice=1 -o in.cram in.sam && " +
                             "samtools index in.cram");
    fasta_ = std::make_unique<FASTAHandle>((dir_ / "ref.fa").c_str());
  }

  std::unique_ptr<BAMHandle> open(FASTAHandle* ref) {
    std::unique_ptr<BAMHandle> h(openBamInput(dir_ / "in.cram", ref, true));
    EXPECT_EQ(h->readHeader(), 0);
    return h;
  }

  // Names of the records of contig c, read through a cursor of h.
  static std::vector<std::string> region(BAMHandle& h, int c) {
    std::unique_ptr<BAMHandle::FetchState> f(fetchStateFactories()["CRAM"](&h));
    f->seek(c, 0, 200, 0);
    std::vector<std::string> names;
    for (bool more = f->record != nullptr; more; more = f->nextInRegion()) names.push_back(bam_record_name(*f->record));
    return names;
  }

  TempDir dir_;
  std::string shortFa_;
  std::unique_ptr<FASTAHandle> fasta_;
  std::vector<std::string> expected_[kContigs];
};

TEST_F(CramManyContigs, ClonesReadTheSharedSliceEachAtItsOwnRecord) {
  auto h = open(fasta_.get());
  std::unique_ptr<BAMHandle> a(h->clone()), b(a->clone());
  // One clone stops inside a contig while others read the slice through.
  std::unique_ptr<BAMHandle::FetchState> f(fetchStateFactories()["CRAM"](a.get()));
  f->seek(12, 0, 200, 0);
  ASSERT_NE(f->record, nullptr);
  EXPECT_STREQ(bam_record_name(*f->record), "c12_0");
  for (int c = 0; c < kContigs; ++c) {
    EXPECT_EQ(region(*b, c), expected_[c]) << c;
    EXPECT_EQ(region(*h, kContigs - 1 - c), expected_[kContigs - 1 - c]) << c;
  }
  std::vector<std::string> rest{"c12_0"};
  while (f->nextInRegion()) rest.push_back(bam_record_name(*f->record));
  EXPECT_EQ(rest, expected_[12]);

  // Threads, each with its clone, over every contig in their own orders.
  std::vector<std::unique_ptr<BAMHandle>> clones;
  for (int t = 0; t < 4; ++t) clones.emplace_back(h->clone());
  std::vector<int> wrong(clones.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < clones.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kContigs; ++i) {
          int c = (i * 7 + static_cast<int>(t) * 11 + round) % kContigs;
          if (region(*clones[t], c) != expected_[c]) ++wrong[t];
        }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(clones.size(), 0));
}

// A slice that fails to decode is not shared: every clone reaching it
// fails on its own rather than reading nothing.
TEST_F(CramManyContigs, FailedSliceFailsEveryClone) {
  std::string path = dir_.write("short.fa", shortFa_);
  test_support::runCommand("samtools faidx '" + path + "'");
  FASTAHandle shortRef(path.c_str());
  testing::internal::CaptureStderr();
  auto h = open(&shortRef);
  std::unique_ptr<BAMHandle> a(h->clone());
  testing::internal::GetCapturedStderr();
  for (BAMHandle* x : {h.get(), a.get(), h.get()}) {
    std::string err = test_support::errorLineOf([&] { region(*x, 3); });
    EXPECT_NE(err.find("has no contig c7"), std::string::npos) << err;
  }
}

}  // namespace

// The reference provider belongs to its handle, not to the handle's address:
// a handle made where a destroyed one stood (which the allocator does
// readily) gets its own contigs, not the old reference's.
TEST(CramRefRegistry, HandleMadeAtAFreedAddressGetsItsOwnReference) {
  TempDir dir;
  const std::string a = dir.write("a.fa", ">a1\nACGTACGTAC\n");
  dir.write("a.fa.fai", "a1\t10\t4\t10\t11\n");
  const std::string b = dir.write("b.fa", ">b1\nACGTACGTACGT\n");
  dir.write("b.fa.fai", "b1\t12\t4\t12\t13\n");
  alignas(FASTAHandle) unsigned char place[sizeof(FASTAHandle)];
  auto* first = new (place) FASTAHandle(a.c_str());
  ASSERT_EQ(CramRef::instance(first)->contigLength("a1"), 10);
  first->~FASTAHandle();
  auto* second = new (place) FASTAHandle(b.c_str());
  EXPECT_EQ(CramRef::instance(second)->contigLength("b1"), 12);
  EXPECT_EQ(CramRef::instance(second)->contigLength("a1"), -1);
  EXPECT_EQ(CramRef::instance(second)->referencePath(), b);
  second->~FASTAHandle();
}
