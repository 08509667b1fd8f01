// Parts of one job compared by the settings in effect, end to end: two
// --shard runs of a caller, the second typed another way, merged. Read
// filters spelled otherwise (a default stated, a number with its sign,
// another order, a filter twice or beside a higher threshold) and a
// recalibration table given through -q or QualCalFilter, staged under any
// name, merge to what the parts typed alike merge to; another filter
// setting or a table of other content is refused naming it. The
// environment's double-precision pair HMM is recorded, the float engines
// and the read-ahead tunables are not. A part of an earlier stamp version
// merges where its settings read the same and is refused naming the
// version where they do not.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <cctype>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "readdata/reference/part_stamp.h"
#include "support/run.h"
#include "test_support.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;

std::string shell(const std::string& cmd) {
  int code = 0;
  std::string out = test_support::runCommand(cmd, &code);
  if (code != 0) ADD_FAILURE() << "command failed (" << code << "): " << cmd;
  return out;
}

// A random reference of two contigs and a BAM of one sample (wgsim's
// mutations give it variants), with two recalibration tables of other
// content: one of the whole genome, one of c1 alone. Built once.
struct Sample {
  TempDir dir;
  std::string ref, bam, table, otherTable;
  Sample() {
    std::mt19937 rng(17);
    std::string fasta;
    for (const auto& [name, len] : std::vector<std::pair<std::string, int>>{{"c1", 40000}, {"c2", 20000}}) {
      std::string s(size_t(len), 'A');
      for (char& c : s) c = "ACGT"[rng() % 4];
      fasta += ">" + name + "\n";
      for (int i = 0; i < len; i += 60) fasta += s.substr(size_t(i), 60) + "\n";
    }
    ref = dir.write("ref.fa", fasta);
    bam = dir.path("s.bam");
    const std::string d = "'" + dir.path() + "'";
    shell("cd " + d + " && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && "
          "wgsim -S 5 -N 5000 -1 100 -2 100 -r 0.003 -e 0.002 ref.fa r1.fq r2.fq >/dev/null 2>&1 && "
          "bwa mem -v 0 -R '@RG\\tID:S\\tSM:S\\tLB:L\\tPL:ILLUMINA' ref.fa r1.fq r2.fq 2>/dev/null | "
          "samtools sort -o s.bam - 2>/dev/null && samtools index s.bam");
    table = dir.path("whole.table");
    otherTable = dir.path("c1.table");
    EXPECT_EQ(runProgram(kDriver, {"-r", ref, "-i", bam, "--algo", "QualCal", table}).exit_code, 0);
    EXPECT_EQ(runProgram(kDriver, {"-r", ref, "-i", bam, "--interval", "c1", "--algo", "QualCal", otherTable}).exit_code,
              0);
  }
};

Sample& sample() {
  static Sample s;
  return s;
}

// Text parts, so that a test can edit a stamp line.
std::string runPart(const std::string& out, const std::string& shard, const std::vector<std::string>& driverWords,
                    const std::vector<std::string>& algoWords, const EnvChanges& env = {}) {
  Sample& s = sample();
  std::vector<std::string> args = {"-t", "2", "-r", s.ref, "-i", s.bam, "--shard", shard};
  args.insert(args.end(), driverWords.begin(), driverWords.end());
  args.insert(args.end(), algoWords.begin(), algoWords.end());
  args.push_back(out);
  const ProgramResult r = runProgram(kDriver, args, env);
  EXPECT_EQ(r.exit_code, 0) << out << ": " << r.err;
  return out;
}

// The merge's exit status; its output's lines but the header's run lines
// (date, command line) in `records`, and its messages in `err`.
int merge(const std::string& algo, const std::string& out, const std::vector<std::string>& parts,
          std::string* records, std::string* err) {
  std::vector<std::string> args = {"--algo", algo, "--merge", out};
  args.insert(args.end(), parts.begin(), parts.end());
  std::filesystem::remove(out);
  const ProgramResult r = runProgram(kDriver, args);
  *err = r.err;
  *records = r.exit_code == 0 ? shell("grep -v '^##' '" + out + "'") : "";
  return r.exit_code;
}

struct Spelling {
  const char* what;
  std::vector<std::string> driverWords, algoWords;  // in place of the baseline's
  EnvChanges env;
  std::string refusal;  // empty: merges to the baseline's output
};

// The baseline's two parts (c1, c2) merged, then c1's part with each
// spelling's c2 part.
void checkSpellings(const std::string& algo, const std::vector<std::string>& baseDriver,
                    const std::vector<std::string>& baseAlgo, const std::vector<Spelling>& spellings) {
  Sample& s = sample();
  auto algoWords = [&algo](const std::vector<std::string>& words) {
    std::vector<std::string> all = {"--algo", algo};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  };
  const std::string tag = s.dir.path(algo + "-" + std::to_string(spellings.size()));
  const std::string p1 = runPart(tag + "-p1.vcf", "c1", baseDriver, algoWords(baseAlgo));
  const std::string p2 = runPart(tag + "-p2.vcf", "c2", baseDriver, algoWords(baseAlgo));
  std::string baseline, err;
  ASSERT_EQ(merge(algo, tag + "-m.vcf", {p1, p2}, &baseline, &err), 0) << err;
  ASSERT_NE(baseline.find("\nc2\t"), std::string::npos) << "the fixture gives no record on c2";
  for (size_t i = 0; i < spellings.size(); ++i) {
    const Spelling& sp = spellings[i];
    const std::string spelled =
        runPart(tag + "-s" + std::to_string(i) + ".vcf", "c2", sp.driverWords, algoWords(sp.algoWords), sp.env);
    std::string records;
    const int code = merge(algo, tag + "-ms.vcf", {p1, spelled}, &records, &err);
    if (sp.refusal.empty()) {
      EXPECT_EQ(code, 0) << sp.what << ": " << err;
      EXPECT_EQ(records, baseline) << sp.what;
    } else {
      EXPECT_EQ(code, 1) << sp.what;
      EXPECT_NE(err.find("are parts of different runs: " + sp.refusal), std::string::npos) << sp.what << ": " << err;
    }
  }
}

TEST(PartSettings, ReadFiltersAndTablesAreComparedByEffect) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim");
  Sample& s = sample();
  // The table also under another name, and the other table staged under
  // the first's name in a folder of its own.
  for (const char* stage : {"stage1", "stage2"}) std::filesystem::create_directories(s.dir.path(stage));
  std::filesystem::copy_file(s.table, s.dir.path("stage1/t.table"));
  std::filesystem::copy_file(s.table, s.dir.path("stage1/copy.table"));
  std::filesystem::copy_file(s.otherTable, s.dir.path("stage2/t.table"));
  const std::string t = s.dir.path("stage1/t.table"), copy = s.dir.path("stage1/copy.table"),
                    other = s.dir.path("stage2/t.table");
  const std::string f = "--read_filter";
  const std::vector<std::string> base = {f, "MapQualFilter", f, "OverclippingFilter,min_align_len=40", f,
                                         "QualCalFilter,table=" + t};
  checkSpellings(
      "Genotyper", base, {"--var_type", "both"},
      {
          {"defaults stated, signs, another order, a filter twice, a lower threshold beside, a prior of 0, "
           "the table copied",
           {f, "OverclippingFilter,count_both_ends=TRUE,min_align_len=+40", f, "MapQualFilter,min_map_qual=+10", f,
            "MapQualFilter,min_map_qual=10", f, "MapQualFilter,min_map_qual=5", f,
            "QualCalFilter,table=" + copy + ",prior=0,rounding_down=true"},
           {"--var_type", "both"}, {}, ""},
          {"the table as -q", {"-q", t, f, "OverclippingFilter,min_align_len=40", f, "MapQualFilter"},
           {"--var_type", "BOTH"}, {}, ""},
          {"the read-ahead tunables", base, {"--var_type", "both"},
           {{"MIN_FILL_SIZE", "100000"}, {"MIN_SKIP_DIST", "0"}}, ""},
          {"another mapping quality",
           {f, "MapQualFilter,min_map_qual=20", f, "OverclippingFilter,min_align_len=40", f, "QualCalFilter,table=" + t},
           {"--var_type", "both"}, {},
           "--read_filter is \"MapQualFilter,min_map_qual=10\", \"OverclippingFilter,count_both_ends=true,"
           "min_align_len=40\" in "},
          {"a filter left out", {f, "MapQualFilter", f, "QualCalFilter,table=" + t}, {"--var_type", "both"}, {},
           "--read_filter is "},
          {"another table under the same name",
           {f, "MapQualFilter", f, "OverclippingFilter,min_align_len=40", f, "QualCalFilter,table=" + other},
           {"--var_type", "both"}, {}, "-q is the file of fingerprint "},
          {"the table set otherwise",
           {f, "MapQualFilter", f, "OverclippingFilter,min_align_len=40", f,
            "QualCalFilter,table=" + t + ",levels=30/10/20"},
           {"--var_type", "both"}, {}, "-q is the file of fingerprint "},
          // Indels are scored with the pair HMM: its double engine changes
          // records, the float engines do not.
          {"a float pair HMM", base, {"--var_type", "both"}, {{"phmm", "frh"}}, ""},
          {"the double pair HMM", base, {"--var_type", "both"}, {{"phmm", "drhsse"}},
           "environment variable phmm is unset or without effect in "},
      });
}

TEST(PartSettings, AnnotationsInAnyOrderAndPairHmmEnginesInVorodazivu) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim");
  const std::vector<std::string> gvcf = {"--emit_mode", "gvcf", "--annotation", "!FS,!SOR"};
  std::vector<Spelling> spellings = {
      {"annotations in another order, one a GVCF drops",
       {}, {"--emit_mode", "GVCF", "--annotation", "QD,!SOR", "--annotation", "!FS"}, {}, ""},
      {"another annotation", {}, {"--emit_mode", "gvcf", "--annotation", "!FS"}, {}, "--annotation is !FS, !SOR in "},
      {"the read-ahead tunables", {}, {"--emit_mode", "gvcf", "--annotation", "!SOR,!FS"},
       {{"MIN_FILL_SIZE", "200000"}}, ""},
  };
  // The GVCF phases its calls from pair-HMM likelihoods: every float
  // engine, of either layout and instruction set, gives the default's
  // records; a double one is recorded. Engines the processor lacks are
  // left out.
  const CpuFeatures& cpu = cpu_features();
  struct Engine {
    const char* name;
    bool runs;
    bool isDouble;
  };
  const Engine engines[] = {{"frh", true, false},         {"fhr", true, false},         {"frhsse", cpu.sse41, false},
                            {"fhravx", cpu.avx, false},    {"drh", true, true},          {"dhravx", cpu.avx, true}};
  for (const Engine& e : engines) {
    if (!e.runs) continue;
    spellings.push_back({e.name, {}, gvcf, {{"phmm", e.name}},
                         e.isDouble ? "environment variable phmm is unset or without effect in " : ""});
  }
  checkSpellings("Vorodazivu", {}, gvcf, spellings);
}

// A part of an earlier stamp version (the version field as the build
// before wrote it, or none at all) merges with this build's where its
// settings read the same; where they differ the merge names the version,
// not a setting nobody typed.
TEST(PartSettings, APartOfAnEarlierVersionIsNamedByItsVersion) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim");
  Sample& s = sample();
  const std::vector<std::string> algo = {"--algo", "Genotyper"};
  const std::string p1 = runPart(s.dir.path("v-p1.vcf"), "c1", {}, algo);
  const std::string p2 = runPart(s.dir.path("v-p2.vcf"), "c2", {}, algo);
  std::string baseline, err;
  ASSERT_EQ(merge("Genotyper", s.dir.path("v-m.vcf"), {p1, p2}, &baseline, &err), 0) << err;
  const std::string version = " version=" + std::to_string(kPartStampVersion);
  struct Case {
    const char* what;
    std::string sed;      // applied to p2's stamp line
    std::string refusal;  // empty: merges to the baseline's output
  } cases[] = {
      {"version 1, the same settings", "s/" + version + "$/ version=1/", ""},
      {"no version, the same settings", "s/" + version + "$//", ""},
      {"version 1, a setting recorded otherwise", "s/" + version + "$/ version=1/;s/--call_conf:30/--call_conf:0/",
       "partial file " + s.dir.path("v-old.vcf") + " was written by an earlier version of the stamp (version 1, " + p1 +
           " version " + std::to_string(kPartStampVersion) + "), which records settings otherwise; run its shard again "
           "with this build"},
      {"this version, a setting otherwise", "s/--call_conf:30/--call_conf:0/",
       "--call_conf is 30 in " + p1 + ", 0 in " + s.dir.path("v-old.vcf")},
  };
  for (const Case& c : cases) {
    const std::string old = s.dir.path("v-old.vcf");
    shell("sed '/^##korvantaPart=/{" + c.sed + "}' '" + p2 + "' > '" + old + "'");
    ASSERT_NE(test_support::readFile(old), test_support::readFile(p2)) << c.what << ": the stamp was not edited";
    std::string records;
    const int code = merge("Genotyper", s.dir.path("v-ms.vcf"), {p1, old}, &records, &err);
    if (c.refusal.empty()) {
      EXPECT_EQ(code, 0) << c.what << ": " << err;
      EXPECT_EQ(records, baseline) << c.what;
    } else {
      EXPECT_EQ(code, 1) << c.what;
      EXPECT_NE(err.find("Genotyper: partial files " + p1 + " and " + old + " are parts of different runs: " + c.refusal),
                std::string::npos)
          << c.what << ": " << err;
    }
  }
}

}  // namespace

namespace {

// A reference at `path` holding `fasta`, indexed.
std::string reference(const std::string& path, const std::string& fasta) {
  test_support::writeFile(path, fasta);
  shell("samtools faidx '" + path + "'");
  return path;
}

// A part knows its reference by its bases, not by its contig list alone:
// parts of two references with the same contig names and lengths and 100
// bases changed in one shard are refused; a copy at another path, the
// reference re-wrapped or in lower case, merge to what the parts of the
// one file merge to, without a word.
TEST(PartSettings, APartKnowsItsReferenceByItsBases) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim");
  Sample& s = sample();
  const std::string fasta = test_support::readFile(s.ref);
  // The bases of each contig, and the file written `width` to a line.
  std::vector<std::pair<std::string, std::string>> contigs;
  std::istringstream in(fasta);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] == '>')
      contigs.push_back({line.substr(1), ""});
    else
      contigs.back().second += line;
  }
  auto written = [&](const std::vector<std::pair<std::string, std::string>>& list, size_t width) {
    std::string text;
    for (const auto& [name, bases] : list) {
      text += ">" + name + "\n";
      for (size_t i = 0; i < bases.size(); i += width) text += bases.substr(i, width) + "\n";
    }
    return text;
  };
  auto changed = contigs;  // 100 bases of c2, the second part's shard
  for (size_t i = 5000; i < 5100; ++i) changed[1].second[i] = changed[1].second[i] == 'A' ? 'C' : 'A';
  auto lower = contigs;
  for (char& c : lower[1].second) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto extra = contigs;  // a contig the reads do not name
  extra.push_back({"c9", std::string(500, 'A')});
  for (const char* folder : {"r2", "copy", "wrapped", "lower", "extra"})
    std::filesystem::create_directories(s.dir.path(folder));
  std::filesystem::copy_file(s.ref, s.dir.path("copy/ref.fa"), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(s.ref + ".fai", s.dir.path("copy/ref.fa.fai"),
                             std::filesystem::copy_options::overwrite_existing);
  struct Case {
    const char* what;
    std::string ref;
    bool refused;
  } cases[] = {
      {"100 bases changed in the shard", reference(s.dir.path("r2/ref.fa"), written(changed, 60)), true},
      {"a contig more", reference(s.dir.path("extra/ref.fa"), written(extra, 60)), true},
      {"a copy at another path", s.dir.path("copy/ref.fa"), false},
      {"re-wrapped at 80 bases a line", reference(s.dir.path("wrapped/ref.fa"), written(contigs, 80)), false},
      {"in lower case", reference(s.dir.path("lower/ref.fa"), written(lower, 60)), false},
  };
  auto part = [&](const std::string& out, const std::string& ref, const std::string& shard) {
    const ProgramResult r = runProgram(kDriver, {"-t", "2", "-r", ref, "-i", s.bam, "--shard", shard, "--algo",
                                                 "Genotyper", out});
    EXPECT_EQ(r.exit_code, 0) << out << ": " << r.err;
    return out;
  };
  const std::string p1 = part(s.dir.path("ref-p1.vcf"), s.ref, "c1");
  const std::string p2 = part(s.dir.path("ref-p2.vcf"), s.ref, "c2");
  std::string baseline, err;
  ASSERT_EQ(merge("Genotyper", s.dir.path("ref-m.vcf"), {p1, p2}, &baseline, &err), 0) << err;
  for (const Case& c : cases) {
    const std::string other = part(s.dir.path("ref-other.vcf"), c.ref, "c2");
    std::string records;
    const int code = merge("Genotyper", s.dir.path("ref-mo.vcf"), {p1, other}, &records, &err);
    if (c.refused) {
      EXPECT_EQ(code, 1) << c.what;
      EXPECT_NE(err.find("Genotyper: partial files " + p1 + " and " + other +
                         " come from different references: their bases differ, or the contigs beyond those of "
                         "the reads"),
                std::string::npos)
          << c.what << ": " << err;
    } else {
      EXPECT_EQ(code, 0) << c.what << ": " << err;
      EXPECT_EQ(records, baseline) << c.what;
      EXPECT_EQ(err.find("Warning"), std::string::npos) << c.what << ": " << err;
    }
  }
}

// Settings by their effect: a whole contig named alone, by its range or
// by a file of its whole length is one --interval list; another list is
// refused naming what each covers. --var_type is recorded, and named, by
// its word.
TEST(PartSettings, IntervalsByWhatTheyCoverAndTheVariantTypeByItsWord) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim");
  Sample& s = sample();
  const std::string bed = s.dir.write("whole.bed", "c1\t0\t40000\nc2\t0\t20000\n");
  const std::string i = "--interval";
  checkSpellings("Genotyper", {i, "c1,c2"}, {"--var_type", "both"},
                 {
                     {"the contigs by their whole ranges", {i, "c1:1-40000,c2:1-20000"}, {"--var_type", "both"}, {}, ""},
                     {"a range past the contig's end", {i, "c1,c2:1-25000"}, {"--var_type", "both"}, {}, ""},
                     {"a file of the whole contigs", {i, bed}, {"--var_type", "both"}, {}, ""},
                     {"less of c2", {i, "c1,c2:1-10000"}, {"--var_type", "both"}, {},
                      "--interval lists differ: c1:1-40000,c2:1-20000 (60000 bases) in "},
                     {"another variant type", {i, "c1,c2"}, {"--var_type", "snp"}, {}, "--var_type is both in "},
                 });
}

// A part's stamp as a later build or damage leaves it: a later version is
// refused naming the part as a later build's, whatever its settings; a
// field written twice is damage, refused naming the part; a field this
// build does not know is a later writer's, and the part merges.
TEST(PartSettings, ALaterBuildsPartIsRefusedADamagedStampNamedAnUnknownFieldSkipped) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bwa", "wgsim");
  Sample& s = sample();
  const std::vector<std::string> algo = {"--algo", "Genotyper"};
  const std::string p1 = runPart(s.dir.path("l-p1.vcf"), "c1", {}, algo);
  const std::string p2 = runPart(s.dir.path("l-p2.vcf"), "c2", {}, algo);
  std::string baseline, err;
  ASSERT_EQ(merge("Genotyper", s.dir.path("l-m.vcf"), {p1, p2}, &baseline, &err), 0) << err;
  const std::string version = " version=" + std::to_string(kPartStampVersion);
  const std::string later = " version=" + std::to_string(kPartStampVersion + 1);
  const std::string edited = s.dir.path("l-edited.vcf");
  struct Case {
    const char* what;
    std::string sed;      // applied to p2's stamp line
    std::string refusal;  // empty: merges to the baseline's output
  } cases[] = {
      {"a later version", "s/" + version + "$/" + later + "/",
       "Genotyper: partial file " + edited + " was written by a later build (stamp version " +
           std::to_string(kPartStampVersion + 1) + ", this build reads up to version " +
           std::to_string(kPartStampVersion) + "); merge it with that build"},
      {"a later version with other settings", "s/" + version + "$/" + later + "/;s/--call_conf:30/--call_conf:0/",
       "Genotyper: partial file " + edited + " was written by a later build"},
      {"the version twice", "s/$/" + version + "/",
       "Genotyper: " + edited + ": malformed part line: field version appears twice"},
      {"the algo twice", "s/$/ algo=Genotyper/", "Genotyper: " + edited + ": malformed part line: field algo appears twice"},
      {"the regions twice", "s/ regions=/ regions=1\\/c2:1-20000 regions=/",
       "Genotyper: " + edited + ": malformed part line: field regions appears twice"},
      {"a setting twice", "s/--call_conf:30/--call_conf:30,--call_conf:30/",
       "Genotyper: " + edited + ": malformed part line: setting --call_conf appears twice in settings="},
      {"a field this build does not know", "s/$/ origin=lab7/", ""},
  };
  for (const Case& c : cases) {
    shell("sed '/^##korvantaPart=/{" + c.sed + "}' '" + p2 + "' > '" + edited + "'");
    ASSERT_NE(test_support::readFile(edited), test_support::readFile(p2)) << c.what << ": the stamp was not edited";
    std::string records;
    const int code = merge("Genotyper", s.dir.path("l-ms.vcf"), {p1, edited}, &records, &err);
    if (c.refusal.empty()) {
      EXPECT_EQ(code, 0) << c.what << ": " << err;
      EXPECT_EQ(records, baseline) << c.what;
    } else {
      EXPECT_EQ(code, 1) << c.what;
      EXPECT_NE(err.find(c.refusal), std::string::npos) << c.what << ": " << err;
    }
  }
}

}  // namespace
