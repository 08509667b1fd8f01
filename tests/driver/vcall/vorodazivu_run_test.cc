// End-to-end runs of Vorodazivu through the driver on a small planted
// genome: option errors, VCF and GVCF output, phasing, given alleles and
// identical output across thread counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/vcall/vorodazivu_fixture.h"

namespace {

using callertest::headerLines;
using callertest::fields;
using callertest::lines;
using callertest::records;
using callertest::shell;
using vztest::genome;
using vztest::runVz;

// contig:pos:ref:alt of every ALT of every record (NON_REF left out).
std::set<std::string> calls(const std::string& recs) {
  std::set<std::string> out;
  for (const std::string& l : lines(recs)) {
    auto f = fields(l);
    std::stringstream alts(f[4]);
    for (std::string a; std::getline(alts, a, ',');)
      if (a != "<NON_REF>") out.insert(f[0] + ":" + f[1] + ":" + f[3] + ":" + a);
  }
  return out;
}

TEST(VorodazivuOptions, ErrorsEndTheRunWithTheirText) {
  const std::string out = genome().dir.path("err.vcf");
  struct Case {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{out, "extra"}, "Vorodazivu: extra argument after output"},
      {{}, "Vorodazivu: missing output file"},
      {{"--emit_mode", "g", out}, "Vorodazivu: unknown emit mode g"},
      {{"--min_base_qual", "256", out}, "Vorodazivu: invalid min_base_qual 256"},
      {{"--min_base_qual", "-1", out}, "Vorodazivu: invalid min_base_qual -1"},
      {{"--min_base_qual", "12x", out}, "Vorodazivu: invalid min_base_qual 12x"},
      {{"--min_map_qual", "300", out}, "Vorodazivu: invalid min_map_qual 300"},
      {{"--fg_min_base_qual", "999", out}, "Vorodazivu: invalid fg_min_base_qual 999"},
      {{"--ploidy", "0", out}, "Vorodazivu: invalid ploidy 0"},
      {{"--ploidy", "33", out}, "Vorodazivu: invalid ploidy 33"},
      {{"--max_alt_alleles", "-2", out}, "Vorodazivu: invalid max_alt_alleles -2"},
      {{"--call_conf", "3O", out}, "Vorodazivu: invalid call_conf 3O"},
      {{"--emit_conf", "nan", out}, "Vorodazivu: invalid emit_conf nan"},
      {{"--kmer_sizes", "15,x", out}, "Vorodazivu: kmer size list 15,x"},
      {{"--kmer_sizes", "0", out}, "Vorodazivu: kmer size list 0"},
      {{"--kmer_sizes", "010", out}, "Vorodazivu: kmer size list 010"},
      {{"--kmer_sizes", "25abc", out}, "Vorodazivu: kmer size list 25abc"},
      {{"--kmer_sizes", "-5", out}, "Vorodazivu: kmer size list -5"},
      {{"--pcr_indel_model", "wild", out}, "Vorodazivu: invalid PCR indel model wild"},
      {{"--gq_bands", "5-1", out}, "Vorodazivu: invalid GQ bands 5-1"},
      {{"--phmm_param", "a=1,b", out}, "Vorodazivu: invalid phmm_param format a=1,b"},
      {{"--phmm_param", "a=", out}, "Vorodazivu: invalid phmm_param format a="},
      {{"--phmm_param", "nosuch=1", out}, "PairHMM param nosuch is unknown\n"},
      // Any file that is there: the mode is refused before it is read.
      {{"--given", genome().dir.write("given.vcf", "x"), "--emit_mode", "gvcf", out},
       "Vorodazivu: cannot specify a given vcf in gvcf emit mode"},
      {{"--emit_mode", "gvcf", "--ploidy", "3", "--phasing", "1", out},
       "Vorodazivu: phasing is only support for diploid samples"},
      {{"--trim_soft_clip", "x", out}, "Vorodazivu: extra argument after output"},
      {{"--no_such_option", "1", out}, "Vorodazivu: unknown option"},
      {{"--phasing", "yes", out}, "Vorodazivu: invalid phasing yes"},
  };
  for (const Case& c : cases) {
    ProgramResult r = runVz({}, c.words);
    EXPECT_EQ(r.exit_code, 1) << c.text;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.text << "\n" << r.err;
  }
}

TEST(VorodazivuOptions, HelpAndListing) {
  ProgramResult help = runProgram(callertest::kTestDriver, {"--help", "--algo", "Vorodazivu", "--bogus"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  const std::string text = help.out + help.err;
  EXPECT_NE(text.find("Usage for Vorodazivu:"), std::string::npos);
  EXPECT_NE(text.find("--min_base_qual"), std::string::npos);
  EXPECT_EQ(text.find("--kmer_sizes"), std::string::npos);  // hidden
  ProgramResult list = runProgram(callertest::kTestDriver, {"--help"});
  EXPECT_NE((list.out + list.err).find("Vorodazivu"), std::string::npos);
}

TEST(VorodazivuRun, FindsPlantedSnpsAndIndels) {
  const std::string out = genome().dir.path("calls.vcf.gz");
  ProgramResult r = runVz({"-t", "4"}, {out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string recs = records(out);
  const std::set<std::string> got = calls(recs);
  int missing = 0;
  for (const vztest::Planted& v : genome().planted) {
    const std::string key = v.contig + ":" + std::to_string(v.pos) + ":" + v.ref + ":" + v.alt;
    if (!got.count(key)) {
      ++missing;
      ADD_FAILURE() << "missing " << key;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_LE(got.size(), genome().planted.size() + 1) << recs;
  for (const std::string& l : lines(recs)) {
    auto f = fields(l);
    EXPECT_EQ(f[9].substr(0, 3), f[4].find(',') == std::string::npos ? "0/1" : "1/2") << l;
    EXPECT_EQ(l.find("PGT"), std::string::npos) << "no phasing outside gvcf";
  }
  EXPECT_EQ(headerLines(out, "##FORMAT=<ID=PGT"), "");
}

TEST(VorodazivuRun, MaxAltAllelesKeepsTheBestSupported) {
  const std::string out = genome().dir.path("maxalt.vcf.gz");
  ASSERT_EQ(runVz({}, {"--max_alt_alleles", "1", out}).exit_code, 0);
  std::string site;
  for (const std::string& l : lines(records(out)))
    if (l.rfind("c2\t4000\t", 0) == 0) site = l;
  ASSERT_NE(site, "");
  auto f = fields(site);
  EXPECT_EQ(f[4].find(','), std::string::npos) << site;  // one ALT left
  // Reads of the dropped ALT fit neither REF nor the kept ALT.
  EXPECT_NE(f[9].substr(0, 3), "0/0") << site;
}

TEST(VorodazivuRun, SameRecordsForEveryThreadCountAndShardSize) {
  // Shard edges at 4030 (size 1300 and 70) cut through the phased group at
  // 4000-4060, and small shards cut every region.
  std::string first;
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "1"}, {"-t", "2"}, {"-t", "8"},
      {"-t", "4", "--traverse_param", "1300/100"}, {"-t", "4", "--traverse_param", "70/10"}};
  int n = 0;
  for (const std::vector<std::string>& words : runs) {
    const std::string out = genome().dir.path("t" + std::to_string(n++) + ".vcf.gz");
    ProgramResult r = runVz(words, {"--emit_mode", "gvcf", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string recs = records(out);
    if (first.empty())
      first = recs;
    else
      EXPECT_EQ(recs, first) << words[1] << " " << words.back();
  }
  const std::string again = genome().dir.path("t8b.vcf.gz");
  ASSERT_EQ(runVz({"-t", "8"}, {"--emit_mode", "gvcf", again}).exit_code, 0);
  EXPECT_EQ(records(again), first);
}

// dbgloc over the planted SNP at c1:800 prints the region lines and the
// read-by-haplotype rows of that region only, and leaves the records as
// they are.
TEST(VorodazivuRun, DebugDumpOfOneRegionLeavesTheRecordsAlone) {
  const std::string plain = genome().dir.path("nodebug.vcf.gz"), debug = genome().dir.path("debug.vcf.gz");
  ASSERT_EQ(runVz({"-t", "2"}, {plain}).exit_code, 0);
  std::vector<std::string> args = {"-r", genome().ref, "-i", genome().bam, "-t", "2", "--algo", "Vorodazivu", debug};
  ProgramResult r = runProgram(callertest::kTestDriver, args, {{"dbgloc", "c1:799-800#17"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(records(debug), records(plain));

  int regions = 0, trimmed = 0, haps = 0, refs = 0, rows = 0;
  std::string refBases, hapBases;
  for (const std::string& l : lines(r.err)) {
    auto f = fields(l);
    if (l[0] == '@') {
      ++regions;
      EXPECT_EQ(l.rfind("@c1:", 0), 0u) << l;
    } else if (l[0] == '#') {
      ++trimmed;
    } else if (f[0] == "REF" || f[0] == "HAP") {
      ASSERT_EQ(f.size(), 5u) << l;
      EXPECT_EQ(f[4].size(), size_t(std::stoul(f[2]))) << l;
      (f[0] == "REF" ? refs : haps)++;
      (f[0] == "REF" ? refBases : hapBases) = f[4];
    } else if (f.size() > 4 && f[0].find(':') == std::string::npos && f[0] != "sw" && std::isdigit(f[1][0])) {
      ++rows;
      EXPECT_EQ(f.size(), size_t(4 + refs + haps)) << l;
    }
  }
  EXPECT_EQ(regions, 1);
  EXPECT_EQ(trimmed, 1);
  EXPECT_EQ(refs, 1);
  EXPECT_EQ(haps, 1);
  EXPECT_GT(rows, 10);
  // The one haplotype carries the SNP: it differs from REF in one base.
  ASSERT_EQ(hapBases.size(), refBases.size());
  int diff = 0;
  for (size_t i = 0; i < refBases.size(); ++i) diff += refBases[i] != hapBases[i];
  EXPECT_EQ(diff, 1);
}

// The planted deletions at 2400, 5000 and 9000 sit on shard edges of size
// 50 and 1000: shards begin at their first deleted base. The block after a
// deletion (GQ 0, as next to every deletion) must still begin after it, as
// in the unsharded run, and every base stays covered once.
TEST(VorodazivuRun, GvcfSameWhenAShardBeginsAtADeletion) {
  const std::string a = genome().dir.path("edge_a.g.vcf.gz");
  ASSERT_EQ(runVz({"-t", "1"}, {"--emit_mode", "gvcf", a}).exit_code, 0);
  const std::string want = records(a);
  for (const char* param : {"1000/100", "50/10"}) {
    const std::string b = genome().dir.path(std::string("edge_") + param[1] + ".g.vcf");
    ASSERT_EQ(runVz({"-t", "4", "--traverse_param", param}, {"--emit_mode", "gvcf", b}).exit_code, 0);
    EXPECT_EQ(records(b), want) << param;
  }
}

// Every base of every contig covered by exactly one block or record; a
// record may only overlap another inside a deletion. Returns the positions
// of the variant records.
std::set<std::string> checkCoverage(const std::string& out, const std::string& what,
                                    const std::vector<std::pair<std::string, int>>& contigs) {
  std::map<std::string, std::vector<int>> cover;
  for (auto& [name, len] : contigs) cover[name].assign(size_t(len), 0);
  std::set<std::string> got;
  for (const std::string& l : lines(records(out))) {
    auto f = fields(l);
    const int pos = std::stoi(f[1]);
    int end = pos + int(f[3].size()) - 1;
    const size_t e = f[7].find("END=");
    if (e != std::string::npos) {
      end = std::stoi(f[7].substr(e + 4));
      EXPECT_EQ(f[8], "GT:DP:GQ:MIN_DP:PL") << l;
    }
    EXPECT_TRUE(f[4] == "<NON_REF>" || f[4].ends_with(",<NON_REF>")) << l;
    for (int p = pos; p <= end; ++p) ++cover[f[0]][size_t(p - 1)];
    if (f[4] != "<NON_REF>") got.insert(f[0] + ":" + f[1]);
  }
  for (auto& [name, c] : cover)
    for (size_t i = 0; i < c.size(); ++i)
      if (c[i] != 1) {
        ADD_FAILURE() << what << ": " << name << ":" << i + 1 << " covered " << c[i] << " times";
        break;
      }
  return got;
}

TEST(VorodazivuRun, GvcfCoversEveryBaseOnce) {
  const std::string out = genome().dir.path("g.g.vcf.gz");
  ProgramResult r = runVz({"-t", "4"}, {"--emit_mode", "gvcf", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines(headerLines(out, "##GVCFBlock")).size(), 65u);
  EXPECT_NE(headerLines(out, "##ALT=<ID=NON_REF"), "");
  EXPECT_NE(headerLines(out, "##INFO=<ID=END"), "");
  EXPECT_NE(headerLines(out, "##FORMAT=<ID=PGT"), "");
  EXPECT_NE(headerLines(out, "##FORMAT=<ID=PID"), "");
  const std::set<std::string> got = checkCoverage(out, "one run", genome().contigs);
  for (const vztest::Planted& v : genome().planted)
    EXPECT_TRUE(got.count(v.contig + ":" + std::to_string(v.pos))) << v.contig << ":" << v.pos;
}

// 3 kb cut from a 12x simulation: the 30-base deletion of the record at
// 1264 holds the seam at 1282 of 61-base shards; the next shard's second
// block line reaches past the deletion and is cut to begin after it, so
// every base stays covered once.
TEST(VorodazivuRun, GvcfBlockLineReachingPastAShardsDeletionIsCut) {
  TempDir dir;
  const std::string ref = dir.path("ref.fa"), bam = dir.path("reads.bam");
  shell("cp '" + std::string(KORV_TEST_DATA) + "/deletion_seam.fa' '" + ref + "' && samtools faidx '" + ref +
        "' && samtools sort -o '" + bam + "' '" + KORV_TEST_DATA + "/deletion_seam.sam' 2>/dev/null" +
        " && samtools index '" + bam + "'");
  const std::string out = dir.path("seam.g.vcf.gz");
  ProgramResult r = runProgram(callertest::kTestDriver,
                               {"-t", "4", "-r", ref, "-i", bam, "--traverse_param", "61/1", "--algo",
                                "Vorodazivu", "--emit_mode", "gvcf", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::set<std::string> got = checkCoverage(out, "61/1", {{"s1", 3000}});
  EXPECT_TRUE(got.count("s1:1264")) << records(out);
  EXPECT_NE(records(out).find("s1\t1295\t.\t"), std::string::npos) << records(out);
}

// The lines of each text that the other lacks ("- " for a, "+ " for b),
// so that a failure shows what differs, not two whole files.
std::string lineDiff(const std::string& a, const std::string& b) {
  const std::vector<std::string> la = lines(a), lb = lines(b);
  std::string diff;
  for (const std::string& l : la)
    if (std::find(lb.begin(), lb.end(), l) == lb.end()) diff += "- " + l + "\n";
  for (const std::string& l : lb)
    if (std::find(la.begin(), la.end(), l) == la.end()) diff += "+ " + l + "\n";
  return diff;
}

// GVCF records of `name`.fa/.sam from the test data at each shard setting
// ("" for the default), each compared with the first's.
std::string gvcfAtShardSizes(const std::string& name, const std::vector<std::string>& params) {
  TempDir dir;
  const std::string ref = dir.path("ref.fa"), bam = dir.path("reads.bam");
  shell("cp '" + std::string(KORV_TEST_DATA) + "/" + name + ".fa' '" + ref + "' && samtools faidx '" + ref +
        "' && samtools sort -o '" + bam + "' '" + KORV_TEST_DATA + "/" + name + ".sam' 2>/dev/null" +
        " && samtools index '" + bam + "'");
  std::string want;
  int n = 0;
  for (const std::string& param : params) {
    std::vector<std::string> args = {"-t", "2", "-r", ref, "-i", bam};
    if (!param.empty()) args.insert(args.end(), {"--traverse_param", param});
    const std::string out = dir.path("g" + std::to_string(n++) + ".g.vcf.gz");
    args.insert(args.end(), {"--algo", "Vorodazivu", "--emit_mode", "gvcf", out});
    ProgramResult r = runProgram(callertest::kTestDriver, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (want.empty())
      want = records(out);
    else
      EXPECT_EQ(lineDiff(want, records(out)), "") << name << " " << param;
  }
  return want;
}

// 1 kb cut from a 30x simulation, next to an insertion in a homopolymer
// run. The reference confidence of an inactive stretch depends on the
// window its reads are clipped to; that window used to follow where the
// gap was split, so shards of 500 bases gave other GQ bands at 495-501 than
// one shard did.
TEST(VorodazivuRun, GvcfSameForEveryShardSizeNearAnInactiveSeam) {
  const std::string want = gvcfAtShardSizes("inactive_seam", {"", "500/100", "400/100", "250/50"});
  EXPECT_NE(want.find("s1\t556\t.\tC\tCACAA,"), std::string::npos) << want;
}

// 1 kb cut from a 30x simulation: a 36-base deletion at 600 whose deleted
// bases begin exactly at the seam of 600-base shards. The next shard called
// a site inside it and the first one phased its call with that site; a
// call of another shard now covers its REF in this one as it does without
// the seam.
TEST(VorodazivuRun, GvcfSameWhenACallOfThePreviousShardReachesIn) {
  const std::string want = gvcfAtShardSizes("deletion_call_seam", {"", "600/100", "300/50"});
  EXPECT_NE(want.find("s1\t600\t.\tGGCGTCCAGG"), std::string::npos) << want;
}

// 60-base fragments read with 100-base reads: each read runs 40 bases past
// the fragment's other end into the same adapter, aligned without clips.
// Those bases are no evidence, so no region turns active; counted in full
// they made a region of nearly every fragment.
TEST(VorodazivuRun, AdapterReadThroughOfShortFragmentsMakesNoRegion) {
  TempDir dir;
  std::mt19937 rng(41);
  const char* acgt = "ACGT";
  std::string seq(3000, 'A'), adapter(40, 'A');
  for (char& c : seq) c = acgt[rng() % 4];
  for (char& c : adapter) c = acgt[rng() % 4];
  std::string fasta = ">a\n";
  for (size_t i = 0; i < seq.size(); i += 60) fasta += seq.substr(i, 60) + "\n";
  const std::string ref = dir.write("ref.fa", fasta);
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:a\tLN:3000\n@RG\tID:g\tSM:S\n";
  const std::string quals(100, 'I');
  for (int k = 0; k < 300; ++k) {
    const int p = 500 + k * 6;  // 0-based fragment start
    const std::string name = "f" + std::to_string(k);
    sam += name + "\t99\ta\t" + std::to_string(p + 1) + "\t60\t100M\t=\t" + std::to_string(p - 39) +
           "\t60\t" + seq.substr(size_t(p), 60) + adapter + "\t" + quals + "\tRG:Z:g\n";
    sam += name + "\t147\ta\t" + std::to_string(p - 39) + "\t60\t100M\t=\t" + std::to_string(p + 1) +
           "\t-60\t" + adapter + seq.substr(size_t(p), 60) + "\t" + quals + "\tRG:Z:g\n";
  }
  const std::string bam = dir.path("reads.bam");
  shell("samtools faidx '" + ref + "' && samtools sort -o '" + bam + "' '" + dir.write("reads.sam", sam) +
        "' 2>&1 && samtools index '" + bam + "'");
  const std::string out = dir.path("short.vcf.gz");
  ProgramResult r = runProgram(callertest::kTestDriver, {"-r", ref, "-i", bam, "--algo", "Vorodazivu", out},
                               {{"dbgloc", "a:1-3000#1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int regions = 0;
  for (const std::string& l : lines(r.err)) regions += l[0] == '@';
  EXPECT_EQ(regions, 0) << r.err;
  EXPECT_EQ(records(out), "");
}

// 30 pairs whose forward read is 20S80M with clipped bases that match the
// reference, beside 10 pairs aligned in full over the clipped stretch: the
// clipped bases are read bases too, so the block there has depth 40.
TEST(VorodazivuRun, GvcfDepthCountsSoftClippedBases) {
  TempDir dir;
  std::mt19937 rng(43);
  const char* acgt = "ACGT";
  std::string seq(2000, 'A');
  for (char& c : seq) c = acgt[rng() % 4];
  std::string fasta = ">a\n";
  for (size_t i = 0; i < seq.size(); i += 60) fasta += seq.substr(i, 60) + "\n";
  const std::string ref = dir.write("ref.fa", fasta);
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:a\tLN:2000\n@RG\tID:g\tSM:S\n";
  const std::string quals(100, 'I');
  // A pair: forward read at 0-based `at` with `cigar` over `bases`, its
  // reverse mate aligned in full 300 bases on.
  auto pair = [&](const std::string& name, int at, const std::string& cigar, const std::string& bases) {
    const int mate = at + 300;
    sam += name + "\t99\ta\t" + std::to_string(at + 1) + "\t60\t" + cigar + "\t=\t" + std::to_string(mate + 1) +
           "\t400\t" + bases + "\t" + quals + "\tRG:Z:g\n";
    sam += name + "\t147\ta\t" + std::to_string(mate + 1) + "\t60\t100M\t=\t" + std::to_string(at + 1) +
           "\t-400\t" + seq.substr(size_t(mate), 100) + "\t" + quals + "\tRG:Z:g\n";
  };
  for (int k = 0; k < 30; ++k) pair("c" + std::to_string(k), 1000, "20S80M", seq.substr(980, 100));
  for (int k = 0; k < 10; ++k) pair("m" + std::to_string(k), 950, "100M", seq.substr(950, 100));
  const std::string bam = dir.path("reads.bam");
  shell("samtools faidx '" + ref + "' && samtools sort -o '" + bam + "' '" + dir.write("reads.sam", sam) +
        "' 2>&1 && samtools index '" + bam + "'");
  const std::string out = dir.path("clip.g.vcf.gz");
  ProgramResult r = runProgram(callertest::kTestDriver,
                               {"-r", ref, "-i", bam, "--algo", "Vorodazivu", "--emit_mode", "gvcf", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // MIN_DP of the blocks over the clipped stretch 981-1000 and over the
  // aligned-only stretch before it.
  auto minDepth = [&](int from, int to) {
    int lowest = -1;
    for (const std::string& l : lines(records(out))) {
      auto f = fields(l);
      const size_t e = f[7].find("END=");
      if (e == std::string::npos) continue;
      if (std::stoi(f[1]) > to || std::stoi(f[7].substr(e + 4)) < from) continue;
      std::stringstream vs(f[9]);
      std::vector<std::string> parts;
      for (std::string x; std::getline(vs, x, ':');) parts.push_back(x);
      const int minDp = std::stoi(parts.at(3));  // GT:DP:GQ:MIN_DP:PL
      lowest = lowest < 0 ? minDp : std::min(lowest, minDp);
    }
    return lowest;
  };
  EXPECT_EQ(minDepth(981, 1000), 40) << records(out);
  EXPECT_EQ(minDepth(951, 980), 10) << records(out);
}

TEST(VorodazivuRun, PhasesHetsOnOneReadPair) {
  const std::string out = genome().dir.path("phase.g.vcf.gz");
  ASSERT_EQ(runVz({"-t", "2"}, {"--emit_mode", "gvcf", out}).exit_code, 0);
  std::map<int, std::pair<std::string, std::string>> phase;  // pos -> PGT, PID
  for (const std::string& l : lines(records(out))) {
    auto f = fields(l);
    if (f[0] != "c1") continue;
    const int pos = std::stoi(f[1]);
    if (pos < 3990 || pos > 4070) continue;
    auto keys = fields(f[8]);
    std::stringstream ks(f[8]), vs(f[9]);
    std::map<std::string, std::string> kv;
    for (std::string k, v; std::getline(ks, k, ':') && std::getline(vs, v, ':');) kv[k] = v;
    phase[pos] = {kv["PGT"], kv["PID"]};
  }
  ASSERT_TRUE(phase.count(4000) && phase.count(4030) && phase.count(4060));
  EXPECT_FALSE(phase[4000].second.empty());
  EXPECT_EQ(phase[4030].second, phase[4000].second);
  EXPECT_EQ(phase[4060].second, phase[4000].second);
  EXPECT_EQ(phase[4030].first, phase[4000].first);
  EXPECT_NE(phase[4060].first, phase[4000].first);
  EXPECT_TRUE(phase[4000].first == "0|1" || phase[4000].first == "1|0");
}

TEST(VorodazivuRun, GivenAllelesOnly) {
  // Two planted sites and one site where nothing is planted.
  const vztest::Planted& a = genome().planted[0];
  std::string vcf = "##fileformat=VCFv4.2\n";
  for (auto& [name, len] : genome().contigs)
    vcf += "##contig=<ID=" + name + ",length=" + std::to_string(len) + ">\n";
  vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  vcf += a.contig + "\t" + std::to_string(a.pos) + "\t.\t" + a.ref + "\t" + a.alt + "\t.\t.\t.\n";
  const std::string empty = genome().seq["c1"].substr(2999, 1);
  const char other = empty == "A" ? 'C' : 'A';
  vcf += "c1\t3000\t.\t" + empty + "\t" + std::string(1, other) + "\t.\tPASS\t.\n";
  const std::string givenPath = genome().dir.write("given.vcf", vcf);
  shell("bgzip -f '" + givenPath + "' && tabix -p vcf '" + givenPath + ".gz'");
  const std::string out = genome().dir.path("given_out.vcf.gz");
  ProgramResult r = runVz({"-t", "2"}, {"--given", givenPath + ".gz", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::set<std::string> got = calls(records(out));
  EXPECT_EQ(got, (std::set<std::string>{a.contig + ":" + std::to_string(a.pos) + ":" + a.ref + ":" + a.alt,
                                        "c1:3000:" + empty + ":" + std::string(1, other)}));
}

}  // namespace

namespace {

TEST(VorodazivuFaults, UnreadableReferenceFailsNamingTheFile) {
  // The index still promises the whole contig; the file ends early: the
  // open refuses the index, naming both files and the fix.
  const std::string dir = genome().dir.path("");
  const std::string cut = genome().dir.path("cut.fa");
  shell("head -c 3000 '" + genome().ref + "' > '" + cut + "' && cp '" + genome().ref + ".fai' '" + cut + ".fai'");
  const std::string out = genome().dir.path("cut.vcf.gz");
  ProgramResult r = runProgram(callertest::kTestDriver,
                               {"-r", cut, "-i", genome().bam, "--algo", "Vorodazivu", out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Stale index for FASTA file " + cut + ": " + cut + ".fai does not fit the file (its last "
                       "contig ends at byte "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("remake it with: samtools faidx " + cut), std::string::npos) << r.err;
}

TEST(VorodazivuFaults, GvcfRefusesTwoSamples) {
  const std::string other = genome().dir.path("s2.bam");
  shell("samtools view -h '" + genome().bam + "' | sed 's/SM:S1/SM:S2/; s/ID:g1/ID:g2/; s/RG:Z:g1/RG:Z:g2/' | "
        "samtools view -b -o '" + other + "' - && samtools index '" + other + "'");
  const std::string out = genome().dir.path("two.g.vcf.gz");
  ProgramResult r = runVz({"-i", other}, {"--emit_mode", "gvcf", out});
  EXPECT_NE(r.exit_code, 0);  // refused when the header is completed, before any shard
  EXPECT_NE(r.err.find("Vorodazivu: Only a single sample is allowed in GVCF emit mode"), std::string::npos)
      << r.err;
  // Both samples are called in VCF mode.
  const std::string vcf = genome().dir.path("two.vcf.gz");
  ASSERT_EQ(runVz({"-i", other}, {vcf}).exit_code, 0);
  EXPECT_NE(callertest::vcfText(vcf).find("\tS1\tS2"), std::string::npos);
}

}  // namespace
