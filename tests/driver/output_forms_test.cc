// Every form a user names an output by, for every kind of output: a
// regular file, standard output into a pipe and appended to a file, a
// device, a FIFO with a reader, a symbolic link in the folder, a link to
// another filesystem, and "-". Each run ends 0 with the bytes where a shell
// redirection would put them: a descriptor written through, never
// truncated or replaced; a link left a link, its target new with a fresh
// index beside it; no index beside an output that is no regular file, and
// none stale anywhere.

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
  const char* records;  // command printing the records of $F
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"text", {"AlignmentStat"}, "m.txt", {}, "grep -v '^#' \"$F\""},
      {"VCF", {"Genotyper"}, "v.vcf", {".idx", ".tbi"}, "bcftools view -H \"$F\""},
      {"GVCF", {"Vorodazivu", "--emit_mode", "gvcf"}, "g.g.vcf.gz", {".tbi", ".idx"}, "bcftools view -H \"$F\""},
      {"BAM", {"ReadWriter"}, "r.bam", {".bai"}, "samtools view \"$F\""},
      {"CRAM", {"ReadWriter", "--output_format", "CRAM"}, "r.cram", {".crai"},
       "samtools view -T \"$R\" \"$F\""},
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
  std::string cmd = shq(kDriver) + " -t 2 -r " + shq(g.ref) + " -i " + shq(g.tumorBam) + " --algo";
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
  std::set<std::string> devBefore = names("/dev");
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
           return "mkfifo " + shq(fifo) + " && { cat " + shq(fifo) + " >" + shq(dir + "/got") + " & " +
                  driverCommand(k, fifo) + " 2>" + shq(dir + "/err") + "; echo $? >" + shq(dir + "/rc") +
                  "; wait; }";
         },
         "", ""},
    };
    for (const Form& f : forms) {
      SCOPED_TRACE(f.what);
      TempDir w;
      sh(f.run(w.path()));
      ASSERT_EQ(test_support::readFile(w.path("rc")), "0\n") << test_support::readFile(w.path("err"));
      std::string got = test_support::readFile(w.path("got"));
      ASSERT_GE(got.size(), f.prefix.size() + f.suffix.size());
      EXPECT_EQ(got.substr(0, f.prefix.size()), f.prefix);
      EXPECT_EQ(got.substr(got.size() - f.suffix.size()), f.suffix);
      test_support::writeFile(w.path("bytes"), got.substr(f.prefix.size(), got.size() - f.prefix.size() - f.suffix.size()));
      EXPECT_EQ(records(k, w.path("bytes")), expected);
      // Nothing beside what was written: no index, no scratch.
      std::set<std::string> left = names(w.path());
      for (const char* n : {"rc", "err", "got", "bytes"}) left.erase(n);
      left.erase(k.file);  // the FIFO itself
      EXPECT_TRUE(left.empty()) << *left.begin();
      EXPECT_FALSE(fs::exists(fs::symlink_status(fs::current_path() / "-"))) << "a file named -";
    }

    // A device: nothing beside it, as root too.
    {
      SCOPED_TRACE("/dev/null");
      ASSERT_EQ(sh(driverCommand(k, "/dev/null") + " 2>" + shq(d.path("err"))), 0)
          << test_support::readFile(d.path("err"));
      for (const std::string& n : names("/dev"))
        EXPECT_TRUE(n == "null" || n.rfind("null", 0) != 0 || devBefore.count(n)) << "/dev/" << n;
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
      expectIndexedOutput(k, real, expected);
      expectIndexLinks(k, link, real);
      for (const std::string& dir : {fs::path(real).parent_path().string(), out})
        for (const std::string& n : names(dir)) EXPECT_EQ(n.find(".korv_"), std::string::npos) << dir << "/" << n;
    }
    if (otherFs) fs::remove_all(fs::path(targets.back().second).parent_path());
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
