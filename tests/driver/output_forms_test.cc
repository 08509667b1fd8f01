// Every form a user names an output by, for every kind of output: a
// regular file, standard output into a pipe and appended to a file, a
// device, a FIFO with a reader, a symbolic link in the folder, a link to
// another filesystem, and "-". Each run ends 0 with the bytes where a shell
// redirection would put them: a descriptor written through, never
// truncated or replaced; a link left a link, its target new with a fresh
// index beside it; no index beside an output that is no regular file, and
// none stale anywhere. Kinds with side outputs (files named after the
// output) make them beside a file or a link, none for /dev/null, and are
// refused before the run for a descriptor or a FIFO, which has no place
// for them: nothing written, nothing made.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "driver/onco/somatic_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

const std::string kDriver = KORV_DRIVER_BIN;
constexpr const char* kJunk = "an earlier run's bytes\n";

std::string shq(const std::string& s) { return "'" + s + "'"; }

// Exit status of `cmd` run by /bin/sh.
int sh(const std::string& cmd) {
  int code = -1;
  test_support::runCommand(cmd, &code);
  return code;
}

struct Kind {
  const char* name;
  std::vector<std::string> words;  // the algo and its options
  std::string file;                // a name of the kind
  // The index kinds a reader of the kind takes: the first is the one a
  // regular output gets, the others must not lie beside it.
  std::vector<std::string> indexes;
  const char* records;  // command printing the records of $F (and of its side outputs)
  // Suffixes of the side outputs, named after the output; the first is
  // the first a refusal names.
  std::vector<std::string> sides = {};
  bool mainFile = true;  // the output's own name is written (not a prefix only)
  bool reads = true;     // the run reads the tumour BAM
};

// What the kinds with side outputs read besides the reads: CNV's targets
// and panel (made from a table of ten normals), and an indexed call set
// for CollectVCMetrics. Made once.
struct SideInputs {
  TempDir dir;
  std::string targets, panel, calls;
  SideInputs() {
    const SomaticGenome& g = genome();
    std::string bed, table = "contig\tstart\tstop\tname";
    for (int n = 0; n < 10; ++n) table += "\tN" + std::to_string(n);
    table += "\n";
    int t = 0;
    for (const auto& [contig, length] : g.contigs)
      for (int start = 500; start + 700 < length; start += 1000, ++t) {
        const std::string row = contig + "\t" + std::to_string(start) + "\t" + std::to_string(start + 200) +
                                "\tT" + std::to_string(t);
        bed += row + "\n";
        table += row;
        for (int n = 0; n < 10; ++n) table += "\t" + std::to_string(250 + (t * 7 + n * 13) % 40 + n);
        table += "\n";
      }
    targets = dir.write("targets.bed", bed);
    const std::string normals = dir.write("normals.tsv", table);
    panel = dir.path("pon.h5");
    const ProgramResult r = runProgram(kDriver, {"-r", g.ref, "--algo", "CNV", "--target", targets, "--target_padding", "0",
                                                 "--coverage", normals, "--create_pon", panel});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string vcf = "##fileformat=VCFv4.2\n";
    for (const auto& [contig, length] : g.contigs)
      vcf += "##contig=<ID=" + contig + ",length=" + std::to_string(length) + ">\n";
    vcf += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    for (const Site& site : g.sites)
      vcf += site.contig + "\t" + std::to_string(site.pos) + "\t.\t" + site.ref + "\t" + site.alt +
             "\t50\tPASS\t.\tGT\t" + (site.somatic ? "0/1" : "1/1") + "\n";
    const std::string text = dir.write("calls.vcf", vcf);
    calls = text + ".gz";
    int code = -1;
    const std::string out =
        test_support::runCommand("bgzip -c " + shq(text) + " >" + shq(calls) + " && tabix -p vcf " + shq(calls) +
                                     " 2>&1",
                                 &code);
    EXPECT_EQ(code, 0) << out;
  }
};

const SideInputs& sideInputs() {
  static SideInputs* s = new SideInputs;
  return *s;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"text", {"AlignmentStat"}, "m.txt", {}, "grep -v '^#' \"$F\""},
      {"VCF", {"Genotyper"}, "v.vcf", {".idx", ".tbi"}, "bcftools view -H \"$F\""},
      {"GVCF", {"Vorodazivu", "--emit_mode", "gvcf"}, "g.g.vcf.gz", {".tbi", ".idx"}, "bcftools view -H \"$F\""},
      {"BAM", {"ReadWriter"}, "r.bam", {".bai"}, "samtools view \"$F\""},
      {"CRAM", {"ReadWriter", "--output_format", "CRAM"}, "r.cram", {".crai"},
       "samtools view -T \"$R\" \"$F\""},
      {"coverage with reports",
       {"CoverageMetrics"},
       "cov.txt",
       {},
       "cat \"$F\" \"$F.sample_summary\" \"$F.sample_statistics\" \"$F.sample_cumulative_coverage_counts\" "
       "\"$F.sample_cumulative_coverage_proportions\" \"$F.sample_interval_summary\" "
       "\"$F.sample_interval_statistics\"",
       {".sample_summary", ".sample_statistics", ".sample_cumulative_coverage_counts",
        ".sample_cumulative_coverage_proportions", ".sample_interval_summary", ".sample_interval_statistics"}},
      {"CNV call",
       {"CNV", "--target", sideInputs().targets, "--target_padding", "0", "--pon", sideInputs().panel},
       "cnv.tsv",
       {},
       "cat \"$F\" \"$F.targetWeights\" \"$F.tn.tsv\"",
       {".targetWeights", ".tn.tsv"}},
      {"SV evidence",
       {"TNsv", "--tumor_sample", "TUMOR"},
       "ev",
       {},
       // The fixture holds no structural variant: its evidence files are
       // their headers (whose command lines differ by the output's name).
       "samtools view -c \"$F.bam\" && bcftools view -h \"$F.data.vcf.gz\" | wc -l && bcftools view -H "
       "\"$F.data.vcf.gz\" && bcftools view -h \"$F.mat.vcf.gz\" | wc -l && bcftools view -H \"$F.mat.vcf.gz\"",
       {".data.vcf.gz", ".bam", ".mat.vcf.gz"},
       false},
      {"call-set metrics",
       {"CollectVCMetrics", "-v", sideInputs().calls, "-d", sideInputs().calls},
       "vcm",
       {},
       "cat \"$F.variant_calling_summary_metrics\" \"$F.variant_calling_detail_metrics\"",
       {".variant_calling_summary_metrics", ".variant_calling_detail_metrics"},
       false,
       false},
  };
  return k;
}

std::string records(const Kind& k, const std::string& path) {
  int code = 0;
  std::string out =
      test_support::runCommand("F=" + shq(path) + "; R=" + shq(genome().ref) + "; " + k.records, &code);
  EXPECT_EQ(code == 0 || std::string(k.name) == "text", true) << k.name << " records of " << path;
  return out;
}

std::string driverCommand(const Kind& k, const std::string& output) {
  const SomaticGenome& g = genome();
  std::string cmd = shq(kDriver) + " -t 2 -r " + shq(g.ref) + (k.reads ? " -i " + shq(g.tumorBam) : "") + " --algo";
  for (const std::string& w : k.words) cmd += " " + shq(w);
  return cmd + " " + shq(output);
}

// A stale file of every index kind of `k` beside `path`.
void staleIndexes(const Kind& k, const std::string& path) {
  for (const std::string& s : k.indexes) test_support::writeFile(path + s, kJunk);
}

// `path` holds the kind's records with its own fresh index beside it, and
// no other index kind.
void expectIndexedOutput(const Kind& k, const std::string& path, const std::string& expected) {
  EXPECT_EQ(records(k, path), expected) << path;
  for (const std::string& s : k.indexes) {
    if (s == k.indexes.front()) {
      ASSERT_TRUE(fs::exists(path + s)) << path << s;
      EXPECT_NE(test_support::readFile(path + s), kJunk) << "stale " << path << s;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + s))) << "left " << path << s;
    }
  }
}

// Beside `link`, the kind's index is a link to the one beside `real`;
// no other index kind is left.
void expectIndexLinks(const Kind& k, const std::string& link, const std::string& real) {
  for (const std::string& s : k.indexes) {
    if (s == k.indexes.front()) {
      EXPECT_TRUE(fs::is_symlink(link + s)) << link << s;
      std::error_code ec;
      EXPECT_TRUE(fs::equivalent(link + s, real + s, ec)) << link << s << " is not " << real << s;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(link + s))) << "stale " << link << s;
    }
  }
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
  return n;
}

TEST(OutputForms, EveryFormOfEveryKindIsWrittenAsAShellRedirectionWouldWriteIt) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const bool otherFs = [] {
    struct stat a, b;
    return ::stat("/dev/shm", &a) == 0 && ::stat(fs::temp_directory_path().c_str(), &b) == 0 &&
           S_ISDIR(a.st_mode) && a.st_dev != b.st_dev && ::access("/dev/shm", W_OK) == 0;
  }();
  const std::set<std::string> devBefore = names("/dev"), cwdBefore = names(fs::current_path().string());
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    TempDir d;
    fs::create_directory(d.path("out"));
    const std::string out = d.path("out/");

    // A regular file over an earlier one: the reference for the others.
    test_support::writeFile(out + k.file, kJunk);
    staleIndexes(k, out + k.file);
    ASSERT_EQ(sh(driverCommand(k, out + k.file) + " 2>" + shq(d.path("err"))), 0)
        << test_support::readFile(d.path("err"));
    const std::string expected = records(k, out + k.file);
    ASSERT_FALSE(expected.empty());
    expectIndexedOutput(k, out + k.file, expected);

    struct Form {
      const char* what;
      std::function<std::string(const std::string& dir)> run;  // shell text; leaves the bytes in dir/got
      std::string prefix, suffix;                               // around the bytes in got
    };
    const std::vector<Form> forms = {
        {"/dev/stdout into a pipe",
         [&](const std::string& dir) {
           return "{ " + driverCommand(k, "/dev/stdout") + " 2>" + shq(dir + "/err") + "; echo $? >" +
                  shq(dir + "/rc") + "; } | cat >" + shq(dir + "/got");
         },
         "", ""},
        {"- into a pipe",
         [&](const std::string& dir) {
           return "{ " + driverCommand(k, "-") + " 2>" + shq(dir + "/err") + "; echo $? >" + shq(dir + "/rc") +
                  "; } | cat >" + shq(dir + "/got");
         },
         "", ""},
        {"/dev/stdout appended to a file",
         [&](const std::string& dir) {
           return "printf 'old\\n' >" + shq(dir + "/got") + "; { echo keep; " + driverCommand(k, "/dev/stdout") +
                  " 2>" + shq(dir + "/err") + "; echo $? >" + shq(dir + "/rc") + "; echo after; } >>" +
                  shq(dir + "/got");
         },
         "old\nkeep\n", "after\n"},
        {"/dev/fd/3 to a file",
         [&](const std::string& dir) {
           return "{ " + driverCommand(k, "/dev/fd/3") + " 2>" + shq(dir + "/err") + "; echo $? >" +
                  shq(dir + "/rc") + "; } 3>" + shq(dir + "/got");
         },
         "", ""},
        {"a FIFO with a reader",
         [&](const std::string& dir) {
           const std::string fifo = dir + "/" + k.file;
           // A refused run never opens the FIFO: its reader is ended, not
           // left waiting for a writer.
           return "mkfifo " + shq(fifo) + " && { cat " + shq(fifo) + " >" + shq(dir + "/got") + " & " +
                  driverCommand(k, fifo) + " 2>" + shq(dir + "/err") + "; echo $? >" + shq(dir + "/rc") +
                  (k.sides.empty() ? "" : "; kill $! 2>/dev/null") + "; wait; }";
         },
         "", ""},
    };
    // Nothing named after an output in /dev or the working directory.
    auto expectNothingMadeFromADescriptorsName = [&] {
      for (const std::string& n : names("/dev"))
        for (const char* stem : {"null", "stdout", "stderr", "fd"})
          EXPECT_TRUE(n == stem || n.rfind(stem, 0) != 0 || devBefore.count(n)) << "/dev/" << n;
      for (const std::string& n : names(fs::current_path().string()))
        EXPECT_TRUE(n.rfind("-", 0) != 0 || cwdBefore.count(n)) << "a file named " << n;
    };
    for (const Form& f : forms) {
      SCOPED_TRACE(f.what);
      TempDir w;
      sh(f.run(w.path()));
      const std::string err = test_support::readFile(w.path("err"));
      std::string got = test_support::readFile(w.path("got"));
      if (!k.sides.empty()) {
        // Refused before the run, naming the side outputs and how to place
        // them: nothing reaches the descriptor or the FIFO.
        EXPECT_EQ(test_support::readFile(w.path("rc")), "1\n") << err;
        EXPECT_NE(err.find(k.sides.front() + ","), std::string::npos) << err;
        EXPECT_NE(err.find("cannot be made; "), std::string::npos) << err;
        EXPECT_EQ(got, f.prefix + f.suffix);
      } else {
        ASSERT_EQ(test_support::readFile(w.path("rc")), "0\n") << err;
        ASSERT_GE(got.size(), f.prefix.size() + f.suffix.size());
        EXPECT_EQ(got.substr(0, f.prefix.size()), f.prefix);
        EXPECT_EQ(got.substr(got.size() - f.suffix.size()), f.suffix);
        test_support::writeFile(w.path("bytes"),
                                got.substr(f.prefix.size(), got.size() - f.prefix.size() - f.suffix.size()));
        EXPECT_EQ(records(k, w.path("bytes")), expected);
      }
      // Nothing beside what was written: no index, no scratch, no side output.
      std::set<std::string> left = names(w.path());
      for (const char* n : {"rc", "err", "got", "bytes"}) left.erase(n);
      left.erase(k.file);  // the FIFO itself
      EXPECT_TRUE(left.empty()) << *left.begin();
      expectNothingMadeFromADescriptorsName();
    }

    // A device: nothing beside it, as root too; side outputs go nowhere.
    {
      SCOPED_TRACE("/dev/null");
      ASSERT_EQ(sh(driverCommand(k, "/dev/null") + " 2>" + shq(d.path("err"))), 0)
          << test_support::readFile(d.path("err"));
      expectNothingMadeFromADescriptorsName();
    }

    // Links: the link stays, its target gets the data with a fresh index
    // beside it, and neither the link nor the target keeps a stale index:
    // beside the link, where readers look, a link to the fresh one.
    std::vector<std::pair<std::string, std::string>> targets = {{"a link in the folder", out + "real_" + k.file}};
      if (otherFs) {
      std::string tmpl = "/dev/shm/korv_forms_XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      targets.push_back({"a link to another filesystem", tmpl + "/real_" + k.file});
    }
    for (const auto& [what, real] : targets) {
      SCOPED_TRACE(what);
      const std::string link = out + "link_" + k.file;
      fs::remove(link);
      test_support::writeFile(real, kJunk);
      staleIndexes(k, real);
      staleIndexes(k, link);
      fs::create_symlink(real, link);
      ASSERT_EQ(sh(driverCommand(k, link) + " 2>" + shq(d.path("err"))), 0) << test_support::readFile(d.path("err"));
      EXPECT_TRUE(fs::is_symlink(link));
      if (k.sides.empty()) {
        expectIndexedOutput(k, real, expected);
        expectIndexLinks(k, link, real);
      } else {
        // Named after the output as given: beside the link, none beside
        // its target, which gets the output's own bytes.
        EXPECT_EQ(records(k, link), expected);
        EXPECT_EQ(test_support::readFile(real) != kJunk, k.mainFile);
        for (const std::string& side : k.sides) EXPECT_FALSE(fs::exists(fs::symlink_status(real + side))) << side;
      }
      for (const std::string& dir : {fs::path(real).parent_path().string(), out})
        for (const std::string& n : names(dir)) EXPECT_EQ(n.find(".korv_"), std::string::npos) << dir << "/" << n;
    }
    if (otherFs) fs::remove_all(fs::path(targets.back().second).parent_path());
  }
}

// Side outputs that options name elsewhere or leave out need no place
// beside the output: a run into standard output is written through it.
// One still named after "-" is refused, with the option that names it.
TEST(OutputForms, SideOutputsNamedElsewhereOrLeftOutLetADescriptorOutputRun) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  struct Case {
    const char* what;
    std::vector<std::string> words;
    const char* rc;
    std::string says;               // in the messages
    std::vector<std::string> made;  // in the working directory
  };
  const std::vector<Case> cases = {
      {"coverage without reports",
       {"CoverageMetrics", "--omit_sample_stat", "--omit_locus_stat", "--omit_interval_stat"},
       "0\n",
       "",
       {}},
      {"evidence files all named by options",
       {"TNsv", "--tumor_sample", "TUMOR", "--data_tmp_output", "d.vcf.gz", "--bam_tmp_output", "e.bam",
        "--mate_tmp_output", "m.vcf.gz"},
       "0\n",
       "",
       {"d.vcf.gz", "e.bam", "m.vcf.gz"}},
      {"an evidence file named after the base",
       {"TNsv", "--tumor_sample", "TUMOR", "--data_tmp_output", "d.vcf.gz", "--bam_tmp_output", "e.bam"},
       "1\n",
       "TNsv: output - is standard output, beside which the files named after it (-.mat.vcf.gz) cannot be made; "
       "name them with --mate_tmp_output, ",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::string cmd = "cd " + shq(d.path()) + " && { " + shq(kDriver) + " -t 2 -r " + shq(g.ref) + " -i " +
                      shq(g.tumorBam) + " --algo";
    for (const std::string& w : c.words) cmd += " " + shq(w);
    cmd += " - 2>err; echo $? >rc; } | cat >got";
    sh(cmd);
    const std::string err = test_support::readFile(d.path("err"));
    EXPECT_EQ(test_support::readFile(d.path("rc")), c.rc) << err;
    if (!c.says.empty()) {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    if (c.words.front() == "CoverageMetrics") {
      EXPECT_EQ(test_support::readFile(d.path("got")).rfind("Locus\tTotal_Depth", 0), 0u);
    }
    for (const std::string& n : names(d.path())) EXPECT_NE(n.rfind("-", 0), 0u) << n;
    for (const std::string& m : c.made) EXPECT_TRUE(fs::exists(d.path(m))) << m;
  }
}

// A set whose VCF is reached through a link into another filesystem (a
// tmpfs) beside a table in the folder: a stop sent as the first output goes
// into place is held over the renames, and the run dies of it with every
// output new, the target's index fresh and a link to it beside the link.
TEST(OutputForms, StopOverTheRenamesOfALinkIntoAnotherFilesystemLeavesEveryOutputNew) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  struct stat shmStat, tmpStat;
  if (::stat("/dev/shm", &shmStat) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmpStat) != 0 ||
      shmStat.st_dev == tmpStat.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm on a filesystem of its own";
  const SomaticGenome& g = genome();
  TempDir d;
  std::string tmpl = "/dev/shm/korv_forms_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string real = tmpl + "/g_real.vcf.gz", link = d.path("g.vcf.gz"), table = d.path("m.txt");
  test_support::writeFile(real, kJunk);
  test_support::writeFile(real + ".tbi", kJunk);
  test_support::writeFile(link + ".tbi", kJunk);
  test_support::writeFile(table, kJunk);
  fs::create_symlink(real, link);
  const ProgramResult r =
      runProgram(kDriver, {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "Genotyper", link, "--algo", "AlignmentStat", table},
                 {{"KORVANTA_TEST_SIGNAL_AT_COMMIT", "15"}});
  EXPECT_EQ(r.signal, SIGTERM) << r.exit_code << "\n" << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(test_support::readFile(real), kJunk);
  EXPECT_NE(test_support::readFile(real + ".tbi"), kJunk);
  EXPECT_NE(test_support::readFile(table), kJunk);
  EXPECT_TRUE(fs::is_symlink(link + ".tbi"));
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(link + ".tbi", real + ".tbi", ec));
  EXPECT_EQ(names(tmpl), (std::set<std::string>{"g_real.vcf.gz", "g_real.vcf.gz.tbi"}));
  fs::remove_all(tmpl);
}

// A descriptor that is not open for writing is refused before the run
// starts, the shell's file untouched, while the same run into an open one
// writes through it.
TEST(OutputForms, DescriptorNotOpenForWritingIsRefusedBeforeTheRun) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const Kind& k = kinds()[1];
  TempDir d;
  test_support::writeFile(d.path("in.txt"), kJunk);
  const std::string err = shq(d.path("err"));
  EXPECT_NE(sh(driverCommand(k, "/dev/fd/3") + " 3<" + shq(d.path("in.txt")) + " 2>" + err), 0);
  EXPECT_NE(test_support::readFile(d.path("err")).find("cannot open file /dev/fd/3, Bad file descriptor"),
            std::string::npos)
      << test_support::readFile(d.path("err"));
  EXPECT_EQ(test_support::readFile(d.path("in.txt")), kJunk);
  EXPECT_NE(sh(driverCommand(k, "/dev/fd/97") + " 2>" + err), 0);
  EXPECT_NE(test_support::readFile(d.path("err")).find("cannot open file /dev/fd/97, Bad file descriptor"),
            std::string::npos)
      << test_support::readFile(d.path("err"));
  EXPECT_EQ(sh(driverCommand(k, "/dev/fd/3") + " 3>>" + shq(d.path("in.txt")) + " 2>" + err), 0)
      << test_support::readFile(d.path("err"));
  EXPECT_EQ(test_support::readFile(d.path("in.txt")).rfind(kJunk, 0), 0u);
  EXPECT_GT(test_support::readFile(d.path("in.txt")).size(), std::string(kJunk).size());
}

}  // namespace
}  // namespace somatictest
