// QualCal and recalibration on read end to end through the driver, on reads
// whose errors are known (scripts/simulate-qualcal): the messages, the
// recovered error rates, exact table texts (threads, shards, a golden
// table), the -q round trip checked read by read with samtools, and the plot
// file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "readdata/bam/bam_test_support.h"
#include "test_support.h"

using bamtest::lines;
using bamtest::run;
using test_support::readFile;
using test_support::writeFile;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kScript = std::string(KORV_SOURCE_DIR) + "/scripts/simulate-qualcal";

ProgramResult drive(const std::vector<std::string>& args) { return runProgram(kDriver, args); }

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> f(1);
  for (char c : line) {
    if (c == sep) f.emplace_back();
    else f.back() += c;
  }
  return f;
}

// The full simulation, made once per build and script version and shared
// by the test processes (a lock keeps them from making it twice).
std::string bigSimulation() {
  struct stat st {};
  ::stat(kScript.c_str(), &st);
  const char* build = std::getenv("KORV_BUILD_DIR");
  std::string base = build ? build : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/qualcal-sim-" + std::to_string(st.st_size) + "-" +
                    std::to_string(st.st_mtime) + (kSanitizedBuild ? "-small" : "");
  std::string pairs = kSanitizedBuild ? " --pairs 60000" : "";
  run("flock '" + dir + ".lock' sh -c \"test -f '" + dir + "/done' || { rm -rf '" + dir + "' && '" +
      kScript + "'" + pairs + " '" + dir + "' && touch '" + dir + "/done'; }\"");
  return dir;
}

// A small simulation in `dir` (about a second).
std::string smallSimulation(const TempDir& dir) {
  std::string out = dir.file("small");
  run("'" + kScript + "' --ref-size 30000 --pairs 3000 '" + out + "'");
  return out;
}

// The rows of one table of a table file, split at tabs.
std::vector<std::vector<std::string>> tableRows(const std::string& text, const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  bool in = false;
  for (const std::string& l : lines(text)) {
    if (l.rfind("#:KORVANTA_QCAL_TABLE:" + name + ":", 0) == 0) {
      in = true;
      continue;
    }
    if (!in) continue;
    if (l.empty()) break;
    if (l.rfind("ReadGroup", 0) == 0) continue;
    rows.push_back(split(l, '\t'));
  }
  return rows;
}

std::map<std::string, std::vector<std::string>> samRecords(const std::string& bam) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& l : lines(run("samtools view '" + bam + "'"))) {
    std::vector<std::string> f = split(l, '\t');
    out[f[0] + "/" + f[1]] = f;
  }
  return out;
}

std::string tagOf(const std::vector<std::string>& f, const std::string& tag) {
  for (size_t i = 11; i < f.size(); ++i)
    if (f[i].rfind(tag + ":", 0) == 0) return f[i];
  return "";
}

class QualCalRun : public ::testing::Test {
 protected:
  void SetUp() override { KORV_SKIP_WITHOUT_TOOLS("samtools", "bgzip", "tabix"); }
  TempDir dir;
};

}  // namespace

TEST_F(QualCalRun, MessagesAndExitCodes) {
  const std::string sim = smallSimulation(dir);
  const std::string ref = sim + "/ref.fa", bam = sim + "/reads.bam";
  const std::string table = dir.file("t.table");
  ASSERT_EQ(drive({"-r", ref, "-i", bam, "--algo", "QualCal", table}).exit_code, 0);
  // Inputs to provoke the warnings: a platform the counting does not
  // support, one no table knows, and read groups no table holds. (Inputs
  // without any read group are refused by the header merge before QualCal
  // could warn about them.)
  auto edited = [&](const std::string& name, const std::string& sed) {
    std::string path = dir.file(name);
    run("samtools view -h '" + bam + "' | sed '" + sed + "' | samtools view -b -o '" + path +
        "' - && samtools index '" + path + "'");
    return path;
  };
  const std::string solid = edited("solid.bam", "s/PL:LS454/PL:SOLID/");
  const std::string ont = edited("ont.bam", "s/PL:LS454/PL:ONT/");
  const std::string renamed = edited("renamed.bam", "s/:ill/:x1/; s/:flow/:x2/");
  const std::string badVcf = dir.file("bad.vcf");
  writeFile(badVcf, "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=5>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t2\t.\tA\tC\t.\t.\t.\n");
  run("bgzip -f '" + badVcf + "' && tabix -p vcf '" + badVcf + ".gz'");
  const std::string copy = dir.file("copy.table");
  std::filesystem::copy_file(table, copy);
  const std::string out = dir.file("out");
  // The largest cycle value whose cell layout fits 32-bit indexes.
  const std::string limit = "3807569";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> messages;
  } cases[] = {
      {{"--algo", "QualCal", out}, 1,
       {"QualCal: --merge or --plot option is expected, or missing input reference and bam files\n"}},
      {{"--algo", "QualCal", "--merge", "--plot", out}, 1,
       {"QualCal: --merge and --plot options are mutally exclusive\n"}},
      {{"--algo", "QualCal", "--merge", out}, 1, {"QualCal: no partial files for merge\n"}},
      {{"--algo", "QualCal", "--plot", out}, 1, {"QualCal: no input for plot\n"}},
      {{"--algo", "QualCal"}, 1, {"QualCal: missing output file\n"}},
      {{"-r", ref, "-i", bam, "--algo", "QualCal", "--merge", out, table}, 1,
       {"QualCal: --merge must not have input reference or bam files\n"}},
      {{"-r", ref, "-i", bam, "--algo", "QualCal", "--plot", out}, 1,
       {"QualCal: --plot must not have input reference or bam files\n"}},
      {{"-i", bam, "--algo", "QualCal", out}, 1, {"QualCal: missing reference\n"}},
      {{"-r", ref, "--algo", "QualCal", out}, 1, {"QualCal: missing bam input\n"}},
      {{"-r", ref, "-i", bam, "--algo", "QualCal", "-k", badVcf + ".gz", out}, 1,
       {"QualCal: Contigs in vcf " + badVcf + ".gz are not compatible with reference\n"}},
      {{"-r", ref, "-i", bam, "--algo", "QualCal", "--bogus", out}, 1, {"QualCal: unknown option\n"}},
      {{"-r", ref, "-i", bam, "--algo", "QualCal", out, "extra"}, 1,
       {"QualCal: extra argument after output\n"}},
      {{"-r", ref, "-i", bam, "--algo", "QualCal", "--cycle_val_max", "0", out}, 1,
       {"QualCal: cycle_val_max val 0 is out of range [1, " + limit + "]\n"}},
      {{"-r", ref, "-i", bam, "--algo", "QualCal", "--cycle_val_max", "3807570", out}, 1,
       {"QualCal: cycle_val_max val 3807570 is out of range [1, " + limit + "]\n"}},
      {{"-r", ref, "-i", bam, "--algo", "QualCal", "--cycle_val_max", "5x", out}, 1,
       {"QualCal: Invalid cycle_val_max value 5x\n"}},
      // Warnings: the run goes on.
      {{"-r", ref, "-i", bam, "--algo", "QualCal", out}, 0,
       {"QualCal: No platform information for read group nopl, ignored\n",
        "QualCal: Missing VCF file of known polymorphic sites, this may lead to inaccurate "
        "results\n"}},
      {{"-r", ref, "-i", solid, "--algo", "QualCal", out}, 0,
       {"Warning: Unsupported platform: SOLID, no recalibration will be performed. \n"}},
      // The driver's side of recalibration on read.
      {{"-r", ref, "-i", bam, "--read_filter", "QualCalFilter", "--algo", "ReadWriter", out}, 1,
       {"QualCalFilter: missing param table\nInvalid read filter string \"QualCalFilter\"\n"}},
      {{"-r", ref, "-i", bam, "--read_filter", "QualCalFilter,table=" + table + ",levels=10/-2/30",
        "--algo", "ReadWriter", out},
       1, {"QualCalFilter: Negative level -2\n"}},
      {{"-r", ref, "-i", bam, "--read_filter", "QualCalFilter,table=t,min_qual=2O,levels=10/x",
        "--algo", "ReadWriter", out},
       1,
       {"QualCalFilter: Invalid levels value 10/x\n", "QualCalFilter: Invalid min_qual value 2O\n"}},
      {{"-r", ref, "--read_filter", "QualCalFilter,table=" + table, "--algo", "QualCal", "--plot",
        "--before", table, out},
       1, {"Unused QualCalFilter for file " + table + "\n"}},
      {{"-r", ref, "--read_filter", "QualCalFilter,table=t", "--algo", "QualCal", "--plot",
        "--before", table, out},
       1, {"driver: --read_filter QualCalFilter table t: No such file or directory\n"}},
      {{"-r", ref, "-i", bam, "-q", dir.file("missing"), "--algo", "ReadWriter", out}, 1,
       {"driver: --qual_cal " + dir.file("missing") + ": No such file or directory\n"}},
      {{"-r", ref, "-i", bam, "-q", table, "-q", copy, "--algo", "ReadWriter", out}, 1,
       {"Error: read group flow is in more than one QualCal tables\n",
        "Error: read group ill is in more than one QualCal tables\n",
        "Conflicting QualCal tables\n"}},
      {{"-r", ref, "-i", ont, "-q", table, "--algo", "ReadWriter", out}, 0,
       {"Warning: read group flow has an unknown platform ONT, quality correction will not be "
        "applied\n"}},
      {{"-r", ref, "-i", renamed, "-q", table, "--algo", "ReadWriter", out}, 0,
       {"Warning: none of the QualCal tables is applicable to the input BAM files\n"}},
  };
  for (const Case& c : cases) {
    ProgramResult r = drive(c.args);
    std::string what = c.messages.front();
    EXPECT_EQ(r.exit_code, c.exit) << what << r.err;
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << r.err;
  }
  // A reference cut under its index is refused at the open, naming the
  // index, whatever the dates, and leaves no table.
  std::filesystem::create_directory(dir.file("cut"));
  const std::string cutRef = dir.file("cut/ref.fa");
  std::filesystem::copy_file(ref, cutRef);
  std::filesystem::copy_file(ref + ".fai", cutRef + ".fai");
  std::filesystem::resize_file(cutRef, 20000);  // inside chrB
  std::filesystem::last_write_time(cutRef + ".fai", std::filesystem::last_write_time(cutRef));
  ProgramResult cut = drive({"-t", "1", "-r", cutRef, "-i", bam, "--algo", "QualCal", dir.file("cut.table")});
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_NE(cut.err.find("Stale index for FASTA file " + cutRef + ": " + cutRef + ".fai does not fit the file"),
            std::string::npos)
      << cut.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("cut.table")));

  // -q t together with QualCalFilter,table=t is one table, configured by
  // the filter: no conflict. A second filter naming t finds no table left.
  const std::string filter = "QualCalFilter,table=" + table + ",levels=20";
  ProgramResult one = drive({"-r", ref, "-i", bam, "-q", table, "--read_filter", filter, "--algo",
                             "ReadWriter", out});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.err.find("QualCal tables"), std::string::npos) << one.err;
  for (const auto& [key, f] : samRecords(out))
    if (tagOf(f, "RG") != "RG:Z:nopl")
      for (char c : f[10]) ASSERT_TRUE(c - 33 <= 5 || c - 33 == 20) << key;
  ProgramResult two = drive({"-r", ref, "-i", bam, "-q", table, "--read_filter", filter,
                             "--read_filter", filter, "--algo", "ReadWriter", out});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("Unused QualCalFilter for file " + table + "\n"), std::string::npos)
      << two.err;

  // The group of the unknown platform comes through unchanged.
  ASSERT_EQ(drive({"-r", ref, "-i", ont, "-q", table, "--algo", "ReadWriter", out}).exit_code, 0);
  auto in = samRecords(ont), written = samRecords(out);
  ASSERT_EQ(in.size(), written.size());
  long same = 0, flow = 0;
  for (const auto& [key, f] : in) {
    if (tagOf(f, "RG") != "RG:Z:flow") continue;
    ++flow;
    same += f[10] == written.at(key)[10] && tagOf(written.at(key), "BI").empty();
  }
  EXPECT_GT(flow, 100);
  EXPECT_EQ(same, flow);
}

TEST_F(QualCalRun, RecoversTheInjectedErrorRates) {
  const std::string sim = bigSimulation();
  const std::string ref = sim + "/ref.fa", bam = sim + "/reads.bam";
  const std::string k1 = sim + "/known1.vcf.gz", k2 = sim + "/known2.vcf.gz";
  auto qualcal = [&](const std::vector<std::string>& known, const std::string& name) {
    std::vector<std::string> args = {"-t", "4", "-r", ref, "-i", bam, "--algo", "QualCal"};
    for (const std::string& k : known) args.insert(args.end(), {"-k", k});
    args.push_back(dir.file(name));
    ProgramResult r = drive(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return readFile(dir.file(name));
  };
  const std::string both = qualcal({k1, k2}, "both"), one = qualcal({k1}, "one"),
                    none = qualcal({}, "none");

  // Observations against an independent count of the eligible bases.
  std::map<std::string, std::vector<long>> eligible;  // group -> with both, without, at hot sites
  for (const std::string& l : lines(readFile(sim + "/eligible.tsv"))) {
    std::vector<std::string> f = split(l, '\t');
    eligible[f[0]] = {std::stol(f[1]), std::stol(f[2]), std::stol(f[3])};
  }
  ASSERT_EQ(eligible.size(), 2u);  // the group without PL is not counted
  auto rt0 = [](const std::string& text) {
    std::map<std::string, std::pair<long, double>> m;  // "group event" -> observations, errors
    for (const auto& f : tableRows(text, "RecalTable0"))
      m[f[0] + " " + f[1]] = {std::stol(f[4]), std::stod(f[5])};
    return m;
  };
  auto withBoth = rt0(both), withOne = rt0(one), withNone = rt0(none);
  ASSERT_EQ(withBoth.size(), 6u);
  for (const auto& [group, counts] : eligible) {
    for (const char* event : {"M", "I", "D"}) {
      EXPECT_EQ(withBoth[group + " " + event].first, counts[0]) << group << event;
      EXPECT_EQ(withNone[group + " " + event].first, counts[1]) << group << event;
      // Each file masks its own sites.
      EXPECT_GT(withOne[group + " " + event].first, counts[0]) << group << event;
      EXPECT_LT(withOne[group + " " + event].first, counts[1]) << group << event;
    }
    // At a hot site every base mismatches: masking removes those errors.
    EXPECT_GE(withNone[group + " M"].second - withBoth[group + " M"].second, counts[2]) << group;
  }
  // RecalTable1 sums to RecalTable0.
  std::map<std::string, long> sums;
  for (const auto& f : tableRows(both, "RecalTable1")) sums[f[0] + " " + f[2]] += std::stol(f[4]);
  for (const auto& [key, value] : withBoth) EXPECT_EQ(sums[key], value.first) << key;

  // Every mismatch bin with 10^4 observations or more lies within 1 of the
  // injected rate of its bases.
  std::map<std::string, std::pair<double, long>> bins;  // key -> empirical, observations
  for (const auto& f : tableRows(both, "RecalTable1"))
    if (f[2] == "M") bins[f[0] + " " + f[1] + " " + f[1] + " QualityScore"] = {std::stod(f[3]), std::stol(f[4])};
  for (const auto& f : tableRows(both, "RecalTable2"))
    if (f[4] == "M") bins[f[0] + " " + f[1] + " " + f[2] + " " + f[3]] = {std::stod(f[5]), std::stol(f[6])};
  int checked = 0;
  for (const std::string& l : lines(readFile(sim + "/truth.tsv"))) {
    std::vector<std::string> f = split(l, '\t');
    const std::string key = f[0] + " " + f[1] + " " + f[2] + " " + f[3];
    auto it = bins.find(key);
    ASSERT_NE(it, bins.end()) << key;
    EXPECT_EQ(it->second.second, std::stol(f[4])) << key;
    if (it->second.second < 10000) continue;
    ++checked;
    double truth = -10 * std::log10(std::stod(f[5]));
    EXPECT_NEAR(it->second.first, truth, 1.0) << key;
  }
  EXPECT_GT(checked, kSanitizedBuild ? 50 : 300);
}

TEST_F(QualCalRun, TablesAreExactAcrossThreadsShardsAndRuns) {
  const std::string sim = smallSimulation(dir);
  const std::string ref = sim + "/ref.fa", bam = sim + "/reads.bam";
  const std::vector<std::string> known = {"-k", sim + "/known1.vcf.gz", "-k", sim + "/known2.vcf.gz"};
  auto table = [&](std::vector<std::string> driverArgs, const std::string& out) {
    std::vector<std::string> args = {"-r", ref, "-i", bam};
    args.insert(args.end(), driverArgs.begin(), driverArgs.end());
    args.insert(args.end(), {"--algo", "QualCal"});
    args.insert(args.end(), known.begin(), known.end());
    args.push_back(dir.file(out));
    ProgramResult r = drive(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return readFile(dir.file(out));
  };
  const std::string golden = readFile(std::string(KORV_TEST_DATA) + "/qualcal_small.table");
  const std::string one = table({"-t", "1"}, "t1");
  EXPECT_EQ(one, golden);
  EXPECT_EQ(table({"-t", "8"}, "t8"), one);
  EXPECT_EQ(table({"-t", "8", "--traverse_param", "20000/1000"}, "tp"), one);
  EXPECT_EQ(table({"-t", "1"}, "again"), one);

  // Three sharded runs write parts; their merge is the same table.
  const std::vector<std::string> shards = {"chrA:1-9000", "chrA:9001-15000", "chrB"};
  std::vector<std::string> merge = {"--algo", "QualCal", "--merge", dir.file("merged")};
  for (size_t i = 0; i < shards.size(); ++i) {
    std::string part = "part" + std::to_string(i);
    std::string text = table({"-t", "3", "--shard", shards[i]}, part);
    EXPECT_EQ(text.rfind("#:KORVANTA", 0), std::string::npos);  // binary, not a table
    merge.push_back(dir.file(part));
  }
  ProgramResult merged = drive(merge);
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(readFile(dir.file("merged")), one);

  // Named in another order, the parts add up to the same table; the same
  // part twice, or a copy of it, would double its counts and is refused.
  ProgramResult reversed = drive({"--algo", "QualCal", "--merge", dir.file("reversed"), dir.file("part2"),
                                  dir.file("part1"), dir.file("part0")});
  ASSERT_EQ(reversed.exit_code, 0) << reversed.err;
  EXPECT_EQ(readFile(dir.file("reversed")), one);
  writeFile(dir.file("copy2"), readFile(dir.file("part2")));
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{dir.file("part2"), dir.file("part2")}, "QualCal: partial file " + dir.file("part2") + " is given twice"},
      {{dir.file("part2"), dir.file("copy2")},
       "QualCal: partial files " + dir.file("part2") + " and " + dir.file("copy2") + " overlap on chrB:"}};
  for (const auto& [parts, error] : refusals) {
    std::vector<std::string> words = {"--algo", "QualCal", "--merge", dir.file("twice")};
    words.insert(words.end(), parts.begin(), parts.end());
    ProgramResult twice = drive(words);
    EXPECT_EQ(twice.exit_code, 1) << error;
    EXPECT_NE(twice.err.find(error), std::string::npos) << twice.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("twice")));
  }

  // A cut part ends the merge with status 1 and leaves no table.
  std::string bytes = readFile(dir.file("part0"));
  writeFile(dir.file("cut"), bytes.substr(0, bytes.size() / 2));
  ProgramResult cut = drive({"--algo", "QualCal", "--merge", dir.file("fromcut"), dir.file("part1"),
                             dir.file("cut")});
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_NE(cut.err.find("File " + dir.file("cut") + " terminated unexpectedly\n"), std::string::npos)
      << cut.err;
  EXPECT_NE(cut.err.find("QualCal: failed to read part file " + dir.file("cut") + "\n"),
            std::string::npos) << cut.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("fromcut")));

  // A larger cycle limit widens the layout; a part of it cannot be added
  // to parts of the default layout: its run's options differ, and the
  // merge says so before it reads a table.
  std::vector<std::string> args = {"-r", ref, "-i", bam, "--shard", "chrB", "--algo", "QualCal",
                                   "--cycle_val_max", "1000", dir.file("widepart")};
  ASSERT_EQ(drive(args).exit_code, 0);
  ProgramResult mixed = drive({"--algo", "QualCal", "--merge", dir.file("mixed"), dir.file("part0"),
                               dir.file("widepart")});
  EXPECT_EQ(mixed.exit_code, 1);
  EXPECT_NE(mixed.err.find("QualCal: partial files " + dir.file("part0") + " and " + dir.file("widepart") +
                           " are parts of different runs: "),
            std::string::npos) << mixed.err;
  EXPECT_NE(mixed.err.find("--cycle_val_max is 500 in " + dir.file("part0") + ", 1000 in " + dir.file("widepart")),
            std::string::npos) << mixed.err;
  ProgramResult wideOnly = drive({"--algo", "QualCal", "--merge", dir.file("wideonly"), dir.file("widepart")});
  ASSERT_EQ(wideOnly.exit_code, 0) << wideOnly.err;
  EXPECT_NE(readFile(dir.file("wideonly")).find("maximum_cycle_value\t1000\n"), std::string::npos);
}

TEST_F(QualCalRun, RecalibrationOnReadRoundTrip) {
  const std::string sim = bigSimulation();
  const std::string ref = sim + "/ref.fa", bam = sim + "/reads.bam";
  const std::string k1 = sim + "/known1.vcf.gz", k2 = sim + "/known2.vcf.gz";
  const std::string table = dir.file("before.table");
  ASSERT_EQ(drive({"-t", "4", "-r", ref, "-i", bam, "--algo", "QualCal", "-k", k1, "-k", k2, table})
                .exit_code, 0);
  const std::string out1 = dir.file("q1.bam"), out8 = dir.file("q8.bam");
  ProgramResult w1 = drive({"-t", "1", "-r", ref, "-i", bam, "-q", table, "--algo", "ReadWriter", out1});
  ASSERT_EQ(w1.exit_code, 0) << w1.err;
  ProgramResult w8 = drive({"-t", "8", "-r", ref, "-i", bam, "-q", table, "--algo", "ReadWriter", out8});
  ASSERT_EQ(w8.exit_code, 0) << w8.err;
  run("samtools quickcheck '" + out1 + "' '" + out8 + "'");
  EXPECT_EQ(run("samtools view '" + out1 + "'"), run("samtools view '" + out8 + "'"));

  // Counting the recalibrated reads: every quality now says what it is.
  const std::string after = dir.file("after.table");
  ASSERT_EQ(drive({"-t", "4", "-r", ref, "-i", out8, "--algo", "QualCal", "-k", k1, "-k", k2, after})
                .exit_code, 0);
  int bins = 0;
  for (const auto& f : tableRows(readFile(after), "RecalTable1")) {
    if (std::stol(f[4]) < 10000) continue;
    ++bins;
    EXPECT_LE(std::fabs(std::stod(f[3]) - std::stod(f[1])), 1.0) << f[0] << " " << f[1] << " " << f[2];
  }
  EXPECT_GT(bins, 10);
  // The plot of the two tables shows the same.
  const std::string plot = dir.file("plot.csv");
  ASSERT_EQ(drive({"--algo", "QualCal", "--plot", "--before", table, "--after", after, plot}).exit_code, 0);
  for (const std::string& l : lines(readFile(plot))) {
    std::vector<std::string> f = split(l, ',');
    if (f[9] != "After" || f[2] != "QualityScore" || std::stol(f[4]) < 10000) continue;
    EXPECT_LE(std::fabs(std::stod(f[8])), 1.0) << l;
  }

  // Read by read: only QUAL and BI/BD differ; the group without PL comes
  // through untouched, without BI/BD.
  auto in = samRecords(bam), q = samRecords(out8);
  ASSERT_EQ(in.size(), q.size());
  long changed = 0;
  for (const auto& [key, a] : in) {
    const std::vector<std::string>& b = q.at(key);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(a[i], b[i]) << key << " field " << i;
    std::vector<std::string> ta(a.begin() + 11, a.end()), tb;
    for (size_t i = 11; i < b.size(); ++i)
      if (b[i].rfind("BI:", 0) && b[i].rfind("BD:", 0)) tb.push_back(b[i]);
    EXPECT_EQ(ta, tb) << key;
    bool counted = tagOf(a, "RG") != "RG:Z:nopl";
    if (!counted) {
      EXPECT_EQ(a[10], b[10]) << key;
      EXPECT_EQ(tagOf(b, "BI"), "") << key;
    } else {
      EXPECT_NE(tagOf(b, "BI"), "") << key;
      EXPECT_NE(tagOf(b, "BD"), "") << key;
      changed += a[10] != b[10];
    }
  }
  EXPECT_GT(changed, static_cast<long>(in.size() / 2));

  // A -q table also named by a QualCalFilter is one table configured by the
  // filter: no conflict; indel=false leaves BI/BD absent; the levels apply.
  const std::string filtered = dir.file("filtered.bam");
  ProgramResult f = drive({"-t", "4", "-r", ref, "-i", bam, "-q", table, "--read_filter",
                           "QualCalFilter,table=" + table + ",indel=false,levels=10/20/30",
                           "--algo", "ReadWriter", filtered});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.err.find("Conflicting"), std::string::npos);
  std::set<int> levels;
  for (const auto& [key, r] : samRecords(filtered)) {
    EXPECT_EQ(tagOf(r, "BI"), "") << key;
    if (tagOf(r, "RG") == "RG:Z:nopl") continue;
    for (char c : r[10]) levels.insert(c - 33);
  }
  for (int l : levels) EXPECT_TRUE(l <= 6 || l == 10 || l == 20 || l == 30) << l;
}

TEST_F(QualCalRun, PlotFile) {
  const std::string header =
      "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
      "AverageReportedQuality,Accuracy,Recalibration\n";
  // One read group, one RecalTable1 row and no RecalTable2 row: one plot
  // row.
  const std::string tiny = dir.file("tiny.table");
  writeFile(tiny,
            "#:KORVANTA_QCAL_TABLE.V1:5\n#:KORVANTA_QCAL_TABLE:2:0;\n#:KORVANTA_QCAL_TABLE:"
            "Arguments:x\nArgument\tValue\n\n#:KORVANTA_QCAL_TABLE:3:0\n#:KORVANTA_QCAL_TABLE:"
            "Quantized:x\nQualityScore\tCount\tQuantizedScore\n\n#:KORVANTA_QCAL_TABLE:6:1\n"
            "#:KORVANTA_QCAL_TABLE:RecalTable0:\nc\nrg\tM\t20.0000\t30.0000\t1000\t10.00\n\n"
            "#:KORVANTA_QCAL_TABLE:6:1\n#:KORVANTA_QCAL_TABLE:RecalTable1:\nc\n"
            "rg\t30\tM\t20.00\t1000\t10.00\n\n#:KORVANTA_QCAL_TABLE:8:0\n"
            "#:KORVANTA_QCAL_TABLE:RecalTable2:\nc\n\n");
  const std::string plot = dir.file("plot.csv");
  ProgramResult r = drive({"--algo", "QualCal", "--plot", "--before", tiny, plot});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 10 errors in 1000 (Q20) at a reported 30: the prior holds it at 29.
  EXPECT_EQ(readFile(plot), header + "rg,30,QualityScore,Base Substitution,1000,10.00,29.00,30.00,"
                                     "-1.00,Before\n");

  const std::string sim = smallSimulation(dir);
  const std::string table = dir.file("small.table");
  ASSERT_EQ(drive({"-r", sim + "/ref.fa", "-i", sim + "/reads.bam", "--algo", "QualCal", table}).exit_code, 0);
  ASSERT_EQ(drive({"--algo", "QualCal", "--plot", "--before", table, "--after", tiny, plot}).exit_code, 0);
  std::vector<std::string> rows = lines(readFile(plot));
  ASSERT_GT(rows.size(), 3u);
  EXPECT_EQ(rows[0] + "\n", header);
  // Blocks by label in order; within a group Context, then Cycle, then
  // QualityScore rows, values in text order.
  std::string lastKey;
  std::map<std::string, int> kinds = {{"Context", 0}, {"Cycle", 1}, {"QualityScore", 2}};
  std::map<std::string, int> events = {
      {"Base Substitution", 0}, {"Base Insertion", 1}, {"Base Deletion", 2}};
  size_t after = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f = split(rows[i], ',');
    ASSERT_EQ(f.size(), 10u) << rows[i];
    if (f[9] == "After") {
      ++after;
      continue;
    }
    ASSERT_EQ(after, 0u) << "a Before row after the After block";
    std::string key = f[0] + "\t" + std::to_string(kinds.at(f[2])) + "\t" + f[1] + "\t" +
                      std::to_string(events.at(f[3]));
    EXPECT_LT(lastKey, key) << rows[i];
    lastKey = key;
  }
  EXPECT_EQ(after, 1u);

  // A table that is not there, refused before the run, leaves the earlier
  // CSV as it was.
  std::string before = readFile(plot);
  ProgramResult bad = drive({"--algo", "QualCal", "--plot", "--before", table, "--after",
                             dir.file("missing"), plot});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("QualCal: --after " + dir.file("missing") + ": No such file or directory\n"),
            std::string::npos) << bad.err;
  EXPECT_EQ(readFile(plot), before);
}
