// TNsnv end to end: option faults and the usage text; read-level goldens
// on a hand-made pileup genome (coverage thresholds, overlapping mates,
// the read test, read-position clustering, triallelic sites, the panel of
// normals count, contamination); the formats of the call-stats table, the
// VCF and the wiggle tracks against their oracles; the same outputs for
// every thread count, shard size and sharded run with --merge and
// --merge_txt; failed writes.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

using callertest::fields;
using callertest::lines;

const std::string kChecker = std::string(KORV_SOURCE_DIR) + "/bench/check_call_stats.py";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProgramResult run(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  return runProgram(callertest::kTestDriver, args, env);
}

std::string recordsOf(const std::string& vcf) { return shell("bcftools view -H '" + vcf + "'"); }

// Call-stats rows keyed by "<contig>:<position><alt>".
std::map<std::string, std::map<std::string, std::string>> callStats(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> rows;
  const std::vector<std::string> all = lines(readFile(path));
  if (all.size() < 2) return rows;
  const std::vector<std::string> names = fields(all[1]);
  for (size_t i = 2; i < all.size(); ++i) {
    const std::vector<std::string> f = fields(all[i]);
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < names.size() && c < f.size(); ++c) row[names[c]] = f[c];
    rows[row["contig"] + ":" + row["position"] + row["alt_allele"]] = row;
  }
  return rows;
}

// A wiggle file as 1-based position to value, checking that every value
// follows a fixedStep line of its run.
std::map<std::string, std::map<int, std::string>> wiggle(const std::string& path) {
  std::map<std::string, std::map<int, std::string>> values;
  std::string contig;
  int next = -1;
  for (const std::string& l : lines(readFile(path))) {
    if (l.rfind("track ", 0) == 0) continue;
    std::smatch m;
    if (std::regex_match(l, m, std::regex("fixedStep chrom=(\\S+) start=(\\d+) step=1"))) {
      contig = m[1];
      next = std::stoi(m[2]);
      continue;
    }
    EXPECT_GE(next, 1) << "value before any fixedStep line in " << path;
    values[contig][next++] = l;
  }
  return values;
}

// ---- options

TEST(TNsnvOptions, FaultsExitOneWithTheirText) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string out = g.dir.path("opt.vcf.gz");
  const std::string third = g.dir.path("third.bam");
  shell("samtools view -h '" + g.normalBam + "' | sed 's/NORMAL/THIRD/g' | samtools view -b -o '" + third +
        "' - && samtools index '" + third + "'");
  const std::vector<std::string> base = {"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--algo", "TNsnv"};
  auto with = [&](std::vector<std::string> words) {
    std::vector<std::string> args = base;
    args.insert(args.end(), words.begin(), words.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string text;  // after "TNsnv"
  };
  const Case cases[] = {
      {with({"--no_such_option", out}), ": unknown option \n"},
      {with({}), ": missing output file\n"},
      {with({"a.vcf.gz", "b.vcf.gz"}), ": extra argument after output\n"},
      {{"-r", g.ref, "--algo", "TNsnv", "--merge", out, out + ".part"},
       ": --merge must not have input reference or bam files\n"},
      {{"--algo", "TNsnv", "--merge", out}, ": no partial files for merge\n"},
      {{"--algo", "TNsnv", "--merge", "--merge_txt", out}, ": no partial files for merge\n"},
      {{"-i", g.tumorBam, "--algo", "TNsnv", out}, ": missing reference\n"},
      {{"--algo", "TNsnv", out}, ": missing reference and bam input\n"},
      {{"-r", g.ref, "--algo", "TNsnv", out}, ": missing bam input\n"},
      {with({"--detect_pon", out}), ": multiple tumor sample id\n"},
      {with({"--normal_sample", "NORMAL", out}), ": tumor sample SM tag is not present in the bam file\n"},
      {with({"--tumor_sample", "TUMOR", "--normal_sample", "NONE", out}),
       ": normal sample SM tag is not present in the bam file\n"},
      {{"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "-i", third, "--algo", "TNsnv", "--tumor_sample", "TUMOR",
        "--normal_sample", "NORMAL", out},
       ": the input bam file has SM tags that are not being used\n"},
      // Numbers are read strictly and within their ranges.
      {with({"--tumor_sample", "TUMOR", "--min_tumor_lod", "abc", out}), ": Invalid min_tumor_lod value abc\n"},
      {with({"--tumor_sample", "TUMOR", "--max_indel", "3x", out}), ": Invalid max_indel value 3x\n"},
      {with({"--tumor_sample", "TUMOR", "--max_alt_mapq", "300", out}),
       ": max_alt_mapq val 300 is out of range [0, 255]\n"},
      {with({"--tumor_sample", "TUMOR", "--min_base_qual", "-1", out}),
       ": min_base_qual val -1 is out of range [0, 255]\n"},
      {with({"--tumor_sample", "TUMOR", "--contamination_frac", "1.5", out}),
       ": contamination_frac val 1.5 is out of range [0.000000, 1.000000]\n"},
      {with({"--tumor_sample", "TUMOR", "--max_normal_alt_frac", "-0.1", out}),
       ": max_normal_alt_frac val -0.1 is out of range [0.000000, 1.000000]\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.text << r.err;
    const std::string want = "TNsnv" + c.text;
    EXPECT_NE(r.err.find(want), std::string::npos) << "want " << want << " in: " << r.err;
  }
}

TEST(TNsnvOptions, UsageText) {
  ProgramResult r = run({"--help", "--algo", "TNsnv"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "Usage for TNsnv:\n"
            "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo TNsnv [algo_options] output.vcf[.gz]\n"
            "\n"
            "Options for TNsnv:\n"
            "  -d, --dbsnp           dbSNP file\n"
            "      --normal_sample   Normal sample name\n"
            "      --tumor_sample    Tumor sample name\n"
            "      --cosmic          Cosmic file\n"
            "      --pon             Panel-of-normal file\n"
            "      --call_stats_out  Call stats output file\n"
            "      --stdcov_out      Standard coverage output file\n"
            "      --q20cov_out      Q20 coverage output file\n"
            "      --power_out       Power output file\n"
            "      --tumor_depth_out Tumor read depth output file\n"
            "      --normal_depth_out\n"
            "                        Normal read depth output file\n"
            "      --detect_pon      Turn on PON VCF generation mode\n"
            "      --pon_sample      Sample name used in PON mode\n"
            "      --min_init_tumor_lod\n"
            "                        Minimum tumor LOD for candidate selection (default: 4.0)\n"
            "      --min_tumor_lod   Minimum tumor LOD (default: 6.3)\n"
            "      --contamination_frac\n"
            "                        Estimated contamination fraction (default: 0.02)\n"
            "      --min_cell_mutation_frac\n"
            "                        Minimum fraction of mutated cells (default: 0)\n"
            "      --min_normal_lod  Minimum normal LOD (default: 2.2)\n"
            "      --min_strand_bias_lod\n"
            "                        Minimum strand bias LOD (default: 2.0)\n"
            "      --min_strand_bias_power\n"
            "                        Minimum strand bias power (default: 0.9)\n"
            "      --min_dbsnp_normal_lod\n"
            "                        Minimum normal LOD at dbSNP locus (default: 5.5)\n"
            "      --min_normal_allele_frac\n"
            "                        Minimum normal allele fraction (default: 0)\n"
            "      --min_tumor_allele_frac\n"
            "                        Minimum tumor allele frac (default: 0.005)\n"
            "      --min_base_qual   Minimum base quality to consider (default: 5)\n"
            "      --max_indel       Maximum number of reads with nearby indel (default: 3)\n"
            "      --max_read_clip_frac\n"
            "                        Maximum ratio of softclip reads (default: 0.3)\n"
            "      --max_mapq0_frac  Maximum ratio of mapqual 0 reads (default: 0.5)\n"
            "      --min_pir_median  Minimum median of in-read-offset (default: 10.)\n"
            "      --min_pir_mad     Minimum MAD of in-read-offset (default: 3.)\n"
            "      --max_alt_mapq    Minimum tumor max mapqual of alt allele reads\n"
            "                        (default: 20)\n"
            "      --max_normal_alt_cnt\n"
            "                        Maximum number of normal alt allele reads (default: 2)\n"
            "      --max_normal_alt_qsum\n"
            "                        Maximum normal alt allele qual score sum (default: 20)\n"
            "      --max_normal_alt_frac\n"
            "                        Maximum normal alt allele fraction (default: 0.03)\n"
            "      --power_allele_frac\n"
            "                        Allele frac used in power calc (default: 0.3)\n");
}

// The sample columns of the VCF: pon_sample after tumor_sample names the
// tumour; detect_pon on a one-sample input takes its SM.
TEST(TNsnvOptions, SampleNames) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  struct Case {
    std::vector<std::string> args;
    std::string samples;
  };
  const std::string out = g.dir.path("names.vcf.gz");
  const Case cases[] = {
      {{"-i", g.tumorBam, "--algo", "TNsnv", "--tumor_sample", "X", "--pon_sample", "TUMOR", out}, "TUMOR\n"},
      {{"-i", g.tumorBam, "--algo", "TNsnv", "--detect_pon", out}, "TUMOR\n"},
      {{"-i", g.tumorBam, "-i", g.normalBam, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample",
        "NORMAL", out},
       "TUMOR\nNORMAL\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-r", g.ref, "--interval", "c2:1-500"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(shell("bcftools query -l '" + out + "'"), c.samples);
  }
}

// ---- a hand-made pileup genome

// One contig of random bases; reads placed by hand, each matching the
// reference except where a case says otherwise.
struct Pileups {
  TempDir dir;
  std::string ref;
  std::string contig = "m1";
  std::string seq;
  std::string sam[2];  // tumour, normal
  int serial = 0;

  explicit Pileups(int length = 6000) {
    std::mt19937 rng(7);
    seq.assign(size_t(length), 'A');
    for (char& c : seq) c = "ACGT"[rng() % 4];
    std::string fasta = ">" + contig + "\n";
    for (int i = 0; i < length; i += 60) fasta += seq.substr(size_t(i), 60) + "\n";
    ref = dir.write("ref.fa", fasta);
    shell("samtools faidx '" + ref + "'");
  }
  // A base other than the reference's at 1-based position `pos`; `which`
  // picks among the three.
  char alt(int pos, int which = 0) const {
    const char r = seq[size_t(pos - 1)];
    const std::string others = std::string("ACGT").erase(std::string("ACGT").find(r), 1);
    return others[size_t(which)];
  }
  struct Read {
    int sample = 0;  // 0 tumour, 1 normal
    int pos = 1;     // 1-based
    int length = 100;
    int flag = 0;
    int mapq = 60;
    int qual = 30;
    std::string name;
    std::map<int, std::pair<char, int>> bases;  // 1-based position -> base, quality
    std::string cigar;                          // default "<length>M"
    int softClip = 0;                           // leading soft-clipped bases
    int matePos = 0, tlen = 0;
    std::string tags;
  };
  void add(const Read& r) {
    std::string bases, quals;
    for (int i = 0; i < r.softClip; ++i) {
      bases += 'A';
      quals += char(33 + r.qual);
    }
    for (int i = 0; i < r.length; ++i) {
      const int p = r.pos + i;
      auto it = r.bases.find(p);
      bases += it != r.bases.end() ? it->second.first : seq[size_t(p - 1)];
      quals += char(33 + (it != r.bases.end() ? it->second.second : r.qual));
    }
    const std::string cigar =
        !r.cigar.empty() ? r.cigar
                         : (r.softClip ? std::to_string(r.softClip) + "S" : "") + std::to_string(r.length) + "M";
    const std::string name = r.name.empty() ? "r" + std::to_string(serial++) : r.name;
    const std::string sm = r.sample ? "NORMAL" : "TUMOR";
    sam[r.sample] += name + "\t" + std::to_string(r.flag) + "\t" + contig + "\t" + std::to_string(r.pos) + "\t" +
                     std::to_string(r.mapq) + "\t" + cigar + "\t" + (r.matePos ? "=" : "*") + "\t" +
                     std::to_string(r.matePos) + "\t" + std::to_string(r.tlen) + "\t" + bases + "\t" + quals +
                     "\tRG:Z:" + sm + (r.tags.empty() ? "" : "\t" + r.tags) + "\n";
  }
  // `n` reads of the sample covering [pos, pos + 100), `alts` of them with
  // the alternate `base` at `site`.
  void stack(int sample, int pos, int n, int site = 0, int alts = 0, char base = 0, int qual = 30) {
    for (int i = 0; i < n; ++i) {
      Read r;
      r.sample = sample;
      r.pos = pos;
      r.flag = i % 2 ? 16 : 0;
      if (i < alts) r.bases[site] = {base, qual};
      add(r);
    }
  }
  std::string bam(int sample) {
    const std::string sm = sample ? "NORMAL" : "TUMOR";
    const std::string header = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:" + contig + "\tLN:" + std::to_string(seq.size()) +
                               "\n@RG\tID:" + sm + "\tSM:" + sm + "\n";
    const std::string samPath = dir.write(sm + ".sam", header + sam[sample]);
    const std::string bamPath = dir.path(sm + ".bam");
    shell("samtools sort -o '" + bamPath + "' '" + samPath + "' 2>&1 && samtools index '" + bamPath + "'");
    return bamPath;
  }
  // A VCF of single-base records at 1-based positions, with INFO texts.
  std::string vcf(const std::string& name, const std::vector<std::pair<int, std::string>>& records) {
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=" + contig + ",length=" + std::to_string(seq.size()) +
                       ">\n##INFO=<ID=AC,Number=A,Type=Integer,Description=\"c\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const auto& [pos, info] : records)
      text += contig + "\t" + std::to_string(pos) + "\trs" + std::to_string(pos) + "\t" + seq[size_t(pos - 1)] +
              "\t" + alt(pos) + "\t.\t.\t" + info + "\n";
    const std::string path = dir.write(name, text);
    shell("bgzip -f '" + path + "' && tabix -f -p vcf '" + path + ".gz'");
    return path + ".gz";
  }
  // Runs TNsnv on the tumour (and the normal when it has reads) with every
  // output; the words go after the sample options.
  ProgramResult call(const std::vector<std::string>& words, const std::string& tag, bool normal = true) {
    std::vector<std::string> args = {"-r", ref, "-i", bam(0)};
    if (normal) args.insert(args.end(), {"-i", bam(1)});
    args.insert(args.end(), {"--algo", "TNsnv", "--tumor_sample", "TUMOR"});
    if (normal) args.insert(args.end(), {"--normal_sample", "NORMAL"});
    for (const char* kind : {"call_stats", "stdcov", "tumor_depth", "normal_depth"})
      args.insert(args.end(), {std::string("--") + kind + "_out", dir.path(tag + "." + kind)});
    args.insert(args.end(), words.begin(), words.end());
    args.push_back(dir.path(tag + ".vcf.gz"));
    return run(args);
  }
};

std::string site(const Pileups& p, int pos, char alt) { return p.contig + ":" + std::to_string(pos) + alt; }

// Coverage: the tumour needs a depth above 13; the normal 8, or 19 at a
// site in dbSNP but not in COSMIC.
TEST(TNsnvPileups, CoverageThresholds) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  Pileups p;
  p.stack(0, 481, 13);
  Pileups::Read shorter;
  shorter.pos = 481;
  shorter.length = 80;  // covers 481..560
  p.add(shorter);
  p.stack(1, 481, 8);
  const std::string dbsnp = p.vcf("dbsnp.vcf", {{520, "."}, {540, "."}});
  const std::string cosmic = p.vcf("cosmic.vcf", {{540, "."}});
  ProgramResult r = p.call({"--dbsnp", dbsnp, "--cosmic", cosmic}, "cov");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto cov = wiggle(p.dir.path("cov.stdcov"))[p.contig];
  auto tumor = wiggle(p.dir.path("cov.tumor_depth"))[p.contig];
  auto normal = wiggle(p.dir.path("cov.normal_depth"))[p.contig];
  EXPECT_EQ(tumor[500], "14");
  EXPECT_EQ(tumor[570], "13");
  EXPECT_EQ(normal[520], "8");
  EXPECT_EQ(cov[500], "1");  // 14 and 8 at a novel site
  EXPECT_EQ(cov[520], "0");  // dbSNP only: the normal needs 19
  EXPECT_EQ(cov[540], "1");  // dbSNP and COSMIC: 8 suffices
  EXPECT_EQ(cov[570], "0");  // tumour 13
  EXPECT_EQ(cov.begin()->first, 481);
  EXPECT_EQ(cov.rbegin()->first, 580);
}

// Overlapping mates count once per position: equal bases by the higher
// quality (the first mate on a tie), a disagreeing tumour pair not at all
// unless detect_pon, a normal pair by its non-reference base.
TEST(TNsnvPileups, OverlappingMates) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  for (int detectPon = 0; detectPon < 2; ++detectPon) {
    Pileups p;
    for (int sample = 0; sample < (detectPon ? 1 : 2); ++sample) {
      Pileups::Read r1, r2;
      r1.sample = r2.sample = sample;
      r1.name = r2.name = sample ? "pairN" : "pairT";
      r1.pos = 1001;
      r2.pos = 1051;
      r1.flag = 99;
      r2.flag = 147;
      r1.matePos = 1051;
      r2.matePos = 1001;
      r1.tlen = 150;
      r2.tlen = -150;
      r2.bases[1061] = {p.alt(1061), 30};  // the mates disagree at 1061
      r1.bases[1071] = {p.seq[1070], 4};   // below min_base_qual in the first mate
      p.add(r1);
      p.add(r2);
    }
    ProgramResult r = p.call(detectPon ? std::vector<std::string>{"--detect_pon"} : std::vector<std::string>{},
                             "pair" + std::to_string(detectPon), !detectPon);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto tumor = wiggle(p.dir.path("pair" + std::to_string(detectPon) + ".tumor_depth"))[p.contig];
    EXPECT_EQ(tumor[1020], "1");
    EXPECT_EQ(tumor[1055], "1");  // both mates, counted once
    EXPECT_EQ(tumor[1061], detectPon ? "1" : "0");
    EXPECT_EQ(tumor[1071], "1");  // the second mate's quality 30 wins
    EXPECT_EQ(tumor[1120], "1");
    if (!detectPon) {
      auto normal = wiggle(p.dir.path("pair0.normal_depth"))[p.contig];
      EXPECT_EQ(normal[1055], "1");
      EXPECT_EQ(normal[1061], "1");  // the normal keeps the non-reference base
    }
  }
}

// The scoring on hand-made sites, one per 400 bases.
TEST(TNsnvPileups, ScoringGoldens) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  Pileups p;
  // 2: the context at a contig start.
  p.stack(0, 1, 30, 2, 12, p.alt(2));
  // 500: the read test. 20 reference reads, 10 plain alternate reads, and
  // alternate reads with XT:A:M, with 30 and 29 soft-clipped of 100 CIGAR
  // bases, and with mismatch quality sums of 100 and 101.
  const int s = 500;
  p.stack(0, 451, 30, s, 10, p.alt(s));
  {
    Pileups::Read xt;
    xt.pos = 451;
    xt.bases[s] = {p.alt(s), 30};
    xt.tags = "XT:A:M";
    p.add(xt);
    for (int clip : {30, 29}) {
      Pileups::Read c;
      c.pos = 451;
      c.softClip = clip;
      c.length = 100 - clip;
      c.bases[s] = {p.alt(s), 30};
      p.add(c);
    }
    for (int last : {0, 1}) {
      Pileups::Read m;
      m.pos = 451;
      m.bases[s] = {p.alt(s), 30};
      m.bases[470] = {p.alt(470), 35};
      m.bases[480] = {p.alt(480), 35};
      if (last) m.bases[490] = {p.alt(490), 1};
      p.add(m);
    }
  }
  p.stack(1, 451, 20);
  // 900: forward read offsets 5, 6, 7 of the alternate reads (median 6,
  // MAD 1): clustered.
  p.stack(0, 851, 20);
  for (int off : {5, 6, 7}) {
    Pileups::Read r;
    r.pos = 900 - off;
    r.bases[900] = {p.alt(900), 30};
    p.add(r);
  }
  p.stack(1, 851, 20);
  // 1300: two alternate bases both well supported: triallelic.
  p.stack(0, 1251, 14, 1300, 7, p.alt(1300, 0));
  p.stack(0, 1251, 7, 1300, 7, p.alt(1300, 1));
  p.stack(1, 1251, 20);
  // 1700: in the panel of normals with AC 2,3; BQ of two alternate reads
  // of qualities 47 and 48 is 47.
  p.stack(0, 1651, 18);
  for (int q : {47, 48}) {
    Pileups::Read r;
    r.pos = 1651 + q - 47;
    r.bases[1700] = {p.alt(1700), q};
    p.add(r);
  }
  p.stack(1, 1651, 20);
  // 2100: a tumour depth of 49 with 10 alternate reads: at a contamination
  // of 0.02 no alternate base is kept (49 x 0.02 truncates to 0).
  p.stack(0, 2051, 49, 2100, 10, p.alt(2100));
  p.stack(1, 2051, 20);
  const std::string pon = p.vcf("pon.vcf", {{1700, "AC=2,3;AN=10"}});
  ProgramResult r = p.call({"--pon", pon}, "score");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto rows = callStats(p.dir.path("score.call_stats"));

  auto& start = rows[site(p, 2, p.alt(2))];
  EXPECT_EQ(start["context"], std::string("--") + p.seq[0] + "x" + p.seq.substr(2, 3));

  auto& readTest = rows[site(p, s, p.alt(s))];
  EXPECT_EQ(readTest["t_alt_count"], "12");  // 10 plain, 29S, mismatch sum 100
  EXPECT_EQ(readTest["t_ref_count"], "20");

  auto& clustered = rows[site(p, 900, p.alt(900))];
  EXPECT_EQ(clustered["tumor_alt_fpir_median"], "6.000000");
  EXPECT_EQ(clustered["tumor_alt_fpir_mad"], "1.000000");
  EXPECT_NE(clustered["failure_reasons"].find("clustered_read_position"), std::string::npos)
      << clustered["failure_reasons"];

  auto& tri = rows.count(site(p, 1300, p.alt(1300, 0))) ? rows[site(p, 1300, p.alt(1300, 0))]
                                                        : rows[site(p, 1300, p.alt(1300, 1))];
  EXPECT_NE(tri["failure_reasons"].find("triallelic_site"), std::string::npos) << tri["failure_reasons"];

  auto& panel = rows[site(p, 1700, p.alt(1700))];
  EXPECT_EQ(panel["observed_in_normals_count"], "5");
  EXPECT_NE(panel["failure_reasons"].find("seen_in_panel_of_normals"), std::string::npos);
  EXPECT_EQ(shell("bcftools query -f '[%BQ ]\\n' -r " + p.contig + ":1700 '" + p.dir.path("score.vcf.gz") + "'"),
            "47 . \n");

  // All 49 final elements weigh as reference bases of quality 30 at the
  // contamination fraction 0.02.
  auto& cont = rows[site(p, 2100, p.alt(2100))];
  const double e = 1e-3, het = std::log10(0.98 * (1 - e) + 0.02 * e / 3), homRef = std::log10(1 - e);
  EXPECT_NEAR(std::stod(cont["contaminant_lod"]), 49 * (het - homRef), 1e-5);
  // The normal's 20 reference reads make the reference homozygote its
  // best genotype.
  const char refBase = p.seq[2099];
  EXPECT_EQ(cont["normal_best_gt"], std::string(2, refBase));

  shell("/usr/bin/python3 '" + kChecker + "' '" + p.dir.path("score.call_stats") + "'");

  // Tumour-only: no normal reads at all, every normal genotype ties and the
  // last one (TT) is the best; the normal name is "none".
  ProgramResult t = p.call({}, "tonly", false);
  ASSERT_EQ(t.exit_code, 0) << t.err;
  auto tonly = callStats(p.dir.path("tonly.call_stats"));
  ASSERT_FALSE(tonly.empty());
  for (const auto& [key, row] : tonly) {
    EXPECT_EQ(row.at("normal_best_gt"), "TT") << key;
    EXPECT_EQ(row.at("normal_name"), "none") << key;
    EXPECT_EQ(row.at("power"), row.at("tumor_power")) << key;
    EXPECT_EQ(row.at("failure_reasons").find("normal_lod"), std::string::npos) << key;
  }

  // out_all_allele: a row per evaluated allele, no record, never triallelic.
  ProgramResult a = p.call({"--pon", pon, "--out_all_allele"}, "all");
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(recordsOf(p.dir.path("all.vcf.gz")), "");
  auto allRows = callStats(p.dir.path("all.call_stats"));
  EXPECT_EQ(allRows.count(site(p, 1300, p.alt(1300, 0))) + allRows.count(site(p, 1300, p.alt(1300, 1))), 2u);
  for (const auto& [key, row] : allRows)
    EXPECT_EQ(row.at("failure_reasons").find("triallelic_site"), std::string::npos) << key;
}

// dbgloc: the debug lines of each level bit come for the loci of the
// listed regions and for no others, and change no output. Two somatic
// sites, A at 1000 and B at 3000, each with a dbSNP record 5 bases before,
// a COSMIC record on it and a PON record 5 bases after, and an
// overlapping tumour pair over A.
TEST(TNsnvDebug, EachBitPrintsItsLinesForTheListedLociOnly) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  Pileups p;
  const int sites[2] = {1000, 3000};
  std::vector<std::pair<int, std::string>> dbsnp, cosmic, pon;
  for (int s : sites) {
    p.stack(0, s - 49, 20, s, 8, p.alt(s));
    p.stack(1, s - 49, 20);
    dbsnp.push_back({s - 5, "."});
    cosmic.push_back({s, "."});
    pon.push_back({s + 5, "AC=1"});
  }
  {
    Pileups::Read r1, r2;
    r1.name = r2.name = "pairT";
    r1.pos = 961;
    r2.pos = 1011;
    r1.flag = 99;
    r2.flag = 147;
    r1.matePos = 1011;
    r2.matePos = 961;
    r1.tlen = 150;
    r2.tlen = -150;
    p.add(r1);
    p.add(r2);
  }
  const std::vector<std::string> annotations = {"--dbsnp", p.vcf("dbsnp.vcf", dbsnp), "--cosmic",
                                                p.vcf("cosmic.vcf", cosmic), "--pon", p.vcf("pon.vcf", pon)};
  ASSERT_EQ(p.call(annotations, "nodebug").exit_code, 0);
  auto outputs = [&](const std::string& tag) {
    std::string all = recordsOf(p.dir.path(tag + ".vcf.gz"));
    for (const char* kind : {"call_stats", "stdcov", "tumor_depth", "normal_depth"})
      all += readFile(p.dir.path(tag + "." + kind));
    return all;
  };
  const std::string plain = outputs("nodebug");

  // The kinds of debug lines on standard error, each named after the site
  // (A or B) whose locus or window it belongs to.
  auto siteOf = [&](int pos1) { return std::abs(pos1 - sites[0]) < 100 ? "A" : "B"; };
  auto kindsOf = [&](const std::string& err) {
    std::set<std::string> kinds;
    for (const std::string& l : lines(err)) {
      int x = 0, y = 0, level = 0;
      char event[16];
      if (std::sscanf(l.c_str(), "debugLevel=%d at m1:%d", &level, &x) == 2)
        kinds.insert("level" + std::to_string(level) + siteOf(x + 1));
      else if (std::sscanf(l.c_str(), "%15s event m1:%d-%d", event, &x, &y) == 3)
        kinds.insert(event + std::string(siteOf(x + 1)));
      else if (std::sscanf(l.c_str(), "c org tumor pileup at %d", &x) == 1)
        kinds.insert(std::string("scoring") + siteOf(x + 1));
      else if (std::sscanf(l.c_str(), "c calc t2 likelihood at locus %d", &x) == 1)
        kinds.insert(std::string("trace") + siteOf(x + 1));
      else if (std::sscanf(l.c_str(), "single reads in m1:%d-%d", &x, &y) == 2)
        for (int s : sites)
          if (x < s && s <= y) kinds.insert(std::string("reads") + siteOf(s));
    }
    return kinds;
  };
  using Kinds = std::set<std::string>;
  const Kinds eventsA = {"dbsnpA", "cosmicA", "ponA"}, eventsB = {"dbsnpB", "cosmicB", "ponB"};
  auto with = [](Kinds a, const Kinds& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* dbgloc;
    Kinds kinds;
  } cases[] = {
      {"m1:990-1010", with(eventsA, {"level1A", "scoringA"})},
      {"m1:990-1010#3", with(eventsA, {"level3A", "scoringA", "traceA"})},
      {"m1:990-1010#7", with(eventsA, {"level7A", "scoringA", "traceA", "readsA"})},
      {"*#4", {"level4A", "level4B", "readsA", "readsB"}},
      {"*#7", with(with(eventsA, eventsB), {"level7A", "level7B", "scoringA", "scoringB", "traceA", "traceB",
                                            "readsA", "readsB"})},
      // A piece that is no region is skipped; the others stay.
      {"m1:abc,m1:2990-3010#2", {"level2B", "traceB"}},
      {"m1:990-1010#0", {}},
  };
  std::string full;  // standard error of the "m1:990-1010#7" run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dbgloc);
    std::vector<std::string> args = {"-r", p.ref, "-i", p.bam(0), "-i", p.bam(1), "--algo", "TNsnv",
                                     "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    args.insert(args.end(), annotations.begin(), annotations.end());
    for (const char* kind : {"call_stats", "stdcov", "tumor_depth", "normal_depth"})
      args.insert(args.end(), {std::string("--") + kind + "_out", p.dir.path(std::string("dbg.") + kind)});
    args.push_back(p.dir.path("dbg.vcf.gz"));
    ProgramResult r = run(args, {{"dbgloc", c.dbgloc}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kindsOf(r.err), c.kinds);
    EXPECT_EQ(outputs("dbg"), plain);
    if (std::string(c.dbgloc) == "m1:990-1010#7") full = r.err;
  }

  // The lines of the full run, in detail.
  const std::vector<std::string> err = lines(full);
  std::set<int> levels;
  int depthLines = 0, candidates = 0, overlapsListed = 0;
  std::set<std::string> events;
  std::vector<std::string> rowsA, written;
  for (const std::string& l : lines(readFile(p.dir.path("nodebug.call_stats"))))
    if (l.rfind("m1\t1000\t", 0) == 0) written.push_back(l);
  ASSERT_EQ(written.size(), 1u);
  for (size_t i = 0; i < err.size(); ++i) {
    const std::string& l = err[i];
    int x = 0, level = 0, count = 0;
    if (std::sscanf(l.c_str(), "debugLevel=%d at m1:%d", &level, &x) == 2) levels.insert(x);
    if (l.rfind("tumor_final_depth=", 0) == 0) {
      EXPECT_TRUE(std::regex_match(l, std::regex("tumor_final_depth=\\d+ normal_final_depth=\\d+ isTumorCovered=[tf] "
                                                 "isNormalCovered=[tf] isGermline=[tf] noNormal=f covered=[tf]")))
          << l;
      ++depthLines;
    }
    if (l.find(" event m1:") != std::string::npos) events.insert(l);
    if (l.rfind("m1\t1000\t", 0) == 0) rowsA.push_back(l);
    if (l.rfind("candidate score = ", 0) == 0) ++candidates;
    if (l.rfind("likelihood after update with base ", 0) == 0) {
      ASSERT_LT(i + 1, err.size());
      EXPECT_TRUE(std::regex_match(err[i + 1], std::regex("(-?\\d+\\.\\d{6} ){10}"))) << err[i + 1];
    }
    char what[16];
    if (std::sscanf(l.c_str(), "%15s reads in m1:%*d-%*d %d", what, &count) == 2) {
      // "<index>\t" and the eleven fields of a read line per read.
      for (int k = 0; k < count; ++k) {
        ASSERT_LT(i + 1 + size_t(k), err.size());
        const std::vector<std::string> f = fields(err[i + 1 + size_t(k)]);
        ASSERT_EQ(f.size(), 12u) << err[i + 1 + size_t(k)];
        EXPECT_EQ(f[0], std::to_string(k));
        EXPECT_EQ(f[3], "m1");
        EXPECT_EQ(f[7], "m1");
        EXPECT_EQ(f[10].size(), f[11].size());
        if (std::string(what) == "overlaps") {
          EXPECT_EQ(f[1], "pairT");
        }
      }
      if (std::string(what) == "overlaps") overlapsListed = std::max(overlapsListed, count);
    }
  }
  std::set<int> region;
  for (int pos = 989; pos < 1010; ++pos) region.insert(pos);
  EXPECT_EQ(levels, region);
  EXPECT_EQ(depthLines, int(region.size()));
  EXPECT_EQ(events, (std::set<std::string>{"dbsnp event m1:994-995", "cosmic event m1:999-1000",
                                           "pon event m1:1004-1005"}));
  // The call-stats rows of the one candidate (before its powers are
  // computed) and of the written call.
  // The window that holds both mates lists them.
  EXPECT_EQ(overlapsListed, 2);
  EXPECT_EQ(candidates, 1);
  ASSERT_EQ(rowsA.size(), 2u);
  EXPECT_EQ(fields(rowsA[0]).size(), 51u);
  EXPECT_EQ(rowsA[1], written[0]);
  EXPECT_NE(full.find("\nc forwardOffset at locus 999 alt " + std::string(1, p.alt(1000)) + " \n"), std::string::npos);
}

}  // namespace
}  // namespace somatictest

namespace somatictest {
namespace {

const char* const kWiggles[] = {"stdcov", "q20cov", "power", "tumor_depth", "normal_depth"};

// Every output of one run on the somatic fixture, named after `tag`.
struct Outputs {
  std::string vcf, callStats;
  std::map<std::string, std::string> wiggles;
};

Outputs outputsOf(const std::string& tag) {
  SomaticGenome& g = genome();
  Outputs o;
  o.vcf = g.dir.path(tag + ".vcf.gz");
  o.callStats = g.dir.path(tag + ".calls.txt");
  for (const char* w : kWiggles) o.wiggles[w] = g.dir.path(tag + "." + w + ".wig");
  return o;
}

ProgramResult runTNsnv(const std::vector<std::string>& driver, const std::vector<std::string>& algo,
                       const std::string& tag) {
  SomaticGenome& g = genome();
  const Outputs o = outputsOf(tag);
  std::vector<std::string> args = {"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam};
  args.insert(args.end(), driver.begin(), driver.end());
  args.insert(args.end(), {"--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                           "--call_stats_out", o.callStats});
  for (const auto& [kind, path] : o.wiggles) args.insert(args.end(), {"--" + kind + "_out", path});
  args.insert(args.end(), algo.begin(), algo.end());
  args.push_back(o.vcf);
  return run(args);
}

// samtools depth of a BAM: contig -> 1-based position -> depth.
std::map<std::string, std::map<int, int>> samtoolsDepth(const std::string& bam, int minBaseQual) {
  std::map<std::string, std::map<int, int>> depth;
  for (const std::string& l :
       lines(shell("samtools depth -a -Q 1 -q " + std::to_string(minBaseQual) + " '" + bam + "'"))) {
    const std::vector<std::string> f = fields(l);
    if (f.size() == 3) depth[f[0]][std::stoi(f[1])] = std::stoi(f[2]);
  }
  return depth;
}

TEST(TNsnvRun, FormatsAgainstTheirOracles) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  ProgramResult r = runTNsnv({"-t", "4"}, {}, "fmt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Outputs o = outputsOf("fmt");
  // The call-stats table reads back row by row.
  const std::string checked = shell("/usr/bin/python3 '" + kChecker + "' '" + o.callStats + "'");
  EXPECT_NE(checked.find(" rows"), std::string::npos) << checked;
  const std::vector<std::string> table = lines(readFile(o.callStats));
  ASSERT_GT(table.size(), 10u);
  EXPECT_EQ(table[0], "##korvnta TNsnv");
  // Every somatic SNP of the fixture is reported, and kept.
  auto rows = callStats(o.callStats);
  int somaticSnps = 0;
  for (const Site& s : g.sites) {
    if (!s.somatic || s.ref.size() != 1 || s.alt.size() != 1) continue;
    ++somaticSnps;
    auto it = rows.find(s.contig + ":" + std::to_string(s.pos) + s.alt);
    ASSERT_NE(it, rows.end()) << s.contig << ":" << s.pos;
    EXPECT_EQ(it->second["judgement"], "KEEP") << s.contig << ":" << s.pos << " " << it->second["failure_reasons"];
  }
  EXPECT_GT(somaticSnps, 3);
  // The VCF reads back without a warning; QUAL is missing without
  // more_info_in_vcf.
  int code = 0;
  const std::string view = test_support::runCommand("bcftools view '" + o.vcf + "' 2>&1 >/dev/null", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(view, "");
  const std::string passQual = shell("bcftools query -i 'FILTER=\"PASS\"' -f '%QUAL %INFO/VT %INFO/SOMATIC [%SS ]\\n' '" +
                                     o.vcf + "'");
  ASSERT_FALSE(passQual.empty());
  for (const std::string& l : lines(passQual)) EXPECT_EQ(l, ". SNP 1 2 0 ");
  ASSERT_EQ(runTNsnv({"-t", "4"}, {"--more_info_in_vcf"}, "fmt_more").exit_code, 0);
  const std::string more = outputsOf("fmt_more").vcf;
  EXPECT_EQ(test_support::runCommand("bcftools view '" + more + "' 2>&1 >/dev/null", &code), "");
  for (const std::string& l : lines(shell("bcftools query -f '%QUAL %INFO/NLOD %INFO/TLOD\\n' '" + more + "'")))
    EXPECT_TRUE(std::regex_match(l, std::regex("[0-9][0-9.]* -?[0-9.]+ -?[0-9.]+"))) << l;

  // The depth tracks equal samtools depth wherever a read covers the
  // position. The fixture's mates never overlap and its fragments are
  // longer than 100 bases, so the designed differences do not arise:
  // overlapping mates counted once, the adapter window of short
  // fragments, and positions no read covers (no value here).
  for (const auto& [kind, bam] : {std::pair<std::string, std::string>{"tumor_depth", g.tumorBam},
                                  {"normal_depth", g.normalBam}}) {
    auto wig = wiggle(o.wiggles.at(kind));
    auto depth = samtoolsDepth(bam, 5);
    int compared = 0;
    for (const auto& [contig, values] : depth)
      for (const auto& [pos, d] : values) {
        auto it = wig[contig].find(pos);
        if (d == 0 && it == wig[contig].end()) continue;
        ASSERT_NE(it, wig[contig].end()) << kind << " " << contig << ":" << pos;
        EXPECT_EQ(it->second, std::to_string(d)) << kind << " " << contig << ":" << pos;
        ++compared;
      }
    EXPECT_GT(compared, 15000) << kind;
  }
}

TEST(TNsnvRun, SameOutputsForEveryThreadCountShardSizeAndShardedRun) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  genome();  // the runs below read its files
  const std::vector<std::vector<std::string>> drivers = {{"-t", "1"},
                                                         {"-t", "8"},
                                                         {"-t", "4", "--traverse_param", "20000/1000"},
                                                         {"-t", "4", "--traverse_param", "1000/100"},
                                                         {"-t", "4", "--traverse_param", "350/50"}};
  for (size_t i = 0; i < drivers.size(); ++i) {
    ProgramResult r = runTNsnv(drivers[i], {}, "det" + std::to_string(i));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const Outputs first = outputsOf("det0");
  const std::string records = recordsOf(first.vcf);
  EXPECT_GT(lines(records).size(), 3u);
  // One run per contig: a shard seam never opens a new fixedStep run.
  EXPECT_EQ(lines(shell("grep -c fixedStep '" + first.wiggles.at("stdcov") + "' || true"))[0], "2");
  for (size_t i = 1; i < drivers.size(); ++i) {
    const Outputs o = outputsOf("det" + std::to_string(i));
    EXPECT_EQ(recordsOf(o.vcf), records) << i;
    EXPECT_EQ(readFile(o.callStats), readFile(first.callStats)) << i;
    for (const char* w : kWiggles) EXPECT_EQ(readFile(o.wiggles.at(w)), readFile(first.wiggles.at(w))) << w << i;
  }
  // Three sharded runs joined by --merge and --merge_txt give the single
  // run's files; the first seam lies inside a fixedStep run.
  const char* shards[] = {"c1:1-8400", "c1:8401-16000", "c2"};
  std::vector<Outputs> parts;
  for (int i = 0; i < 3; ++i) {
    ProgramResult r = runTNsnv({"-t", "4", "--shard", shards[i]}, {}, "part" + std::to_string(i));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    parts.push_back(outputsOf("part" + std::to_string(i)));
  }
  const Outputs merged = outputsOf("merged");
  auto merge = [&](const std::string& out, const std::vector<std::string>& inputs, bool text) {
    std::vector<std::string> args = {"--algo", "TNsnv", "--merge"};
    if (text) args.push_back("--merge_txt");
    args.push_back(out);
    args.insert(args.end(), inputs.begin(), inputs.end());
    ProgramResult m = run(args);
    EXPECT_EQ(m.exit_code, 0) << m.err;
  };
  merge(merged.vcf, {parts[0].vcf, parts[1].vcf, parts[2].vcf}, false);
  EXPECT_EQ(recordsOf(merged.vcf), records);
  merge(merged.callStats, {parts[0].callStats, parts[1].callStats, parts[2].callStats}, true);
  EXPECT_EQ(readFile(merged.callStats), readFile(first.callStats));
  for (const char* w : kWiggles) {
    merge(merged.wiggles.at(w), {parts[0].wiggles.at(w), parts[1].wiggles.at(w), parts[2].wiggles.at(w)}, true);
    EXPECT_EQ(readFile(merged.wiggles.at(w)), readFile(first.wiggles.at(w))) << w;
  }
  // verbose_wiggle_file: a fixedStep line before every value, and the
  // values of the plain run.
  ASSERT_EQ(runTNsnv({"-t", "4", "--interval", "c2"}, {"--verbose_wiggle_file"}, "verbose").exit_code, 0);
  const std::vector<std::string> verbose = lines(readFile(outputsOf("verbose").wiggles.at("tumor_depth")));
  ASSERT_GT(verbose.size(), 100u);
  for (size_t i = 1; i < verbose.size(); i += 2) EXPECT_EQ(verbose[i].rfind("fixedStep chrom=c2 start=", 0), 0u);
  EXPECT_EQ(wiggle(outputsOf("verbose").wiggles.at("tumor_depth"))["c2"],
            wiggle(first.wiggles.at("tumor_depth"))["c2"]);
}

// Two TNsnv groups of one run keep their own base-quality floor and VCF
// extras.
TEST(TNsnvRun, TwoGroupsKeepTheirOwnSettings) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const Outputs plain = outputsOf("grp_plain"), a = outputsOf("grp_a"), b = outputsOf("grp_b");
  ASSERT_EQ(run({"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2", "--algo", "TNsnv",
                 "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--tumor_depth_out",
                 plain.wiggles.at("tumor_depth"), plain.vcf})
                .exit_code,
            0);
  // The fixture's qualities lie in 25..39: a floor of 40 counts nothing.
  ProgramResult r = run({"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2", "--algo", "TNsnv",
                         "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--tumor_depth_out",
                         a.wiggles.at("tumor_depth"), a.vcf, "--algo", "TNsnv", "--tumor_sample", "TUMOR",
                         "--normal_sample", "NORMAL", "--min_base_qual", "40", "--more_info_in_vcf",
                         "--tumor_depth_out", b.wiggles.at("tumor_depth"), b.vcf});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(readFile(a.wiggles.at("tumor_depth")), readFile(plain.wiggles.at("tumor_depth")));
  const auto floored = wiggle(b.wiggles.at("tumor_depth"));
  ASSERT_EQ(floored.size(), 1u);
  for (const auto& [pos, v] : floored.at("c2")) ASSERT_EQ(v, "0") << pos;
  EXPECT_EQ(recordsOf(a.vcf), recordsOf(plain.vcf));
  EXPECT_EQ(shell("bcftools view -h '" + a.vcf + "' | grep -c 'ID=TLOD' || true"), "0\n");
  EXPECT_EQ(shell("bcftools view -h '" + b.vcf + "' | grep -c 'ID=TLOD' || true"), "1\n");
}

// A write that fails (a full device) ends the run with status 255 and the
// file's name, for a traversal's outputs and for --merge_txt.
TEST(TNsnvRun, FailedWritesAreFailures) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  for (const char* option : {"--call_stats_out", "--power_out"}) {
    ProgramResult r = run({"-r", g.ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2", "--algo", "TNsnv",
                           "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", option, "/dev/full",
                           g.dir.path("full.vcf.gz")});
    EXPECT_EQ(r.exit_code, 255) << option << r.err;
    EXPECT_NE(r.err.find("TNsnv: Failed to write to file /dev/full"), std::string::npos) << r.err;
  }
  const std::string part = g.dir.write("part.txt", "##korvnta TNsnv\nheader\nrow\n");
  // Merge mode works in the algo's construction, whose failures end the
  // run with status 1.
  ProgramResult m = run({"--algo", "TNsnv", "--merge", "--merge_txt", "/dev/full", part});
  EXPECT_EQ(m.exit_code, 1) << m.err;
  EXPECT_NE(m.err.find("TNsnv: Failed to write to file /dev/full"), std::string::npos) << m.err;
}

// --merge_txt of wiggle parts keeps each part's fixedStep line unless it
// continues the previous part's run; call-stats parts lose their header.
TEST(TNsnvRun, MergeTextJoinsRunsAndHeaders) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string track = "track type=wiggle_0 name=SomaticCoverage\n";
  const std::string a = g.dir.write("w1.wig", track + "fixedStep chrom=c1 start=5 step=1\n1\n2\n");
  const std::string b = g.dir.write("w2.wig", track + "fixedStep chrom=c1 start=7 step=1\n3\n");
  const std::string c = g.dir.write("w3.wig", track + "fixedStep chrom=c1 start=9 step=1\n4\nfixedStep chrom=c2 start=1 step=1\n5\n");
  const std::string out = g.dir.path("w.wig");
  ProgramResult m = run({"--algo", "TNsnv", "--merge", "--merge_txt", out, a, b, c});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(readFile(out), track +
                               "fixedStep chrom=c1 start=5 step=1\n1\n2\n3\n"
                               "fixedStep chrom=c1 start=9 step=1\n4\nfixedStep chrom=c2 start=1 step=1\n5\n");
  const std::string s1 = g.dir.write("s1.txt", "##korvnta TNsnv\ncontig\tposition\nc1\t5\n");
  const std::string s2 = g.dir.write("s2.txt", "##korvnta TNsnv\ncontig\tposition\nc1\t9\n");
  ASSERT_EQ(run({"--algo", "TNsnv", "--merge", "--merge_txt", out, s1, s2}).exit_code, 0);
  EXPECT_EQ(readFile(out), "##korvnta TNsnv\ncontig\tposition\nc1\t5\nc1\t9\n");
}

// A reference whose bases cannot be read is a failure, not a run without
// calls.
TEST(TNsnvRun, UnreadableReferenceIsAFailure) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string ref = g.dir.path("cut.fa");
  shell("cp '" + g.ref + "' '" + ref + "' && cp '" + g.ref + ".fai' '" + ref + ".fai' && truncate -s 2000 '" + ref +
        "'");
  ProgramResult r = run({"-r", ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2", "--algo", "TNsnv",
                         "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", g.dir.path("cut.vcf.gz")});
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_NE(r.err.find("TNsnv: cannot read the reference bases of c2:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace somatictest
