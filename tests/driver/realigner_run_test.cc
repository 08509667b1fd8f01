// The Realigner end to end through the driver, with samtools and bgzip as
// oracles: option refusals, a hand-made target around a 2-base deletion in
// a tandem repeat (CIGARs, tags, MAPQ, platforms), identical records for
// any thread count, shard size and task size, and a shard deeper than the
// mate fixer's buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "readdata/bam/bam_test_support.h"
#include "support/memory_ceiling.h"
#include "test_support.h"

using bamtest::lines;
using bamtest::run;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

ProgramResult drive(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return runProgram(kDriver, args, env);
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  for (std::string f; std::getline(s, f, '\t');) out.push_back(f);
  return out;
}

// One 2-base deletion ("CA") in a 6-copy CA repeat at 0-based kStr of a
// random chr1 (and a short chr2), with reads that show it in every way an
// aligner might.
struct Fixture {
  static constexpr int kLength = 12000;
  static constexpr int kReadLength = 60;
  std::string ref, sample;
  int str;  // first repeat base, 0-based
  std::string sam;

  explicit Fixture(int strAt) : str(strAt) {
    std::mt19937 rng(11);
    const char* acgt = "ACGT";
    ref.resize(kLength);
    for (char& c : ref) c = acgt[rng() % 4];
    ref.replace(str - 2, 16, "GTCACACACACACAGG");
    sample = ref.substr(0, str) + ref.substr(str + 2);
    sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(kLength) +
          "\n@SQ\tSN:chr2\tLN:1000\n@RG\tID:ill\tSM:s\tPL:ILLUMINA\n@RG\tID:ion\tSM:s\tPL:IONTORRENT\n";
  }

  // A read of the sample at sample position p, aligned at `pos` with
  // `cigar`; its mate lies `mateOffset` away on the reference.
  void read(const std::string& name, int p, int pos, const std::string& cigar, int mateOffset,
            int mapq = 60, int flagExtra = 0, const std::string& rg = "ill", const std::string& tags = "") {
    const bool reverse = mateOffset < 0;
    const int matePos = pos + mateOffset;
    const int flag = 0x1 | 0x2 | (reverse ? 0x10 | 0x80 : 0x20 | 0x40) | flagExtra;
    const int mateFlag = 0x1 | 0x2 | (reverse ? 0x20 | 0x40 : 0x10 | 0x80);
    const std::string seq = sample.substr(p, kReadLength), qual(kReadLength, 'I');
    const int tlen = reverse ? -(pos + kReadLength - matePos) : matePos + kReadLength - pos;
    add(name, flag, pos, mapq, cigar, matePos, tlen, seq, qual, "RG:Z:" + rg + "\tXD:i:1" + tags);
    const int mp = matePos < str ? matePos : matePos - 2;  // the mate's sample position
    add(name, mateFlag, matePos, 60, std::to_string(kReadLength) + "M", pos, -tlen,
        sample.substr(mp, kReadLength), qual, "RG:Z:" + rg);
  }
  void add(const std::string& name, int flag, int pos, int mapq, const std::string& cigar,
           int matePos, int tlen, const std::string& seq, const std::string& qual,
           const std::string& tags) {
    sam += name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos + 1) + "\t" +
           std::to_string(mapq) + "\t" + cigar + "\t=\t" + std::to_string(matePos + 1) + "\t" +
           std::to_string(tlen) + "\t" + seq + "\t" + qual + "\t" + tags + "\n";
  }

  // The designed reads; each name says how it shows the deletion.
  void designed() {
    const int s = str;
    auto gapAt = [&](int p, int copy) {  // deletion written at copy `copy`
      const int lead = s + 2 * copy - p;
      return std::to_string(lead) + "M2D" + std::to_string(kReadLength - lead) + "M";
    };
    for (int i = 0; i < 4; ++i) {
      const int p = s - 40 + 3 * i;
      read("gap_first_" + std::to_string(i), p, p, gapAt(p, 0), i % 2 ? 250 : -250);
      read("gap_last_" + std::to_string(i), p + 1, p + 1, gapAt(p + 1, 5), i % 2 ? -260 : 260, 60, 0,
           "ill", i == 0 ? "\tNM:i:2\tMD:Z:x" : "");
      read("mm_" + std::to_string(i), p + 2, p + 2, "60M", i % 2 ? 230 : -230, 60, 0, "ill",
           i == 1 ? "\tNM:i:9" : "");
    }
    const int p = s - 30;
    read("clip_0", p, p, std::to_string(s + 12 - p) + "M" + std::to_string(kReadLength - (s + 12 - p)) + "S", 240);
    read("moved_0", p - 5, p - 3, "60M", -240);
    read("mq30_0", p + 1, p + 1, gapAt(p + 1, 4), 270, 30);
    read("mq250_0", p + 2, p + 2, gapAt(p + 2, 3), -270, 250);
    read("mq255_0", p + 3, p + 3, "60M", 280, 255);
    read("dup_0", p + 4, p + 4, "60M", -280, 60, 0x400);
    read("ion_0", p + 5, p + 5, "60M", 290, 60, 0, "ion");
    // Background pairs away from the event.
    for (int q = 200; q + 400 < kLength; q += 173)
      if (q + 400 < s - 100 || q > s + 100) read("bg_" + std::to_string(q), q < s ? q : q - 2, q, "60M", 300);
  }

  void write(const TempDir& dir) const {
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
    fa += ">chr2\n" + std::string(1000, 'A') + "\n";
    test_support::writeFile(dir / "ref.fa", fa);
    run("samtools faidx '" + dir / "ref.fa" + "'");
    test_support::writeFile(dir / "in.sam", sam);
    bamtest::samToBam(dir / "in.sam", dir / "in.bam", true);
    // The known deletion, at the repeat's first copy after its left base.
    test_support::writeFile(dir / "known.vcf",
                            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(kLength) +
                                ">\n##contig=<ID=chr2,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                "chr1\t" + std::to_string(str) + "\tdel1\t" + ref.substr(str - 1, 3) + "\t" +
                                ref.substr(str - 1, 1) + "\t.\t.\t.\n");
    run("bgzip -f '" + dir / "known.vcf" + "' && tabix -p vcf '" + dir / "known.vcf.gz" + "'");
  }
};

class RealignerRun : public ::testing::Test {
 protected:
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix"); }
  TempDir dir;
};

TEST_F(RealignerRun, RefusedCommands) {
  Fixture f(5000);
  f.designed();
  f.write(dir);
  const std::string ref = dir / "ref.fa", in = dir / "in.bam", out = dir / "out.bam";
  test_support::writeFile(dir / "bad.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5>\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t2\t.\tA\tC\t.\t.\t.\n");
  run("bgzip -f '" + dir / "bad.vcf" + "' && tabix -p vcf '" + dir / "bad.vcf.gz" + "'");
  test_support::writeFile(dir / "other.interval_list", "@HD\tVN:1.6\n@SQ\tSN:chrX\tLN:100\nchrX\t1\t50\t+\tx\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-r", ref, "-i", in, "--algo", "Realigner", "--bogus", out}, "Realigner: unknown option"},
      {{"-r", ref, "-i", in, "--algo", "Realigner", "--chunk_size"}, "Realigner: option '--chunk_size' requires an argument"},
      {{"-r", ref, "-i", in, "--algo", "Realigner"}, "Realigner: missing output file"},
      {{"-r", ref, "-i", in, "--algo", "Realigner", out, dir / "x.bam"}, "Realigner: extra argument after output"},
      {{"-i", in, "--algo", "Realigner", out}, "Realigner: missing reference"},
      {{"--algo", "Realigner", out}, "Realigner: missing reference and bam input"},
      {{"-r", ref, "--algo", "Realigner", out}, "Realigner: missing bam input"},
      {{"-r", ref, "-i", in, "--algo", "Realigner", "-k", dir / "bad.vcf.gz", out},
       "Realigner: Contigs in vcf " + dir / "bad.vcf.gz" + " are not compatible with reference"},
      {{"-r", ref, "-i", in, "--algo", "Realigner", "--interval_list", dir / "missing.bed", out},
       "Realigner: --interval_list " + dir / "missing.bed" + ": No such file or directory"},
      {{"-r", ref, "-i", in, "--algo", "Realigner", "--interval_list", dir / "other.interval_list", out},
       "Realigner: the contig lists in target list and reference file are not matched"},
      {{"-r", ref, "-i", in, "--interval", "chr1:1-100", "--algo", "Realigner", out},
       "Realigner: interval is not supported"},
      {{"-r", ref, "-i", in, "--algo", "Realigner", "--chunk_size", "abc", out},
       "Realigner: Invalid chunk_size value abc"},
  };
  for (const Case& c : cases) {
    ProgramResult r = drive(c.args, {{"dbglevel", nullptr}});
    EXPECT_EQ(r.exit_code, 1) << c.error << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.error << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.error;
  }
  ProgramResult help = drive({"--help", "--algo", "Realigner"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("--known_sites"), std::string::npos) << help.err;
  EXPECT_EQ(help.err.find("chunk_size"), std::string::npos) << help.err;
  // With dbglevel set, --interval is taken.
  ProgramResult dbg = drive({"-r", ref, "-i", in, "--interval", "chr1:1-100", "--algo", "Realigner", out},
                            {{"dbglevel", "0"}});
  EXPECT_EQ(dbg.exit_code, 0) << dbg.err;
}

struct OutRead {
  std::string name, cigar, oc, nm;
  int flag = 0, pos = 0, mapq = 0;
  bool md = false, hasOp = false, designed = false;
  int opValue = 0;
};

std::vector<OutRead> readSam(const std::string& text) {
  std::vector<OutRead> out;
  for (const std::string& l : lines(text)) {
    if (l.empty() || l[0] == '@') continue;
    std::vector<std::string> f = fields(l);
    OutRead r;
    r.name = f[0];
    r.flag = std::stoi(f[1]);
    r.pos = std::stoi(f[3]) - 1;
    r.mapq = std::stoi(f[4]);
    r.cigar = f[5];
    for (size_t i = 11; i < f.size(); ++i) {
      const std::string tag = f[i].substr(0, 2);
      if (tag == "OC") r.oc = f[i].substr(5);
      if (tag == "OP") {
        r.hasOp = true;
        r.opValue = std::stoi(f[i].substr(5));
      }
      if (tag == "MD") r.md = true;
      if (tag == "NM") r.nm = f[i];
      if (tag == "XD") r.designed = true;
    }
    out.push_back(r);
  }
  return out;
}

// The reference position where the read's single deletion starts; -1 when
// it has none.
int deletionAt(const OutRead& r) {
  int at = r.pos, n = 0, found = -1;
  for (char c : r.cigar) {
    if (isdigit(static_cast<unsigned char>(c))) {
      n = n * 10 + (c - '0');
      continue;
    }
    if (c == 'D') found = at;
    if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') at += n;
    n = 0;
  }
  return found;
}

TEST_F(RealignerRun, DeletionInRepeatGolden) {
  Fixture f(5000);
  f.designed();
  f.write(dir);
  for (bool known : {false, true}) {
    std::vector<std::string> args = {"-t", "2", "-r", dir / "ref.fa", "-i", dir / "in.bam", "--algo", "Realigner"};
    if (known) args.insert(args.end(), {"-k", dir / "known.vcf.gz"});
    args.push_back(dir / "out.bam");
    ProgramResult r = drive(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, OutRead> in, out;
    // The designed read of each pair under its name, its mate under
    // name + "/mate".
    for (const OutRead& x : readSam(run("samtools view '" + dir / "in.bam" + "'")))
      in[x.name + (x.designed ? "" : "/mate")] = x;
    for (const OutRead& x : readSam(run("samtools view '" + dir / "out.bam" + "'")))
      out[x.name + (x.designed ? "" : "/mate")] = x;
    ASSERT_EQ(in.size(), out.size());
    int realigned = 0;
    for (const auto& [key, o] : out) {
      const OutRead& i = in.at(key);
      const bool spans = i.pos < f.str && i.pos + 60 > f.str + 12;
      const std::string what = key + (known ? " (known)" : "");
      // OC holds the old CIGAR whenever the CIGAR changed; OP only when
      // the read moved; MD goes with the change.
      EXPECT_EQ(!o.oc.empty(), o.cigar != i.cigar) << what;
      if (!o.oc.empty()) {
        ++realigned;
        EXPECT_EQ(o.oc, i.cigar) << what;
        EXPECT_FALSE(o.md) << what;
      }
      EXPECT_EQ(o.hasOp, o.pos != i.pos) << what;
      if (o.hasOp) {
        EXPECT_EQ(o.opValue, i.pos + 1) << what;
      }
      // NM is rewritten where it was, never added.
      EXPECT_EQ(o.nm.empty(), i.nm.empty()) << what;
      if (key.rfind("ion_", 0) == 0 || key.rfind("bg_", 0) == 0 || !spans || !o.designed) {
        if (key.rfind("ion_", 0) == 0 || key.rfind("bg_", 0) == 0) {
          EXPECT_EQ(o.cigar, i.cigar) << what;
        }
        continue;
      }
      // Every read over the event: one deletion, at the first copy.
      EXPECT_EQ(deletionAt(o), f.str) << what << " " << o.cigar;
      if (key.rfind("clip_", 0) == 0) {
        EXPECT_NE(o.cigar.find('S'), std::string::npos) << what;
      }
    }
    EXPECT_GE(realigned, 12) << (known ? "known" : "reads only");
    EXPECT_EQ(out.at("mq30_0").mapq, 40);
    EXPECT_EQ(out.at("mq250_0").mapq, 254);
    EXPECT_EQ(out.at("mq255_0").mapq, 255);
    EXPECT_EQ(out.at("mm_1").nm, "NM:i:2");
    EXPECT_EQ(out.at("gap_last_0").nm, "NM:i:2");
    EXPECT_EQ(out.at("gap_first_0").oc, "");  // already left-aligned
    // Mates agree with the moved reads: the oracle's fixmate finds nothing
    // to change in positions and insert sizes.
    const std::string ours = run("samtools view '" + dir / "out.bam" + "' | cut -f1,2,7,8,9 | sort");
    const std::string fixed = run("samtools sort -n -o - '" + dir / "out.bam" +
                                  "' 2>/dev/null | samtools fixmate - - | samtools view - | cut -f1,2,7,8,9 | sort");
    EXPECT_EQ(ours, fixed);
    run("samtools quickcheck '" + dir / "out.bam" + "'");
  }
}

TEST_F(RealignerRun, SameRecordsForAnyThreadsShardsAndTasks) {
  // The event sits across the seam at 5000 of 5000-base shards.
  Fixture f(4995);
  f.designed();
  // Reads that begin before a shard's widened start (5000 - 3500) and
  // reach into it, as any deep input has at every seam.
  for (int p : {1450, 1470, 1499}) f.read("straddle_" + std::to_string(p), p, p, "60M", 400);
  f.write(dir);
  auto records = [&](std::vector<std::string> extra, std::vector<std::string> algo) {
    std::vector<std::string> args = {"-r", dir / "ref.fa", "-i", dir / "in.bam"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--algo", "Realigner", "-k", dir / "known.vcf.gz"});
    args.insert(args.end(), algo.begin(), algo.end());
    args.push_back(dir / "det.bam");
    ProgramResult r = drive(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return run("samtools view '" + dir / "det.bam" + "'");
  };
  const std::string base = records({"-t", "1"}, {});
  EXPECT_NE(base.find("OC:Z:"), std::string::npos);
  EXPECT_EQ(records({"-t", "8"}, {}), base);
  EXPECT_EQ(records({"-t", "8"}, {}), base);  // run to run
  EXPECT_EQ(records({"-t", "3", "--traverse_param", "20000/1000"}, {}), base);
  EXPECT_EQ(records({"-t", "3", "--traverse_param", "5000/1000"}, {}), base);
  EXPECT_EQ(records({"-t", "3"}, {"--chunk_size", "0"}), base);
  EXPECT_EQ(records({"-t", "3"}, {"--chunk_size", "1"}), base);
}

TEST_F(RealignerRun, TargetDepthLimit) {
  // n single reads over the deletion, all written at its last copy: with
  // 19999 reads the target is realigned, with 20000 it is written as it is.
  for (int n : {19999, 20000}) {
    TempDir d;
    Fixture f(6000);
    for (int i = 0; i < n; ++i) {
      const int p = f.str - 40 + i % 20;
      const int lead = f.str + 10 - p;
      f.add("r" + std::to_string(i), 0, p, 60, std::to_string(lead) + "M2D" + std::to_string(60 - lead) + "M",
            -1, 0, f.sample.substr(p, 60), std::string(60, 'I'), "RG:Z:ill");
    }
    std::string sam;
    for (const std::string& l : lines(f.sam)) {
      if (l.empty()) continue;
      std::vector<std::string> x = fields(l);
      if (l[0] != '@') {
        x[6] = "*";
        x[7] = "0";
      }
      for (size_t i = 0; i < x.size(); ++i) sam += (i ? "\t" : "") + x[i];
      sam += "\n";
    }
    f.sam = sam;
    f.write(d);
    ProgramResult r = drive({"-t", "2", "-r", d / "ref.fa", "-i", d / "in.bam", "--algo", "Realigner", d / "out.bam"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string realigned = run("samtools view '" + d / "out.bam" + "' | grep -c OC:Z: || true");
    EXPECT_EQ(realigned, n < 20000 ? std::to_string(n) + "\n" : "0\n") << n;
  }
}

TEST_F(RealignerRun, ReferenceReadFailureFailsTheRun) {
  Fixture f(5000);
  f.designed();
  f.write(dir);
  // The reference file ends before its index says chr1 does.
  const std::string fa = test_support::readFile(dir / "ref.fa");
  test_support::writeFile(dir / "ref.fa", fa.substr(0, 4000));
  // The index keeps the cut file's time: it is held to the file whatever
  // the dates, and refused at the open naming it.
  std::filesystem::last_write_time(dir / "ref.fa.fai", std::filesystem::last_write_time(dir / "ref.fa"));
  ProgramResult r = drive({"-r", dir / "ref.fa", "-i", dir / "in.bam", "--algo", "Realigner", dir / "out.bam"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string fa_path = dir / "ref.fa";
  EXPECT_NE(r.err.find("Stale index for FASTA file " + fa_path + ": " + fa_path + ".fai does not fit the file"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.bam"));
}

// 151000 single reads starting within 100 bases (with `deep`), then reads
// over a deletion 3000 bases on.
Fixture deepFixture(bool deep) {
  Fixture f(6000);
  for (int i = 0; deep && i < 151000; ++i) {
    const int p = 3000 + i % 100;
    f.add("deep" + std::to_string(i), 0, p, 60, "50M", -1, 0, f.sample.substr(p, 50), std::string(50, 'I'), "RG:Z:ill");
  }
  for (int i = 0; i < 4; ++i) {
    const int p = 5970 + i;
    f.add("late" + std::to_string(i), 0, p, 60, "60M", -1, 0, f.sample.substr(p, 60), std::string(60, 'I'), "RG:Z:ill");
    f.add("late_gap" + std::to_string(i), 0, p, 60, std::to_string(f.str + 10 - p) + "M2D" +
          std::to_string(60 - (f.str + 10 - p)) + "M", -1, 0, f.sample.substr(p, 60), std::string(60, 'I'), "RG:Z:ill");
  }
  // SAM lines with the unknown mate written as "=" and 0.
  std::string sam;
  for (const std::string& l : lines(f.sam)) {
    if (l.empty()) continue;
    std::string line = l;
    if (line[0] != '@') {
      std::vector<std::string> x = fields(line);
      x[6] = "*";
      x[7] = "0";
      line.clear();
      for (size_t i = 0; i < x.size(); ++i) line += (i ? "\t" : "") + x[i];
    }
    sam += line + "\n";
  }
  f.sam = sam;
  return f;
}

TEST_F(RealignerRun, ShardDeeperThanTheBuffer) {
  // The deep pile-up passes the fixer's 150000 buffered reads and is
  // written out whole; the deletion's reads within 3000 bases after it may
  // then not move (their mates may already be written).
  deepFixture(true).write(dir);
  const std::string result = test_support::withMemoryCeiling(size_t(3) << 30, [&] {
    ProgramResult r = drive({"-t", "2", "-r", dir / "ref.fa", "-i", dir / "in.bam", "--algo", "Realigner", dir / "deep.bam"});
    return r.exit_code == 0 ? std::string("ok") : r.err;
  });
  ASSERT_EQ(result, "ok");
  EXPECT_EQ(run("samtools view -c '" + dir / "deep.bam" + "'"), run("samtools view -c '" + dir / "in.bam" + "'"));
  EXPECT_EQ(run("samtools view '" + dir / "deep.bam" + "' | grep -c OC:Z: || true"), "0\n");
  // Without the deep pile-up the same reads are realigned.
  TempDir shallowDir;
  deepFixture(false).write(shallowDir);
  ProgramResult shallow = drive({"-r", shallowDir / "ref.fa", "-i", shallowDir / "in.bam", "--algo",
                                 "Realigner", shallowDir / "shallow.bam"});
  ASSERT_EQ(shallow.exit_code, 0) << shallow.err;
  EXPECT_NE(run("samtools view '" + shallowDir / "shallow.bam" + "' | grep -c OC:Z: || true"), "0\n");
}

}  // namespace
