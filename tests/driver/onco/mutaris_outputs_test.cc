// Every variant of a Mutaris run declares its outputs while its options are
// read, so the run's output checks judge them before anything is written:
// each detector set its options allow, a tumour-only run, --given (which
// switches the structural-variant detector off) and a --shard run of each.
// For each, an output shared by name with another algo's, "-" shared with
// another algo's "-", a missing folder and a loop of links are refused
// before the run log, with nothing written; the variant's healthy run
// through a relative link to an earlier output replaces that output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/algo_builder.h"
#include "driver/output_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEarlier = "an earlier run's bytes\n";

// Mutaris's option rows, from the algo built in help mode.
std::vector<HelpRow> mutarisRows() {
  std::vector<HelpRow> rows;
  AlgoContext context;
  context.mode = kModeHelp;
  context.help_rows = &rows;
  std::string word = "Mutaris";
  char* words[] = {word.data()};
  delete algoRegistry().at("Mutaris")->create(&context, 1, words);
  return rows;
}

const HelpRow* rowOf(const std::vector<HelpRow>& rows, const std::string& option) {
  for (const HelpRow& row : rows)
    if (row.option == option) return &row;
  return nullptr;
}

struct Variant {
  std::string what;
  std::vector<std::string> driver;  // driver options before the algo
  std::vector<std::string> algo;    // Mutaris options before its output
};

// The variants: every set of detectors a run may switch off (all but one
// at most), and --given, each with a normal sample and without, each as a
// whole run and as a --shard run (which names the evidence files it keeps
// with the structural-variant detector on).
std::vector<Variant> variants(const std::string& folder) {
  const std::vector<HelpRow> rows = mutarisRows();
  const HelpRow* enable = rowOf(rows, "enable_detector");
  const HelpRow* given = rowOf(rows, "given");
  const HelpRow* normal = rowOf(rows, "normal_sample");
  EXPECT_TRUE(enable && given && normal) << "Mutaris has no --enable_detector, --given or --normal_sample row";
  if (!enable || !given || !normal) return {};
  // The detectors on when none is switched off.
  const std::vector<std::string> detectors = enable->initial;
  EXPECT_GE(detectors.size(), 2u);
  struct Setting {
    std::string what;
    std::vector<std::string> words;
    bool svOn;
  };
  std::vector<Setting> settings;
  const bool svDetector = std::find(detectors.begin(), detectors.end(), "sv") != detectors.end();
  EXPECT_TRUE(svDetector) << "no sv detector among " << detectors.size();
  for (size_t mask = 0; mask + 1 < (size_t(1) << detectors.size()); ++mask) {
    std::vector<std::string> off;
    std::string list;
    for (size_t d = 0; d < detectors.size(); ++d)
      if (mask & (size_t(1) << d)) {
        off.push_back(detectors[d]);
        list += (list.empty() ? "" : ",") + detectors[d];
      }
    const bool svOn = svDetector && std::find(off.begin(), off.end(), "sv") == off.end();
    if (off.empty())
      settings.push_back({"every detector", {}, svOn});
    else
      settings.push_back({"--disable_detector " + list, {"--disable_detector", list}, svOn});
  }
  settings.push_back({"--given", {"--" + given->option, sideInputs().calls}, false});
  std::vector<Variant> out;
  for (const Setting& s : settings)
    for (const bool pair : {true, false})
      for (const bool sharded : {false, true}) {
        Variant v;
        v.what = s.what + (pair ? ", tumour and normal" : ", tumour only") + (sharded ? ", --shard" : "");
        v.driver = {"-t", "2", "-r", genome().ref, "-i", genome().tumorBam};
        if (pair) v.driver.insert(v.driver.end(), {"-i", genome().normalBam});
        v.driver.insert(v.driver.end(), {sharded ? "--shard" : "--interval", "c2"});
        v.algo = {"--tumor_sample", "TUMOR"};
        if (pair) v.algo.insert(v.algo.end(), {"--" + normal->option, "NORMAL"});
        v.algo.insert(v.algo.end(), s.words.begin(), s.words.end());
        if (sharded && s.svOn)
          v.algo.insert(v.algo.end(), {"--sv_data_tmp_output", folder + "/ev.data.vcf.gz", "--sv_bam_tmp_output",
                                       folder + "/ev.bam", "--sv_mate_tmp_output", folder + "/ev.mat.vcf.gz"});
        out.push_back(std::move(v));
      }
  return out;
}

// The run in `folder` of the driver with `words`, its standard output
// into "stdout" there.
ProgramResult runIn(const std::string& folder, const std::vector<std::string>& words) {
  std::string command = "cd " + shq(folder) + " && exec " + shq(kDriver);
  for (const std::string& w : words) command += " " + shq(w);
  return runProgram("/bin/sh", {"-c", command + " >stdout"});
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MutarisOutputs, EveryVariantsOutputIsJudgedBeforeTheRun) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "bgzip", "tabix");
  TempDir evidence;
  const std::vector<Variant> all = variants(evidence.path());
  ASSERT_FALSE(all.empty());
  for (const Variant& v : all) {
    SCOPED_TRACE(v.what);
    TempDir d;
    test_support::writeFile(d.path("x.vcf.gz"), kEarlier);
    fs::create_symlink("b.vcf.gz", d.path("a.vcf.gz"));
    fs::create_symlink("a.vcf.gz", d.path("b.vcf.gz"));
    auto mutaris = [&](const std::string& output) {
      return with(with(v.driver, {"--algo", "Mutaris"}), with(v.algo, {output}));
    };
    struct Fault {
      const char* what;
      std::vector<std::string> words;
      std::string says;
    };
    const std::vector<Fault> faults = {
        {"a name another algo writes", with(mutaris("x.vcf.gz"), {"--algo", "Genotyper", "./x.vcf.gz"}),
         "Genotyper: output ./x.vcf.gz is also written by Mutaris"},
        {"- beside another algo's -", with(mutaris("-"), {"--algo", "AlignmentStat", "-"}),
         "AlignmentStat: output - is also written by Mutaris"},
        {"a missing folder", mutaris("none/y.vcf.gz"),
         "Mutaris: cannot open file none/y.vcf.gz, No such file or directory"},
        {"a loop of links", mutaris("a.vcf.gz"), "Mutaris: cannot open file a.vcf.gz, Too many levels of symbolic links"},
    };
    for (const Fault& f : faults) {
      SCOPED_TRACE(f.what);
      const ProgramResult r = runIn(d.path(), f.words);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find(f.says + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("sw version"), std::string::npos) << r.err;
      EXPECT_EQ(test_support::readFile(d.path("x.vcf.gz")), kEarlier);
      EXPECT_EQ(test_support::readFile(d.path("stdout")), "");
      EXPECT_FALSE(fs::exists(d.path("x.vcf.gz.tbi")));
    }
    // Healthy: a relative link to the earlier output, which the run replaces.
    fs::create_symlink("x.vcf.gz", d.path("l.vcf.gz"));
    const ProgramResult r = runIn(d.path(), mutaris("l.vcf.gz"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(d.path("l.vcf.gz")));
    EXPECT_NE(test_support::readFile(d.path("x.vcf.gz")), kEarlier);
    EXPECT_NE(shell("gzip -dc " + shq(d.path("x.vcf.gz")) + " | grep -c '^#CHROM' || true"), "0\n");
  }
}

}  // namespace
}  // namespace somatictest
