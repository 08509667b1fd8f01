// The CRAM read handle on files samtools writes: versions whose files end
// without an end-of-file container, the header length check against the
// reference, region reads with and without an index, clones reading the
// regions of a slice of many contigs side by side, and damaged files and
// indexes: a changed byte in compressed data, a file definition that is not
// CRAM's, .crai files that lack lines, list none, or point elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "readdata/align/bam_handle.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_impl.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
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

// 40 reads on s1 in four slices, then 15 unmapped reads in two, in files
// of versions 2.1 and 3.0 with their .crai as samtools writes it.
class CramDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools");
    std::string s1;
    for (int i = 0; i < 5000; ++i) s1 += "ACGT"[(i * 7 + i / 13 + i / 101) % 4];
    dir_.write("ref.fa", ">s1\n" + s1 + "\n>s2\n" + std::string(3000, 'C') + "\n");
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:s1\tLN:5000\n@SQ\tSN:s2\tLN:3000\n@RG\tID:g\tSM:s\n";
    std::mt19937 rng(5);
    auto quals = [&](int n) {
      std::string q;
      for (int i = 0; i < n; ++i) q += static_cast<char>('#' + rng() % 40);
      return q;
    };
    for (int i = 0; i < 40; ++i) {
      int pos = 1 + i * 100;
      std::string seq = s1.substr(static_cast<size_t>(pos - 1), 60);
      seq[static_cast<size_t>(i % 50)] = seq[static_cast<size_t>(i % 50)] == 'A' ? 'G' : 'A';
      sam += "p" + std::to_string(i) + "\t0\ts1\t" + std::to_string(pos) + "\t30\t60M\t*\t0\t0\t" + seq + "\t" +
             quals(60) + "\tRG:Z:g\n";
    }
    for (int i = 0; i < 15; ++i)
      sam += "u" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + s1.substr(static_cast<size_t>(i * 37), 60) +
             "\t" + quals(60) + "\tRG:Z:g\n";
    dir_.write("in.sam", sam);
    test_support::runCommand("cd '" + dir_.path() + "' && samtools faidx ref.fa && for v in 2.1 3.0; do samtools view -T ref.fa -O cram,version=$v,seqs_per_slice=10 -o in-$v.cram in.sam && samtools index in-$v.cram; done");
    fasta_ = std::make_unique<FASTAHandle>((dir_ / "ref.fa").c_str());
  }

  // A copy of in-<v>.cram as name, with its .crai unless crai is given.
  std::string copy(const char* v, const std::string& name, const std::string* bytes = nullptr,
                   const std::string* crai = nullptr) {
    const std::string src = dir_ / (std::string("in-") + v + ".cram");
    const std::string path = dir_.write(name, bytes ? *bytes : test_support::readFile(src));
    dir_.write(name + ".crai", crai ? *crai : test_support::readFile(src + ".crai"));
    return path;
  }

  std::unique_ptr<BAMHandle> open(const std::string& path, bool index = true) {
    std::unique_ptr<BAMHandle> h(openBamInput(path, fasta_.get(), index));
    EXPECT_EQ(h->readHeader(), 0);
    return h;
  }

  // Name, bases and qualities of each record, in file order.
  static std::string text(const BamRecord& r) {
    std::string t = bam_record_name(r);
    t += ' ';
    const uint8_t* seq = bam_record_seq(r);
    for (int i = 0; i < r.seqLength; ++i) t += kBamBaseLetters[(seq[i / 2] >> (i % 2 ? 0 : 4)) & 0xf];
    t += ' ';
    const uint8_t* q = bam_record_qual(r);
    for (int i = 0; i < r.seqLength; ++i) t += static_cast<char>(q[i] + 33);
    return t;
  }

  // Every record read straight through; stops at a failure, whose message
  // goes to *error.
  static std::vector<std::string> readAll(BAMHandle& h, std::string* error = nullptr) {
    std::vector<std::string> out;
    BamRecord* r = nullptr;
    std::string e = test_support::errorLineOf([&] {
      while (h.readRecord(&r) > 0) out.push_back(text(*r));
    });
    bam_record_destroy(r);
    if (error) *error = e;
    return out;
  }

  // The records of s1's whole length and then the unplaced ones, each
  // through a cursor seeking by the index.
  static std::vector<std::string> byRegions(BAMHandle& h) {
    std::vector<std::string> out;
    for (int tid : {0, 1, -1}) {
      std::unique_ptr<BAMHandle::FetchState> f(fetchStateFactories()["CRAM"](&h));
      f->seek(tid, 0, 5000, 0);
      for (bool more = f->record != nullptr; more; more = f->nextInRegion()) out.push_back(text(*f->record));
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<FASTAHandle> fasta_;
};

struct StoredBlock {
  int64_t data;  // file offset of the stored (compressed) bytes
  int32_t size;
  int method;
};

// The compressed blocks of the data containers of a file and where their
// stored bytes lie, found by reading block after block.
std::vector<StoredBlock> compressedBlocks(const std::string& path) {
  std::string why;
  std::unique_ptr<cram_fd, void (*)(cram_fd*)> fd(cram_open_read(path, &why), cram_fd_close);
  EXPECT_TRUE(fd) << why;
  std::vector<StoredBlock> out;
  if (!fd) return out;
  const int crc = cram_major(fd->version) >= 3 ? 4 : 0;
  while (std::unique_ptr<cram_container_rec> c = cram_container_read(fd.get())) {
    const int64_t end = fd->stream->seek(0, 1) + c->length;
    while (c->num_records > 0 && fd->stream->seek(0, 1) < end) {
      cram_blk* b = cram_blk_read(fd.get());
      if (!b) break;
      const int64_t after = fd->stream->seek(0, 1);
      if (b->method != RAW) out.push_back({after - crc - b->comp_size, b->comp_size, b->method});
      cram_blk_free(b);
    }
    cram_seek_file(fd.get(), end, 0);
  }
  return out;
}

// One changed byte in the stored bytes of a compressed block (inside the
// coded data, or the last byte, the high byte of a gzip member's length):
// reading fails naming the file and the slice, and
// every record given before is one of the sound file's. A 2.1 file has no
// block CRC, and ignore_crc32 turns a 3.0 file's off, so the method's own
// check is all that stands between the damage and the records.
TEST_F(CramDamage, ChangedCompressedByteFailsTheRead) {
  struct Case {
    const char* version;
    int method;
    bool last;  // the last stored byte, else the middle one
    bool ignoreCrc;
  };
  // samtools gives blocks this small gzip or nothing; the other methods'
  // checks are the block tests'.
  for (const Case& c : {Case{"2.1", GZIP, false, false}, Case{"2.1", GZIP, true, false},
                        Case{"3.0", GZIP, true, true}, Case{"3.0", GZIP, false, true},
                        Case{"3.0", GZIP, false, false}}) {
    const std::string label = std::string(c.version) + " " + cram_method_name(c.method) + (c.last ? " last" : " middle") +
                              (c.ignoreCrc ? " ignore_crc32" : "");
    SCOPED_TRACE(label);
    const std::string sound = dir_ / (std::string("in-") + c.version + ".cram");
    std::vector<StoredBlock> blocks = compressedBlocks(sound);
    // The last container's block of that method: a damaged block ends the
    // reading after the records of the slices before it.
    auto it = std::find_if(blocks.rbegin(), blocks.rend(),
                           [&](const StoredBlock& b) { return b.method == c.method && b.size >= 40; });
    ASSERT_NE(it, blocks.rend());
    std::string bytes = test_support::readFile(sound);
    bytes[static_cast<size_t>(it->data + (c.last ? it->size - 1 : it->size / 2))] ^= 0x01;
    const std::string path = copy(c.version, "damaged.cram", &bytes);
    auto h = open(path, false);
    if (c.ignoreCrc) h->setOptions({{"ignore_crc32", "1"}});
    std::string error;
    std::vector<std::string> got = readAll(*h, &error);
    EXPECT_NE(error.find(path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find("at offset"), std::string::npos) << error;
    auto whole = open(sound, false);
    std::vector<std::string> want = readAll(*whole);
    ASSERT_EQ(want.size(), 55u);
    ASSERT_LT(got.size(), want.size());
    EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + static_cast<long>(got.size())));
  }
}

// An index without the unplaced reads' lines, or without the first lines
// of a contig, still leads to every record: reading goes on from the last
// container it lists before them.
TEST_F(CramDamage, IndexWithoutSomeLinesStillLeadsToEveryRecord) {
  for (const char* v : {"2.1", "3.0"}) {
    const std::string path = dir_ / (std::string("in-") + v + ".cram");
    auto full = open(path);
    const std::vector<std::string> want = byRegions(*full);
    ASSERT_EQ(want.size(), 55u);
    EXPECT_EQ(want, readAll(*open(path, false)));
    const std::string lines = test_support::runCommand("zcat '" + path + ".crai'");
    struct Case {
      const char* what;
      std::string keep;  // grep -E pattern of the lines kept
    };
    for (const Case& c : {Case{"no unplaced lines", "^0\t"}, Case{"only unplaced lines", "^-1\t"},
                          Case{"s1 without its first two lines", "^-1\t|^0\t[2-9][0-9]{3}\t"}}) {
      SCOPED_TRACE(std::string(v) + " " + c.what);
      const std::string x = copy(v, "part.cram");
      test_support::runCommand("zcat '" + path + ".crai' | grep -E '" + c.keep + "' | gzip > '" + x + ".crai'");
      const std::string kept = test_support::runCommand("zcat '" + x + ".crai'");
      ASSERT_FALSE(kept.empty());
      ASSERT_NE(kept, lines);
      EXPECT_EQ(byRegions(*open(x)), want);
    }
  }
}

// An index is read when it fits its CRAM, whatever its date: no container
// after its last one holds records it does not know (a .bai knows the
// placed records only). An older one that fits (cp of the index, then of
// the file, crossing a second) draws a warning, a newer one nothing. One
// that does not fit is refused, also when it is newer than the file.
TEST_F(CramDamage, AnIndexIsReadOnlyWhenItFitsTheFileWhateverItsDate) {
  const std::string sam = test_support::readFile(dir_ / "in.sam");
  const std::string placed = sam.substr(0, sam.find("\nu0\t") + 1);
  const std::string shorter = sam.substr(0, sam.find("\np30\t") + 1) + sam.substr(sam.find("\nu0\t") + 1);
  const std::string misfit = "its records do not end where the file's records end";
  struct Row {
    const char* what;
    const char* kind;    // "crai" or "bai"
    std::string data;    // SAM text of the CRAM read
    std::string index;   // SAM text whose CRAM's index lies beside it; empty: its own
    std::string why;     // empty: read with a warning
  } rows[] = {
      {"identical copy", "crai", sam, "", ""},
      {"identical copy", "bai", sam, "", ""},
      {"unplaced reads appended", "crai", sam, placed, misfit},
      {"placed reads added", "crai", sam, shorter, misfit},
      {"placed reads added", "bai", sam, shorter, misfit},
      {"placed reads removed", "crai", shorter, sam, misfit},
      {"placed reads removed", "bai", shorter, sam, misfit},
  };
  int n = 0;
  for (const char* v : {"2.1", "3.0"}) {
    for (const Row& row : rows) {
     for (bool older : {true, false}) {
      SCOPED_TRACE(std::string(v) + " " + row.kind + " " + row.what + (older ? ", index older" : ", index newer"));
      const std::string name = dir_ / ("older" + std::to_string(n++));
      auto toCram = [&](const std::string& text, const std::string& cram) {
        dir_.write(cram.substr(cram.rfind('/') + 1) + ".sam", text);
        test_support::runCommand("cd '" + dir_.path() + "' && samtools view --no-PG -T ref.fa -O cram,version=" + v +
                                 ",seqs_per_slice=10 -o '" + cram + "' '" + cram + ".sam' && samtools index '" + cram +
                                 "'");
        if (std::string(row.kind) == "bai") {
          CramIndex::writeBaiFromCrai(cram, cram + ".bai", 2);
          std::filesystem::remove(cram + ".crai");
        }
      };
      const std::string path = name + ".cram", index = path + "." + row.kind;
      toCram(row.data, path);
      if (!row.index.empty()) {
        toCram(row.index, name + "-index.cram");
        std::filesystem::copy_file(name + "-index.cram." + row.kind, index,
                                   std::filesystem::copy_options::overwrite_existing);
      }
      std::filesystem::last_write_time(index,
                                       std::filesystem::last_write_time(path) + std::chrono::seconds(older ? -5 : 5));
      std::string error;
      std::vector<std::string> got;
      const std::string warning =
          stderrOf([&] { error = test_support::errorLineOf([&] { got = byRegions(*open(path)); }); });
      if (row.why.empty()) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(got, readAll(*open(path, false)));
        EXPECT_EQ(got.size(), 55u);
        EXPECT_EQ(warning.find("Warning: index " + index + " is older than " + path +
                               " but fits it, so it is used; if " + path +
                               " changed after the index was made, remake it with: samtools index " + path + "\n") !=
                      std::string::npos,
                  older)
            << warning;
      } else if (!older && std::string(row.kind) == "crai" && error.empty()) {
        // A newer .crai may lack lines: the reads scan on past its last and
        // meet every record. One whose last line leads to no container of
        // this file with records is refused below.
        EXPECT_EQ(got, readAll(*open(path, false)));
      } else {
        EXPECT_EQ(error, "Stale index for cram file " + path + ": " + index +
                             (older ? " is older than the file and does not fit it (" : " does not fit the file (") +
                             row.why + "); remake it with: samtools index " + path);
        // The refusal alone: no word of a fit before it.
        EXPECT_EQ(warning.find("Warning: index"), std::string::npos) << warning;
      }
     }
    }
  }
}

// A .crai that lists nothing for a file with records, that is not a list of
// lines at all, or whose lines lead elsewhere is refused naming the index
// as a corrupted one, not read as a region without records or reported as a
// damaged container of the file.
TEST_F(CramDamage, IndexThatMisleadsIsRefusedNamingIt) {
  for (const char* v : {"2.1", "3.0"}) {
    const std::string sound = dir_ / (std::string("in-") + v + ".cram");
    const std::string lines = test_support::runCommand("zcat '" + sound + ".crai'");
    // Fields of the first s1 line and of the first unplaced line.
    const std::string first = lines.substr(0, lines.find('\n'));
    std::vector<std::string> f;
    for (size_t at = 0, tab; at != std::string::npos; at = tab == std::string::npos ? tab : tab + 1) {
      tab = first.find('\t', at);
      f.push_back(first.substr(at, tab == std::string::npos ? tab : tab - at));
    }
    ASSERT_EQ(f.size(), 6u);
    const std::string rest = lines.substr(lines.find('\n') + 1);
    auto withFirst = [&](const std::string& line) { return line + "\n" + rest; };
    auto gz = [&](const std::string& text) {
      const std::string t = dir_.write("crai.txt", text);
      test_support::runCommand("gzip -c '" + t + "' > '" + t + ".gz'");
      return test_support::readFile(t + ".gz");
    };
    const std::string tail = "\t" + f[4] + "\t" + f[5];
    const int64_t offset = std::stoll(f[3]);
    struct Case {
      const char* what;
      std::string crai;
      bool atOpen;  // refused when the index loads, else at the region read
      std::string message;  // "X" stands for the file's path
    };
    const Case cases[] = {
        {"empty", gz(""), true, "failed to load index file X.crai: corrupted index: it has no lines, but X holds records"},
        {"junk", "\x01junk\xfe\n", true, "failed to load index file X.crai: malformed index file X.crai, line 1"},
        {"offset inside a container",
         gz(withFirst("0\t" + f[1] + "\t" + f[2] + "\t" + std::to_string(offset + 7) + tail)), false,
         "X.crai: corrupted index: its line for s1:" + f[1] + " gives container offset " + std::to_string(offset + 7) +
             ", where X has no container"},
        // Lines past the file's last container: an index of another file.
        {"offset past the end", gz(withFirst("0\t" + f[1] + "\t" + f[2] + "\t99999999" + tail)), true,
         "Stale index for cram file X: X.crai does not fit the file (its records do not end where the file's records "
         "end); remake it with: samtools index X"},
        {"slice offset", gz(withFirst("0\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + std::to_string(std::stoi(f[4]) + 3) + "\t" + f[5])), false,
         "X.crai: corrupted index: its line for s1:" + f[1] + " gives slice offset " + std::to_string(std::stoi(f[4]) + 3) +
             " in the container at offset " + f[3] + " of X, which has no slice there"},
        {"another contig's container", gz(lines + "1\t1\t100\t" + f[3] + tail + "\n"), false,
         "X.crai: corrupted index: its line for s2:1 gives the container at offset " + f[3] +
             " of X, which holds reads of s1"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v) + " " + c.what);
      const std::string x = copy(v, "bad.cram", nullptr, &c.crai);
      std::string want = c.message;
      for (size_t at = 0; (at = want.find('X', at)) != std::string::npos; at += x.size()) want.replace(at, 1, x);
      std::string error;
      if (c.atOpen) {
        error = test_support::errorLineOf([&] { open(x); });
      } else {
        error = test_support::errorLineOf([&] {
          auto h = open(x);
          byRegions(*h);
        });
      }
      EXPECT_EQ(error, want);
    }
  }
}

// A file named .cram whose definition is cut or whose magic is damaged is
// reported as a CRAM fault; a BAM file of that name still reads as BAM.
TEST_F(CramDamage, DamagedFileDefinitionIsACramFault) {
  const std::string sound = test_support::readFile(dir_ / "in-3.0.cram");
  std::string magic = sound;
  magic[1] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  for (const Case& c : {Case{"magic", magic, "damaged CRAM file definition: it does not begin with \"CRAM\""},
                        Case{"25 bytes", sound.substr(0, 25), "truncated file: no CRAM file definition"},
                        Case{"empty", "", "truncated file: no CRAM file definition"}}) {
    SCOPED_TRACE(c.what);
    const std::string x = dir_.write("def.cram", c.bytes);
    EXPECT_EQ(test_support::errorLineOf([&] { openBamInput(x, fasta_.get(), false); }), x + ": " + c.message);
  }
  test_support::runCommand("cd '" + dir_.path() + "' && samtools view -O bam -o bam.cram in.sam");
  auto bam = open(dir_ / "bam.cram", false);
  EXPECT_EQ(readAll(*bam).size(), 55u);
}

TEST_F(CramDamage, ReadOptionSwitchesTakeZeroOrOne) {
  auto h = open(dir_ / "in-3.0.cram", false);
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  };
  for (const Case& c : {Case{"ignore_md5", "1", true}, Case{"ignore_md5", "0", true}, Case{"ignore_md5", "2", false},
                        Case{"ignore_crc32", "-5", false}, Case{"ignore_crc32", "", true},
                        Case{"decode_md", "3", false}, Case{"verbose", "2", true}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(test_support::errorOf([&] { h->setOptions({{c.key, c.value}}); }),
              c.accepted ? "" : std::string("cram_read_options: Invalid ") + c.key + " value " + c.value);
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
