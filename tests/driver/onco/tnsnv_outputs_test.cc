// TNsnv end to end on the somatic fixture: the formats of the call-stats
// table, the VCF and the wiggle tracks against their oracles; the same
// outputs for every thread count, shard size and sharded run with --merge
// and --merge_txt; two groups; failed writes.

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "driver/onco/tnsnv_fixture.h"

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
  const std::string part = g.dir.write("part.txt", "##korvnta TNsnv\ncontig\tposition\nc1\t5\n##korvantaPartEnd\n");
  // Merge mode works in the algo's construction, whose failures end the
  // run with status 1.
  ProgramResult m = run({"--algo", "TNsnv", "--merge", "--merge_txt", "/dev/full", part});
  EXPECT_EQ(m.exit_code, 1) << m.err;
  EXPECT_NE(m.err.find("TNsnv: Failed to write to file /dev/full"), std::string::npos) << m.err;
}

// --merge_txt of wiggle parts keeps each part's fixedStep line unless it
// continues the previous part's run; call-stats parts lose their header.
// Each part ends with its end line, which the output does not carry.
TEST(TNsnvRun, MergeTextJoinsRunsAndHeaders) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string track = "track type=wiggle_0 name=SomaticCoverage\n";
  const std::string end = "##korvantaPartEnd\n";
  const std::string a = g.dir.write("w1.wig", track + "fixedStep chrom=c1 start=5 step=1\n1\n2\n" + end);
  const std::string b = g.dir.write("w2.wig", track + "fixedStep chrom=c1 start=7 step=1\n3\n" + end);
  const std::string c =
      g.dir.write("w3.wig", track + "fixedStep chrom=c1 start=9 step=1\n4\nfixedStep chrom=c2 start=1 step=1\n5\n" + end);
  const std::string out = g.dir.path("w.wig");
  ProgramResult m = run({"--algo", "TNsnv", "--merge", "--merge_txt", out, a, b, c});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(readFile(out), track +
                               "fixedStep chrom=c1 start=5 step=1\n1\n2\n3\n"
                               "fixedStep chrom=c1 start=9 step=1\n4\nfixedStep chrom=c2 start=1 step=1\n5\n");
  const std::string s1 = g.dir.write("s1.txt", "##korvnta TNsnv\ncontig\tposition\nc1\t5\n" + end);
  const std::string s2 = g.dir.write("s2.txt", "##korvnta TNsnv\ncontig\tposition\nc1\t9\n" + end);
  ASSERT_EQ(run({"--algo", "TNsnv", "--merge", "--merge_txt", out, s1, s2}).exit_code, 0);
  EXPECT_EQ(readFile(out), "##korvnta TNsnv\ncontig\tposition\nc1\t5\nc1\t9\n");
}

// A reference whose bases cannot be read is a failure, not a run without
// calls: a FASTA cut short under its index is refused when opened, before
// the run, whatever the dates.
TEST(TNsnvRun, UnreadableReferenceIsAFailure) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string ref = g.dir.path("cut.fa");
  shell("cp '" + g.ref + "' '" + ref + "' && cp '" + g.ref + ".fai' '" + ref + ".fai' && truncate -s 2000 '" + ref +
        "' && touch -r '" + ref + "' '" + ref + ".fai'");  // not older than the cut file
  ProgramResult r = run({"-r", ref, "-i", g.tumorBam, "-i", g.normalBam, "--interval", "c2", "--algo", "TNsnv",
                         "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", g.dir.path("cut.vcf.gz")});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Stale index for FASTA file " + ref + ": " + ref + ".fai does not fit the file (its last "
                       "contig ends at byte "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("remake it with: samtools faidx " + ref), std::string::npos) << r.err;
}

}  // namespace
}  // namespace somatictest
