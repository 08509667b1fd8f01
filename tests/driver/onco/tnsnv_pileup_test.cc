// TNsnv end to end on a hand-made pileup genome: read-level goldens
// (coverage thresholds, overlapping mates, the read test, read-position
// clustering, triallelic sites, the panel of normals count, contamination)
// and the debug lines of each dbgloc level bit.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "driver/onco/tnsnv_fixture.h"

namespace somatictest {
namespace {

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
