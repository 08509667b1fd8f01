// Mutaris end to end: the small-variant VCF of every synthetic level reads
// without warnings (the low-mapping-quality keys are declared wherever
// they are written), the run modes and their outputs, the summary, and
// the records' determinism over threads and sharded runs, a shard seam
// through a called region included.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

using callertest::lines;

std::string records(const std::string& vcf) { return shell("bcftools view -H '" + vcf + "'"); }

// What bcftools view says on stderr while reading the whole file.
std::string bcftoolsWarnings(const std::string& vcf) {
  return shell("bcftools view '" + vcf + "' 2>&1 >/dev/null");
}

ProgramResult runMutaris(const std::vector<std::string>& driver, const std::vector<std::string>& algo,
                         const EnvChanges& env = {}) {
  return runSomatic(driver, algo, env, "Mutaris");
}

// The usage, byte for byte (its spellings are the option table's own).
const char* const kHelp =
    "Usage for Mutaris:\n"
    "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo Mutaris [algo_options] output.vcf[.gz]\n"
    "\n"
    "Options for Mutaris:\n"
    "      --normal_sample   Normal sample name\n"
    "      --tumor_sample    Tumor sample name\n"
    "      --min_base_qual   Minimal base quality to consider (default: 10)\n"
    "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
    "                        or conservative (default: conservative)\n"
    "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
    "      --prune_factor    Pruning factor in the kmer graph (default: 2)\n"
    "  -d, --dbsnp           dbSNP file\n"
    "      --cosmic          Cosmic file\n"
    "      --pon             Panel-of-normal file\n"
    "      --min_init_tumor_lod\n"
    "                        Minimum tumorLOD for canidate selection (default: 4.0)\n"
    "      --min_init_normal_lod\n"
    "                        Minimum normalLOD for canidate selection (default: 0.5)\n"
    "      --min_tumor_lod   Minimum tumorLOD (default: 6.3)\n"
    "      --min_normal_lod  Minimum normalLOD (default: 2.2)\n"
    "      --min_dbsnp_normal_lod\n"
    "                        Minimum normalLOD at dbSNP site (default: 5.5)\n"
    "      --tumor_contamination_frac\n"
    "                        Estimated tumor contamination fraction (default: 0.)\n"
    "      --normal_contamination_frac\n"
    "                        Estimated normal contamination fraction (default: 0.)\n"
    "      --given           Call only the variants given in a vcf file\n"
    "      --sv_mask_ext     Mask range for detected sv (default: 1000)\n"
    "      --sv_map_cmd      Command to re-align low mapping qual reads\n";

TEST(MutarisRun, Usage) {
  ProgramResult r = runProgram(callertest::kTestDriver, {"--help", "--algo", "Mutaris"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, kHelp);
}

TEST(MutarisRun, EveryLevelReadsWithoutWarnings) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  for (const char* level : {"0", "1", "2", "3", "4"}) {
    const std::string out = g.dir.path(std::string("mutaris-level") + level + ".vcf.gz");
    ProgramResult r = runMutaris({"--interval", "c1:1-6000"}, {"--disable_detector", "sv", out}, {{"syndbgmode", level}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(bcftoolsWarnings(out), "") << "level " << level;
    const std::string recs = records(out);
    ASSERT_FALSE(recs.empty()) << "level " << level;
    const bool lowmq = recs.find("TLODLOWMQ=") != std::string::npos;
    EXPECT_EQ(lowmq, std::string(level) != "0") << "level " << level;
    // one biallelic record per call, with QUAL and the refined values
    for (const std::string& l : lines(recs)) {
      const std::vector<std::string> f = callertest::fields(l);
      ASSERT_GE(f.size(), 11u);
      EXPECT_EQ(f[4].find(','), std::string::npos) << l;
      EXPECT_NE(f[5], ".") << l;
      EXPECT_NE(f[7].find("NLODF="), std::string::npos) << l;
    }
  }
}

TEST(MutarisRun, RunModes) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  // The SV detector on in a plain traversal: one merged, indexed output
  // that reads without warnings; the intermediate files are gone.
  const std::string merged = g.dir.path("mutaris-both.vcf.gz");
  std::filesystem::create_directories(g.dir.path("tmp-both"));
  ProgramResult r = runMutaris({"--interval", "c2", "--temp_dir", g.dir.path("tmp-both")}, {merged});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(bcftoolsWarnings(merged), "");
  EXPECT_TRUE(std::filesystem::exists(merged + ".tbi"));
  for (const auto& e : std::filesystem::directory_iterator(g.dir.path()))
    EXPECT_EQ(e.path().filename().string().find("mutaris-both.vcf.gz_"), std::string::npos) << e.path();
  // Sharded with only the SV detector: a header-only small-variant VCF and
  // the three evidence files.
  const std::string sv = g.dir.path("mutaris-sv.vcf.gz");
  r = runMutaris({"--shard", "c2"},
                 {"--disable_detector", "snv_indel", "--sv_data_tmp_output", g.dir.path("ev.data.vcf.gz"),
                  "--sv_bam_tmp_output", g.dir.path("ev.bam"), "--sv_mate_tmp_output", g.dir.path("ev.mat.vcf.gz"), sv});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A part, which ends with the part's end line: read as text, not by bcftools.
  const std::string part = shell("gzip -dc '" + sv + "'");
  EXPECT_NE(part.find("\n#CHROM"), std::string::npos);
  EXPECT_EQ(shell("gzip -dc '" + sv + "' | grep -vc '^#' || true"), "0\n");
  for (const char* f : {"ev.data.vcf.gz", "ev.bam", "ev.mat.vcf.gz"}) EXPECT_TRUE(std::filesystem::exists(g.dir.path(f))) << f;
  // The small-variant path alone writes the positional output, and the
  // summary gives its size.
  const std::string small = g.dir.path("mutaris-small.vcf.gz");
  r = runMutaris({"--interval", "c2"}, {"--disable_detector", "sv", "--MinSVSize", "100", small});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // an option of the SV caller this build never reads is named, not
  // silently taken
  EXPECT_NE(r.err.find("Mutaris: option --MinSVSize is accepted and has no effect"), std::string::npos) << r.err;
  EXPECT_NE(records(small), "");
  EXPECT_NE(r.err.find("output file size: " + std::to_string(std::filesystem::file_size(small))), std::string::npos) << r.err;
}

// A quoted mapper command stays one valid header line; the pileup option
// is refused without the depth files it reads, naming one.
TEST(MutarisRun, CommandLineHeaderAndPileupFiles) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string out = g.dir.path("mutaris-quoted.vcf.gz");
  ProgramResult r = runMutaris({"--interval", "c1:1-6000"},
                               {"--disable_detector", "sv", "--sv_map_cmd", "sh -c 'exec bwa mem -t 4 \"$0\" -'", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(bcftoolsWarnings(out), "");
  EXPECT_NE(shell("bcftools view -h '" + out + "'").find("--sv_map_cmd sh -c 'exec bwa mem -t 4 \\\"$0\\\" -'"),
            std::string::npos);

  const std::string pileup = g.dir.path("mutaris-pileup.vcf.gz");
  r = runMutaris({"--interval", "c2"}, {"--output_sv_pileup", pileup});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("sv_normal_pileup_c1.bpu is missing"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(pileup));
}

// Two Mutaris groups of one run keep their own synthetic-mode thresholds:
// the second group's values do not reach the first group's calls.
TEST(MutarisRun, GroupsKeepTheirOwnThresholds) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string alone = g.dir.path("mutaris-alone.vcf.gz"), first = g.dir.path("mutaris-first.vcf.gz"),
                    second = g.dir.path("mutaris-second.vcf.gz");
  ASSERT_EQ(runMutaris({"--interval", "c1:1-6000"}, {"--disable_detector", "sv", "--syn_mode", alone}).exit_code, 0);
  ProgramResult r = runMutaris({"--interval", "c1:1-6000"},
                               {"--disable_detector", "sv", "--syn_mode", first, "--algo", "Mutaris", "--tumor_sample",
                                "TUMOR", "--normal_sample", "NORMAL", "--disable_detector", "sv", "--syn_mode",
                                "--snv:syn_min_tlod_lowmq", "1000", "--indel:syn_min_tlod_lowmq", "1000", second});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string mine = records(alone);
  ASSERT_NE(mine.find("\tPASS\t"), std::string::npos) << mine;
  EXPECT_EQ(records(first), mine);
  EXPECT_EQ(records(second).find("\tPASS\t"), std::string::npos);
}

TEST(MutarisRun, RecordsAreTheSameForThreadsAndShards) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string one = g.dir.path("mutaris-t1.vcf.gz"), four = g.dir.path("mutaris-t4.vcf.gz");
  ASSERT_EQ(runMutaris({"-t", "1"}, {"--disable_detector", "sv", one}).exit_code, 0);
  ASSERT_EQ(runMutaris({"-t", "4", "--traverse_param", "1000/100"}, {"--disable_detector", "sv", four}).exit_code, 0);
  const std::string single = records(one);
  ASSERT_NE(single.find("c1\t8700\t"), std::string::npos) << single;
  EXPECT_EQ(records(four), single);
  // The seam at 8690 cuts the region of the call at 8700: both shards
  // genotype it, only the second writes it.
  const char* shards[] = {"c1:1-8690", "c1:8691-16000", "c2"};
  std::vector<std::string> args = {"--algo", "Mutaris", "--merge", g.dir.path("mutaris-merged.vcf.gz")};
  for (int i = 0; i < 3; ++i) {
    const std::string part = g.dir.path("mutaris-part" + std::to_string(i) + ".vcf.gz");
    ProgramResult r = runMutaris({"-t", "2", "--shard", shards[i]}, {"--disable_detector", "sv", part});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    args.push_back(part);
  }
  // (a part holds block lines bcftools does not read: its records raw)
  EXPECT_EQ(shell("gzip -dc '" + args[4] + "' | grep -v '^#'").find("\t8700\t"), std::string::npos);
  EXPECT_NE(shell("gzip -dc '" + args[5] + "' | grep -v '^#'").find("\t8700\t"), std::string::npos);
  ProgramResult m = runProgram(callertest::kTestDriver, args);
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(records(args[3]), single);

  // The small-variant merge of parts: one part gives its records under a
  // fresh index; the last merge option decides; parts named out of genome
  // order are put in it by the shard each records; a part given twice is
  // refused rather than written twice.
  const std::string out = g.dir.path("mutaris-merge-mode.vcf.gz");
  auto body = [](const std::string& vcf) { return shell("gzip -dc '" + vcf + "' | grep -v '^#'"); };
  struct Case {
    const char* what;
    std::vector<std::string> words;
    int exit;
    std::string text;  // in stderr (exit 1) or the output's lines after its header (exit 0)
  } cases[] = {
      {"single part", {"--merge", out, args[4]}, 0, body(args[4])},
      {"merge_sv_mate then merge", {"--merge_sv_mate", "--merge", out, args[4], args[5], args[6]}, 0, body(args[3])},
      {"parts out of order", {"--merge", out, args[6], args[5], args[4]}, 0, body(args[3])},
      {"a part twice", {"--merge", out, args[4], args[5], args[4]}, 1,
       "Mutaris: partial file " + args[4] + " is given twice"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(out);
    std::filesystem::remove(out + ".tbi");
    std::vector<std::string> words = {"--algo", "Mutaris"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ProgramResult mm = runProgram(callertest::kTestDriver, words);
    ASSERT_EQ(mm.exit_code, c.exit) << c.what << ": " << mm.err;
    if (c.exit != 0) {
      EXPECT_NE(mm.err.find(c.text), std::string::npos) << c.what << ": " << mm.err;
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(out + ".tbi")) << c.what;
    EXPECT_EQ(body(out), c.text) << c.what;
  }
}

// Both detectors: the merged output is the same for -t 1 and -t 4, and for
// three sharded runs whose parts are joined by the three merge modes and
// finished by sv_solver.
TEST(MutarisRun, MergedOutputOverThreadsAndShards) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  const std::string one = g.dir.path("both-t1.vcf.gz"), four = g.dir.path("both-t4.vcf.gz");
  ASSERT_EQ(runMutaris({"-t", "1"}, {"--sv_mask_ext", "200", one}).exit_code, 0);
  ASSERT_EQ(runMutaris({"-t", "4"}, {"--sv_mask_ext", "200", four}).exit_code, 0);
  const std::string single = records(one);
  EXPECT_EQ(records(four), single);

  const char* shards[] = {"c1:1-8690", "c1:8691-16000", "c2"};
  std::vector<std::string> small = {"--algo", "Mutaris", "--merge", g.dir.path("both-small.vcf.gz")};
  std::vector<std::string> data = {"--algo", "Mutaris", "--merge_sv_data", g.dir.path("both-ev.data.vcf.gz")};
  std::vector<std::string> mate = {"--algo", "Mutaris", "--merge_sv_mate", g.dir.path("both-ev.mat.vcf.gz")};
  std::vector<std::string> bams;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string part = g.dir.path("both-part" + n + ".vcf.gz");
    ProgramResult r = runMutaris(
        {"-t", "2", "--shard", shards[i]},
        {"--sv_data_tmp_output", g.dir.path("both-ev" + n + ".data.vcf.gz"), "--sv_bam_tmp_output",
         g.dir.path("both-ev" + n + ".bam"), "--sv_mate_tmp_output", g.dir.path("both-ev" + n + ".mat.vcf.gz"), part});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    small.push_back(part);
    data.push_back(g.dir.path("both-ev" + n + ".data.vcf.gz"));
    mate.push_back(g.dir.path("both-ev" + n + ".mat.vcf.gz"));
    bams.push_back(g.dir.path("both-ev" + n + ".bam"));
  }
  std::swap(data[4], data[6]);  // evidence parts are taken in any order
  for (const auto* words : {&small, &data, &mate}) {
    ProgramResult r = runProgram(callertest::kTestDriver, *words);
    ASSERT_EQ(r.exit_code, 0) << (*words)[2] << ": " << r.err;
  }
  const std::string bam = g.dir.path("both-ev.bam");
  ASSERT_EQ(shell("samtools merge -f -o '" + bam + "' '" + bams[0] + "' '" + bams[1] + "' '" + bams[2] +
                  "' && samtools index '" + bam + "' && echo ok"),
            "ok\n");
  const std::string solved = g.dir.path("both-solved.vcf.gz");
  ProgramResult r = runMutaris({}, {"--sv_mask_ext", "200", "--sv_solver", "--pre_output", small[3],
                                    "--sv_data_tmp_output", data[3], "--sv_bam_tmp_output", bam,
                                    "--sv_mate_tmp_output", mate[3], solved});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(records(solved), single);
  // files named by options stay
  for (const std::string& f : {small[3], data[3], mate[3], bam}) EXPECT_TRUE(std::filesystem::exists(f)) << f;

  // The joined evidence keeps what its parts record, and the solver holds
  // its own settings to them: --min_map_qual 30 (which sets the SV
  // evidence threshold too) over the default shards' evidence is refused
  // before anything is written, naming each setting and the file; the
  // solver's own settings (--sv_mask_ext, --keep_tmp_output) may differ.
  EXPECT_NE(shell("bgzip -dc '" + data[3] + "' | grep -c '^##korvantaSettings=algo=Mutaris '"), "0\n");
  const std::string refused = g.dir.path("both-refused.vcf.gz");
  r = runMutaris({}, {"--min_map_qual", "30", "--sv_solver", "--pre_output", small[3], "--sv_data_tmp_output", data[3],
                      "--sv_bam_tmp_output", bam, "--sv_mate_tmp_output", mate[3], refused});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Mutaris: " + data[3] + " was made with other settings than this run: --min_maq_sv is 6 in " +
                       data[3] + ", 30 in this run; --min_map_qual is 20 in " + data[3] + ", 30 in this run"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(refused));
  r = runMutaris({}, {"--sv_mask_ext", "200", "--keep_tmp_output", "--sv_solver", "--pre_output", small[3],
                      "--sv_data_tmp_output", data[3], "--sv_bam_tmp_output", bam, "--sv_mate_tmp_output", mate[3],
                      refused});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(records(refused), single);
}

// With the structural-variant detector off, the detector's settings
// change no record: parts that differ only in them merge. With it on they
// count.
TEST(MutarisRun, SvSettingsCountOnlyWithTheDetectorOn) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  SomaticGenome& g = genome();
  auto part = [&](const std::string& name, const char* shard, std::vector<std::string> words) {
    const std::string out = g.dir.path(name + ".vcf.gz");
    if (std::find(words.begin(), words.end(), "--disable_detector") == words.end())
      words.insert(words.end(), {"--sv_data_tmp_output", g.dir.path(name + ".data.vcf.gz"), "--sv_bam_tmp_output",
                                 g.dir.path(name + ".bam"), "--sv_mate_tmp_output", g.dir.path(name + ".mat.vcf.gz")});
    words.push_back(out);
    const ProgramResult r = runMutaris({"--shard", shard}, words);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    return out;
  };
  auto merged = [&](const std::vector<std::string>& parts, std::string* err) {
    std::vector<std::string> words = {"--algo", "Mutaris", "--merge", g.dir.path("svoff-m.vcf.gz")};
    words.insert(words.end(), parts.begin(), parts.end());
    std::filesystem::remove(words[3]);
    const ProgramResult r = runProgram(callertest::kTestDriver, words);
    *err = r.err;
    return r.exit_code;
  };
  const std::vector<std::string> off = {"--disable_detector", "sv"};
  const std::string p1 = part("svoff-p1", "c1", off);
  const std::string p2 = part("svoff-p2", "c2", {"--disable_detector", "SV", "--min_maq_sv", "20", "--min_mut_len",
                                                  "5", "--max_isize", "900"});
  std::string err;
  EXPECT_EQ(merged({p1, p2}, &err), 0) << err;
  const std::string on1 = part("svon-p1", "c1", {});
  const std::string on2 = part("svon-p2", "c2", {"--min_maq_sv", "20"});
  EXPECT_EQ(merged({on1, on2}, &err), 1);
  EXPECT_NE(err.find("are parts of different runs: --min_maq_sv is 6 in " + on1 + ", 20 in " + on2), std::string::npos)
      << err;
}

// The names in `dir`, sorted; directories end in "/".
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

// The output given a link to a device is written through the link: a full
// device fails the run, which names the path, and the link stays; nothing
// of the run is left beside it. (The files the run reads back may be no
// device: ReadBackFilesAreRegularFiles.)
TEST(MutarisRun, OutputLinkedToAFullDeviceFailsAndStays) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  genome();
  for (const char* option : {""}) {
    SCOPED_TRACE(*option ? option : "positional output");
    TempDir d;
    const std::string link = d.path("full");
    std::filesystem::create_symlink("/dev/full", link);
    std::vector<std::string> words;
    if (*option) words = {option, link};
    words.push_back(*option ? d.path("out.vcf.gz") : link);
    ProgramResult r = runMutaris({"--interval", "c2"}, words);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(link), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(listing(d.path()), std::vector<std::string>{"full"});
  }
}

// The files a traversal writes and then reads back (the small-variant VCF
// for the merge, the evidence files for the SV call) must be regular files:
// a device, a FIFO (whose reader takes the bytes), standard output or a
// link to a device is refused before the run, naming the option and the
// path, every file as it was. A path that does not exist yet, an existing
// file and a link to a file in another writable folder are written and
// read back.
TEST(MutarisRun, ReadBackFilesAreRegularFiles) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  genome();
  const std::vector<std::string> options = {"--pre_output", "--sv_data_tmp_output", "--sv_bam_tmp_output",
                                            "--sv_mate_tmp_output"};
  // Names of the form the options take when they are healthy.
  const std::vector<std::string> names = {"pre.vcf.gz", "ev.data.vcf.gz", "ev.bam", "ev.mat.vcf.gz"};
  struct Refused {
    const char* what;
    std::string path;  // "" : made in the folder by the case
  };
  for (const Refused& c : std::vector<Refused>{{"device", "/dev/null"},
                                               {"FIFO with a reader", ""},
                                               {"link to a device", ""},
                                               {"standard output", "-"},
                                               {"standard output by name", "/dev/stdout"},
                                               {"descriptor", "/dev/fd/1"}})
    for (const std::string& option : options) {
      SCOPED_TRACE(std::string(c.what) + " as " + option);
      TempDir d;
      std::string path = c.path;
      std::thread reader;
      if (std::string(c.what) == "FIFO with a reader") {
        path = d.path("fifo");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Reads whatever a run writes into the FIFO, until its writer closes.
        reader = std::thread([path] {
          const int fd = ::open(path.c_str(), O_RDONLY);
          char buf[4096];
          while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
          }
          if (fd >= 0) ::close(fd);
        });
      } else if (std::string(c.what) == "link to a device") {
        path = d.path("null");
        std::filesystem::create_symlink("/dev/null", path);
      }
      const std::vector<std::string> before = listing(d.path());
      // A run that got past the refusal fails at its mapper instead of
      // reading the FIFO back for ever.
      ProgramResult r =
          runMutaris({"--interval", "c2"}, {"--sv_map_cmd", "false", option, path, d.path("out.vcf.gz")});
      if (reader.joinable()) {
        // Lets a reader still waiting for a writer see the end.
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd >= 0) ::close(fd);
        reader.join();
      }
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find("Mutaris: " + option + " " + path + " is read back by the run and must be a regular file"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(listing(d.path()), before);
      for (const char* index : {".tbi", ".idx", ".bai", ".csi"})
        EXPECT_FALSE(std::filesystem::exists(path + index)) << path + index;
    }

  // The healthy look-alikes, all four options at once.
  for (const char* form : {"new file", "existing file", "link to a file elsewhere"}) {
    SCOPED_TRACE(form);
    TempDir d;
    std::filesystem::create_directories(d.path("real"));
    std::vector<std::string> words, written;
    for (size_t i = 0; i < options.size(); ++i) {
      const std::string path = d.path(names[i]);
      std::string target = path;
      if (std::string(form) == "existing file") {
        test_support::writeFile(path, "earlier\n");
      } else if (std::string(form) != "new file") {
        target = d.path("real/" + names[i]);
        test_support::writeFile(target, "earlier\n");
        std::filesystem::create_symlink(target, path);
      }
      words.insert(words.end(), {options[i], path});
      written.push_back(target);
    }
    words.push_back(d.path("out.vcf.gz"));
    ProgramResult r = runMutaris({"--interval", "c2"}, words);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(shell("bcftools view -h '" + d.path("out.vcf.gz") + "'").find("#CHROM"), std::string::npos);
    for (size_t i = 0; i < options.size(); ++i) {
      SCOPED_TRACE(options[i]);
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(written[i])));
      const std::string header = names[i].ends_with(".bam") ? shell("samtools view -H '" + written[i] + "'")
                                                            : shell("bcftools view -h '" + written[i] + "'");
      EXPECT_NE(header.find(names[i].ends_with(".bam") ? "@SQ" : "#CHROM"), std::string::npos) << header;
      if (std::string(form) == "link to a file elsewhere") {
        EXPECT_TRUE(std::filesystem::is_symlink(d.path(names[i])));
      }
    }
  }
}

// The small-variant VCF (--pre_output) on the output's path, by any
// spelling: the merged output would replace it. Refused before the run,
// as two SV outputs on one path are; the file there stays.
TEST(MutarisRun, PreOutputOnTheOutputPathIsRefused) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  genome();
  TempDir d;
  const std::string out = d.path("out.vcf.gz");
  for (const std::string& pre : {out, d.path("./out.vcf.gz")}) {
    SCOPED_TRACE(pre);
    test_support::writeFile(out, "earlier output\n");
    ProgramResult r = runMutaris({"--interval", "c2"}, {"--pre_output", pre, out});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Mutaris: output " + pre + " is also written by Mutaris"), std::string::npos) << r.err;
    EXPECT_EQ(test_support::readFile(out), "earlier output\n");
    EXPECT_EQ(listing(d.path()), std::vector<std::string>{"out.vcf.gz"});
  }
}

// --sv_solver reads the small-variant VCF and the three evidence files,
// each with its index, and the merge modes read their parts with theirs:
// an output on any of them is refused before anything is written, naming
// it, and every file stays as it was.
TEST(MutarisRun, OutputOverAnyInputOfTheSolverOrAMergeIsRefused) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools", "tabix");
  genome();
  TempDir d;
  const std::string pre = d.path("pre.vcf.gz"), data = d.path("ev.data.vcf.gz"), mate = d.path("ev.mat.vcf.gz"),
                    bam = d.path("ev.bam");
  ProgramResult made = runMutaris({"-t", "2", "--shard", "c1,c2"}, {"--sv_data_tmp_output", data, "--sv_bam_tmp_output",
                                                                    bam, "--sv_mate_tmp_output", mate, pre});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(shell("test -e '" + bam + ".bai' || samtools index '" + bam + "'; echo ok"), "ok\n");
  for (const std::string& vcf : {pre, data, mate})
    ASSERT_EQ(shell("test -e '" + vcf + ".tbi' || tabix -p vcf '" + vcf + "'; echo ok"), "ok\n");
  const std::vector<std::string> kept = listing(d.path());
  std::map<std::string, std::string> bytes;
  for (const std::string& f : kept) bytes[f] = test_support::readFile(d.path(f));

  const std::vector<std::string> solver = {"--sv_solver", "--pre_output", pre, "--sv_data_tmp_output", data,
                                           "--sv_bam_tmp_output", bam, "--sv_mate_tmp_output", mate};
  struct Case {
    std::vector<std::string> words;  // Mutaris options before the output, or a merge with "OUT" for the output
    std::string output;
  } cases[] = {
      {solver, pre},   {solver, pre + ".tbi"},  {solver, data}, {solver, data + ".tbi"},
      {solver, mate},  {solver, mate + ".tbi"}, {solver, bam},  {solver, bam + ".bai"},
      {{"--merge", "OUT", pre}, pre + ".tbi"},
      {{"--merge_sv_data", "OUT", data}, data + ".tbi"},
      {{"--merge_sv_mate", "OUT", mate}, mate + ".tbi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " -> " + c.output);
    ProgramResult r;
    if (c.words.front() == "--sv_solver") {
      std::vector<std::string> words = c.words;
      words.push_back(c.output);
      r = runMutaris({}, words);
    } else {
      std::vector<std::string> args = {"--algo", "Mutaris"};
      for (const std::string& w : c.words) args.push_back(w == "OUT" ? c.output : w);
      r = runProgram(callertest::kTestDriver, args);
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Mutaris: output " + c.output + " is the same file as input " + c.output), std::string::npos)
        << r.err;
    EXPECT_EQ(listing(d.path()), kept);
    for (const std::string& f : kept) EXPECT_TRUE(test_support::readFile(d.path(f)) == bytes[f]) << f;
  }
}

// A failed run removes the intermediate files it made (none lands beside
// the output under a name of its own); --keep_tmp_output keeps them, in
// the run's scratch directory.
TEST(MutarisRun, FailedRunRemovesItsIntermediateFiles) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  genome();
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    TempDir d;
    std::vector<std::string> words = {"--sv_map_cmd", "false", d.path("out.vcf.gz")};
    if (keep) words.insert(words.begin(), "--keep_tmp_output");
    ProgramResult r = runMutaris({"--interval", "c2"}, words);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("exit status 1: false"), std::string::npos) << r.err;
    const std::vector<std::string> left = listing(d.path());
    if (!keep) {
      EXPECT_TRUE(left.empty()) << left.front();
      EXPECT_EQ(r.err.find("intermediate files kept"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".out.vcf.gz.tmp_", 0), 0u) << left[0];
    // The run says where they are, as a run that succeeds does.
    const std::string dir = d.path(left[0].substr(0, left[0].size() - 1));  // without listing's '/'
    EXPECT_NE(r.err.find("Mutaris: intermediate files kept in " + dir + "\n"), std::string::npos) << r.err;
    const std::vector<std::string> kept = listing(d.path(left[0]));
    EXPECT_GE(kept.size(), 4u);
  }
}

}  // namespace
}  // namespace somatictest
