#pragma once
// Hand-made evidence files for the structural-variant caller's tests: a data
// and a mate file in the layout the evidence collector writes (sorted,
// block-gzip, indexed through the system's own sorter), an evidence BAM
// (through samtools), a reference with its .fai, and a harness runner.

#include <filesystem>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/reference/contig.h"
#include "readdata/vcf/vcf_sorter.h"
#include "test_support.h"

namespace svtest {

inline const char kEvidenceHeader[] = "##fileformat=VCFv4.1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// One data line as the evidence collector writes it (POS 1-based).
inline std::string dataLine(const std::string& contig, uint32_t pos, int rct, int tmapq,
                            char type = 'L', const std::string& ref = "ACGTACGT",
                            const std::string& alt = "TTGG", int rd = 30, const std::string& extra = "") {
  return contig + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t" + extra + "end=" + std::to_string(pos + 1) +
         ";rct=" + std::to_string(rct) + ";type=" + type + ";ref=" + ref + ";alt=" + alt +
         ";tmapq=" + std::to_string(tmapq) + ";rd=" + std::to_string(rd) + "\n";
}

// Contigs of the fixtures: chr1 5000 bases, chr2 3000.
inline std::vector<Contig> contigs() {
  return {{"chr1", 0, 5000}, {"chr2", 0, 3000}};
}

// Sorts `lines` (any order) into an indexed block-gzip file the way the
// evidence collector finishes its files: a sorter without a header of its
// own, so the output names each contig with its length.
inline std::string evidenceFile(const TempDir& dir, const std::string& name, const std::string& lines,
                                const std::vector<Contig>& list = contigs()) {
  std::string plain = dir.write(name + ".txt", std::string(kEvidenceHeader) + lines);
  std::string out = dir.path(name + ".vcf.gz");
  VcfSorter sorter(list, out, 1000000, 256);
  sorter.tempDir = dir.path();
  sorter.addFile(plain.c_str());
  sorter.finish();
  return out;
}

// An indexed evidence BAM without records, with the contigs of `list`.
inline std::string evidenceBam(const TempDir& dir, const std::vector<Contig>& list = contigs()) {
  std::string header = "@HD\tVN:1.5\tSO:coordinate\n";
  for (const Contig& c : list) header += std::string("@SQ\tSN:") + c.name + "\tLN:" + std::to_string(c.length) + "\n";
  std::string sam = dir.write("ev.sam", header + "@RG\tID:t\tSM:TUMOR\n");
  std::string bam = dir.path("ev.bam");
  ProgramResult r = test_support::runShell("samtools view -b -o '" + bam + "' '" + sam + "' && samtools index '" + bam + "'");
  if (r.exit_code != 0) throw std::runtime_error("samtools failed: " + r.err);
  return bam;
}

// A reference with the fixture contigs and its .fai.
inline std::string reference(const TempDir& dir) {
  std::string fa = ">chr1\n" + std::string(5000, 'A') + "\n>chr2\n" + std::string(3000, 'C') + "\n";
  std::string path = dir.write("ref.fa", fa);
  dir.write("ref.fa.fai", "chr1\t5000\t6\t5000\t5001\nchr2\t3000\t5013\t3000\t3001\n");
  return path;
}

// A pool with `threads` serving threads for the life of the object.
class Pool {
 public:
  explicit Pool(int threads) {
    coop_run_flag = 1;
    for (int i = 0; i < threads; ++i) pool_.add_thread([this] { serve_while_running(pool_); });
  }
  ~Pool() {
    coop_run_flag = 0;
    pool_.join();
  }
  thread_coop* get() { return &pool_; }

 private:
  thread_coop pool_;
};

// The harness program of this build: it is built beside the test programs,
// wherever the tests run from.
inline std::string harness() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sv_call").string();
}

}  // namespace svtest
