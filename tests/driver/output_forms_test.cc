// Every form a user names an output by, for every kind of output: a
// regular file with an old index of every kind beside it, standard output
// into a pipe and appended to a file (also through a link to /dev/stdout),
// a device, a FIFO with a reader, a symbolic link in the folder, a dangling
// link, a chain of two links, a link to another filesystem, and "-". Each
// run ends 0 with the bytes where a shell redirection would put them: a
// descriptor written through, never truncated or replaced; a link left a
// link, its target new (made when missing) with a fresh index beside it;
// no index beside an output that is no regular file, and none stale
// anywhere. A run with a descriptor among its outputs sends nothing through
// it unless every other output is in place. Kinds with side outputs (files
// named after the output) make them beside a file or a link, none for
// /dev/null, and are refused before the run for a descriptor or a FIFO,
// which has no place for them: nothing written, nothing made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "driver/output_fixture.h"

namespace somatictest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJunk = "an earlier run's bytes\n";

struct Kind {
  const char* name;
  std::vector<std::string> words;  // the algo and its options
  std::string file;                // a name of the kind
  // The index kinds a reader of the kind takes: the first is the one a
  // regular output gets, the others must not lie beside it. A suffix after
  // '^' replaces the name's extension (r.bai for r.bam).
  std::vector<std::string> indexes;
  const char* records;  // command printing the records of $F (and of its side outputs)
  // Suffixes of the side outputs, named after the output; the first is
  // the first a refusal names.
  std::vector<std::string> sides = {};
  bool mainFile = true;  // the output's own name is written (not a prefix only)
  bool reads = true;     // the run reads the tumour BAM
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"text", {"AlignmentStat"}, "m.txt", {}, "grep -v '^#' \"$F\""},
      {"VCF", {"Genotyper"}, "v.vcf", {".idx", ".tbi", ".csi"}, "bcftools view -H \"$F\""},
      {"GVCF", {"Vorodazivu", "--emit_mode", "gvcf"}, "g.g.vcf.gz", {".tbi", ".idx", ".csi"},
       "bcftools view -H \"$F\""},
      {"BAM", {"ReadWriter"}, "r.bam", {".bai", ".csi", ".crai", "^.bai"}, "samtools view \"$F\""},
      {"CRAM", {"ReadWriter", "--output_format", "CRAM"}, "r.cram", {".crai", ".csi", "^.crai"},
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

// The index of kind `s` (Kind::indexes) beside `path`.
std::string indexName(const std::string& path, const std::string& s) {
  if (s[0] != '^') return path + s;
  return path.substr(0, path.rfind('.')) + s.substr(1);
}

// A stale file of every index kind of `k` beside `path`.
void staleIndexes(const Kind& k, const std::string& path) {
  for (const std::string& s : k.indexes) test_support::writeFile(indexName(path, s), kJunk);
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
      EXPECT_FALSE(fs::exists(fs::symlink_status(indexName(path, s)))) << "left " << indexName(path, s);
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
      // Relative beside a relative link: the pair survives a move of the
      // folder, and a copy reads its own index.
      EXPECT_EQ(fs::read_symlink(link + s, ec).is_relative(), fs::read_symlink(link, ec).is_relative())
          << link << s << " -> " << fs::read_symlink(link + s, ec);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(indexName(link, s)))) << "stale " << indexName(link, s);
    }
  }
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
  return n;
}

// A writable folder on another filesystem than the test's temporary
// folder, "" when there is none.
std::string otherFilesystemDir() {
  struct stat tmp;
  if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0) return "";
  for (const char* dir : {"/dev/shm", "/run", "/var/tmp", "/tmp", "/home", "/root"}) {
    struct stat st;
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev != tmp.st_dev && ::access(dir, W_OK) == 0)
      return dir;
  }
  return "";
}

// The regular run of `k` into `out` over an earlier output with an old
// index of every kind: the records every other form must give.
std::string regularRecords(const Kind& k, const TempDir& d, const std::string& out) {
  test_support::writeFile(out + k.file, kJunk);
  staleIndexes(k, out + k.file);
  EXPECT_EQ(sh(driverCommand(k, out + k.file) + " 2>" + shq(d.path("err"))), 0)
      << test_support::readFile(d.path("err"));
  const std::string expected = records(k, out + k.file);
  EXPECT_FALSE(expected.empty());
  expectIndexedOutput(k, out + k.file, expected);
  return expected;
}

// One output named through symbolic links: `links` are made in order,
// each (name, what it points at), the last the name the run is given. The
// links stay links, `real` gets the records with a fresh index (made when
// `real` did not exist), and beside every link lies a link to that index
// and no index of another kind.
struct LinkForm {
  std::string what;
  std::string real;
  std::vector<std::pair<std::string, std::string>> links;
  bool dangling = false;
};

void expectLinkForm(const Kind& k, const LinkForm& f, const TempDir& d, const std::string& expected) {
  SCOPED_TRACE(f.what);
  if (!f.dangling) {
    test_support::writeFile(f.real, kJunk);
    staleIndexes(k, f.real);
  }
  for (const auto& [link, to] : f.links) {
    fs::remove(link);
    staleIndexes(k, link);
    fs::create_symlink(to, link);
  }
  const std::string named = f.links.back().first;
  ASSERT_EQ(sh(driverCommand(k, named) + " 2>" + shq(d.path("err"))), 0) << test_support::readFile(d.path("err"));
  if (!k.sides.empty()) {
    // Side outputs are named after the output as given: beside the named
    // link, none beside the end of the chain, which gets the output's own
    // bytes.
    EXPECT_EQ(records(k, named), expected);
    if (f.dangling)
      EXPECT_EQ(fs::exists(f.real), k.mainFile);
    else
      EXPECT_EQ(test_support::readFile(f.real) != kJunk, k.mainFile);
    for (const std::string& side : k.sides) EXPECT_FALSE(fs::exists(fs::symlink_status(f.real + side))) << side;
    for (const auto& [link, to] : f.links) EXPECT_TRUE(fs::is_symlink(link)) << link;
  } else {
    ASSERT_TRUE(fs::exists(f.real)) << "no target made";
    expectIndexedOutput(k, f.real, expected);
    for (const auto& [link, to] : f.links) {
      EXPECT_TRUE(fs::is_symlink(link)) << link;
      expectIndexLinks(k, link, f.real);
    }
  }
  std::set<std::string> dirs = {fs::path(f.real).parent_path().string()};
  for (const auto& [link, to] : f.links) dirs.insert(fs::path(link).parent_path().string());
  for (const std::string& dir : dirs)
    for (const std::string& n : names(dir)) EXPECT_EQ(n.find(".korv_"), std::string::npos) << dir << "/" << n;
}

TEST(OutputForms, EveryFormOfEveryKindIsWrittenAsAShellRedirectionWouldWriteIt) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const std::set<std::string> devBefore = names("/dev"), cwdBefore = names(fs::current_path().string());
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    TempDir d;
    fs::create_directory(d.path("out"));
    const std::string out = d.path("out/");

    // A regular file over an earlier one: the reference for the others.
    const std::string expected = regularRecords(k, d, out);
    ASSERT_FALSE(expected.empty());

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
        {"a link to /dev/stdout appended to a file",
         [&](const std::string& dir) {
           const std::string link = dir + "/" + k.file;
           return "ln -s /dev/stdout " + shq(link) + " && printf 'old\\n' >" + shq(dir + "/got") + " && { echo keep; " +
                  driverCommand(k, link) + " 2>" + shq(dir + "/err") + "; echo $? >" + shq(dir + "/rc") +
                  "; echo after; } >>" + shq(dir + "/got");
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
      left.erase(k.file);  // the FIFO or link itself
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

    // Links: the link stays, the end of its chain gets the data with a
    // fresh index beside it, and no link nor the target keeps a stale
    // index: beside each link, where readers look, a link to the fresh one.
    fs::create_directory(out + "sub");
    const std::vector<LinkForm> links = {
        {"a link in the folder", out + "real_" + k.file, {{out + "link_" + k.file, out + "real_" + k.file}}},
        {"a dangling link whose folder exists",
         out + "sub/new_" + k.file,
         {{out + "dang_" + k.file, "sub/new_" + k.file}},
         true},
        {"a chain of two links",
         out + "end_" + k.file,
         {{out + "mid_" + k.file, out + "end_" + k.file}, {out + "chain_" + k.file, "mid_" + k.file}}},
    };
    for (const LinkForm& f : links) expectLinkForm(k, f, d, expected);
  }
}

// An access ACL value as the kernel keeps it (version 2; entries of tag,
// permission and id): the mode's owner, group and other bits, a named user
// `uid` with read access, and a mask of the group bits, so the mode stays.
std::string accessAcl(mode_t mode, uint32_t uid) {
  std::string v;
  auto u16 = [&](unsigned x) { v += static_cast<char>(x & 0xff), v += static_cast<char>(x >> 8 & 0xff); };
  auto u32 = [&](uint32_t x) { u16(x & 0xffff), u16(x >> 16); };
  u32(2);
  u16(0x01), u16(mode >> 6 & 7), u32(0xffffffff);
  u16(0x02), u16(4), u32(uid);
  u16(0x04), u16(mode >> 3 & 7), u32(0xffffffff);
  u16(0x10), u16(mode >> 3 & 7), u32(0xffffffff);
  u16(0x20), u16(mode & 7), u32(0xffffffff);
  return v;
}

std::string attributeOf(const std::string& path, const char* name) {
  char buf[1024];
  const ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A re-run keeps what the user set: the new output takes the mode of the
// file it replaces (through links, of the chain's end), its index and each
// side output the mode of the one they replace, as a shell's ">" into an
// existing file keeps it; a file that replaces nothing (a new name, a
// dangling link's target, an index or side output made for the first time)
// gets 0666 less the umask. As root every replaced file also keeps its
// owner and group (another user's), a user attribute and an ACL naming a
// user; a fresh file is root's, with neither. Over every kind and index
// kind, and a merge.
TEST(OutputForms, ARerunKeepsTheModeOwnerAndAttributesOfEveryFileItReplaces) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  constexpr mode_t kPrivate = 0600, kIndex = 0660, kFresh = 0666 & ~027;
  constexpr uid_t kOwner = 1234;
  const bool root = ::geteuid() == 0;
  static bool attributes = true;  // the file system takes them
  auto modeOf = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  auto earlier = [root](const std::string& path, mode_t mode) {
    test_support::writeFile(path, kJunk);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    if (!root) return;
    ASSERT_EQ(::chown(path.c_str(), kOwner, kOwner), 0) << path;
    const std::string acl = accessAcl(mode, 4321);
    if (::setxattr(path.c_str(), "user.korv_note", "set by hand", 11, 0) != 0 ||
        ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
      attributes = false;
  };
  // What `path` carries: another user's with the attributes when it
  // replaced a file, else root's without them.
  auto expectKept = [root](const std::string& path, bool replaced, mode_t mode) {
    if (!root) return;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, replaced ? kOwner : 0u) << path;
    EXPECT_EQ(st.st_gid, replaced ? kOwner : 0u) << path;
    if (!attributes) return;
    EXPECT_EQ(attributeOf(path, "user.korv_note"), replaced ? "set by hand" : "") << path;
    EXPECT_EQ(attributeOf(path, "system.posix_acl_access"), replaced ? accessAcl(mode, 4321) : "") << path;
  };
  auto run = [](const std::string& command, const TempDir& d) {
    ASSERT_EQ(sh("umask 027; " + command + " 2>" + shq(d.path("err"))), 0) << test_support::readFile(d.path("err"));
  };
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    TempDir d;
    const std::string out = d.path("");
    fs::create_directory(out + "sub");
    auto indexOf = [&](const std::string& path) {
      return k.indexes.empty() ? std::string() : indexName(path, k.indexes.front());
    };
    struct Form {
      const char* what;
      std::string named, real;
      std::vector<std::pair<std::string, std::string>> links;  // made in order: (link, what it points at)
      bool replaces;                                          // `real` and its index exist before the run
    };
    const std::vector<Form> forms = {
        {"a file", out + k.file, out + k.file, {}, true},
        {"a new file", out + "new_" + k.file, out + "new_" + k.file, {}, false},
        {"a link", out + "link_" + k.file, out + "real_" + k.file, {{out + "link_" + k.file, "real_" + k.file}}, true},
        {"a chain of links",
         out + "chain_" + k.file,
         out + "end_" + k.file,
         {{out + "mid_" + k.file, "end_" + k.file}, {out + "chain_" + k.file, "mid_" + k.file}},
         true},
        {"a dangling link", out + "dang_" + k.file, out + "sub/made_" + k.file,
         {{out + "dang_" + k.file, "sub/made_" + k.file}}, false},
    };
    for (const Form& f : forms) {
      SCOPED_TRACE(f.what);
      // Side outputs lie beside the name as given: only a file's replace
      // earlier ones.
      if (!k.mainFile && !f.links.empty()) continue;
      if (f.replaces && k.mainFile) {
        earlier(f.real, kPrivate);
        if (!k.indexes.empty()) earlier(indexOf(f.real), kIndex);
      }
      const bool sidesReplaced = f.replaces && f.links.empty();
      if (sidesReplaced)
        for (const std::string& side : k.sides) earlier(f.named + side, kPrivate);
      for (const auto& [link, to] : f.links) fs::create_symlink(to, link);
      run(driverCommand(k, f.named), d);
      if (k.mainFile) {
        EXPECT_NE(test_support::readFile(f.real), kJunk);
        EXPECT_EQ(modeOf(f.real), f.replaces ? kPrivate : kFresh) << f.real;
        expectKept(f.real, f.replaces, kPrivate);
        if (!k.indexes.empty()) {
          EXPECT_EQ(modeOf(indexOf(f.real)), f.replaces ? kIndex : kFresh) << indexOf(f.real);
          expectKept(indexOf(f.real), f.replaces, kIndex);
        }
      }
      for (const std::string& side : k.sides) {
        EXPECT_NE(test_support::readFile(f.named + side), kJunk) << side;
        EXPECT_EQ(modeOf(f.named + side), sidesReplaced ? kPrivate : kFresh) << side;
        expectKept(f.named + side, sidesReplaced, kPrivate);
      }
    }
  }
  // A merge's output and index.
  const SomaticGenome& g = genome();
  TempDir d;
  for (const char* shard : {"c1", "c2"})
    run(shq(kDriver) + " -r " + shq(g.ref) + " -i " + shq(g.tumorBam) + " --shard " + shard + " --algo Genotyper " +
            shq(d.path(std::string(shard) + ".part.vcf.gz")),
        d);
  const std::string merged = d.path("merged.vcf.gz");
  earlier(merged, kPrivate);
  earlier(merged + ".tbi", kIndex);
  run(shq(kDriver) + " --algo Genotyper --merge " + shq(merged) + " " + shq(d.path("c2.part.vcf.gz")) + " " +
          shq(d.path("c1.part.vcf.gz")),
      d);
  EXPECT_NE(test_support::readFile(merged), kJunk);
  EXPECT_EQ(modeOf(merged), kPrivate);
  EXPECT_EQ(modeOf(merged + ".tbi"), kIndex);
  expectKept(merged, true, kPrivate);
  expectKept(merged + ".tbi", true, kIndex);
}

// A link into another filesystem: the data and its index are renamed on
// the target's filesystem, with a link to the index beside the link.
TEST(OutputForms, LinkIntoAnotherFilesystemIsWrittenOnTheTargetsFilesystem) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const std::string other = otherFilesystemDir();
  if (other.empty())
    GTEST_SKIP() << "no writable folder on another filesystem than " << fs::temp_directory_path()
                 << " (/dev/shm, /run, /var/tmp, /tmp, /home, /root)";
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    TempDir d;
    fs::create_directory(d.path("out"));
    const std::string out = d.path("out/");
    const std::string expected = regularRecords(k, d, out);
    std::string tmpl = other + "/korv_forms_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    expectLinkForm(k, {"a link to another filesystem", tmpl + "/real_" + k.file, {{out + "link_" + k.file, tmpl + "/real_" + k.file}}},
                   d, expected);
    fs::remove_all(tmpl);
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
  const std::string other = otherFilesystemDir();
  if (other.empty()) GTEST_SKIP() << "no writable folder on another filesystem than " << fs::temp_directory_path();
  const SomaticGenome& g = genome();
  TempDir d;
  std::string tmpl = other + "/korv_forms_XXXXXX";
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
  // Standard output closed: the run opens its inputs on descriptor 1, which
  // must not pass for the output.
  EXPECT_NE(sh(driverCommand(kinds()[0], "-") + " >&- 2>" + err), 0);
  EXPECT_NE(test_support::readFile(d.path("err")).find("AlignmentStat: cannot open file -, Bad file descriptor"),
            std::string::npos)
      << test_support::readFile(d.path("err"));
  EXPECT_EQ(sh(driverCommand(k, "/dev/fd/3") + " 3>>" + shq(d.path("in.txt")) + " 2>" + err), 0)
      << test_support::readFile(d.path("err"));
  EXPECT_EQ(test_support::readFile(d.path("in.txt")).rfind(kJunk, 0), 0u);
  EXPECT_GT(test_support::readFile(d.path("in.txt")).size(), std::string(kJunk).size());
}

// A set with a table through standard output beside a VCF (through a link)
// and a BAM, each over an earlier file, with a temp folder given. The table
// goes through the descriptor only once every other output is in place: a
// run that fails before (a directory where the VCF's index goes), or is
// stopped while the set goes into place, sends nothing through it, and a
// reader that sees its first byte finds every other output new. A failed
// run leaves its temp folder as it found it.
TEST(OutputForms, DescriptorOutputIsSentOnlyOnceEveryOtherOutputIsInPlace) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  const SomaticGenome& g = genome();
  TempDir d;
  const std::string tmp = d.path("tmp");
  fs::create_directory(tmp);
  const std::string real = d.path("g_real.vcf.gz"), link = d.path("g.vcf.gz"), bam = d.path("r.bam");
  auto oldOutputs = [&] {
    for (const std::string& f : {real, real + ".tbi", bam, bam + ".bai"}) test_support::writeFile(f, kJunk);
    fs::remove(link);
    fs::create_symlink(real, link);
  };
  auto expectOld = [&] {
    for (const std::string& f : {real, real + ".tbi", bam, bam + ".bai"})
      EXPECT_EQ(test_support::readFile(f), kJunk) << f;
  };
  auto expectNew = [&] {
    for (const std::string& f : {real, real + ".tbi", bam, bam + ".bai"})
      EXPECT_NE(test_support::readFile(f), kJunk) << f;
  };
  auto expectNoScratch = [&] {
    EXPECT_TRUE(names(d.path("tmp")).empty()) << *names(d.path("tmp")).begin();
    for (const std::string& n : names(d.path())) EXPECT_EQ(n.find(".korv_"), std::string::npos) << n;
  };
  const std::vector<std::string> args = {"-t", "2", "-r", g.ref, "-i", g.tumorBam, "--algo", "AlignmentStat", "-",
                                         "--algo", "Genotyper", link, "--algo", "ReadWriter", bam};
  {
    SCOPED_TRACE("a directory where the VCF's index goes");
    oldOutputs();
    fs::remove(real + ".tbi");
    fs::create_directory(real + ".tbi");
    const ProgramResult r = runProgram(kDriver, args, {{"KORVANTA_TMPDIR", tmp.c_str()}});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "") << "sent through the descriptor of a failed run";
    EXPECT_NE(r.err.find("Genotyper: Failed to remove " + real + ".tbi: Is a directory"), std::string::npos) << r.err;
    fs::remove(real + ".tbi");
    test_support::writeFile(real + ".tbi", kJunk);
    expectOld();
    expectNoScratch();
  }
  {
    SCOPED_TRACE("stopped while the set goes into place");
    oldOutputs();
    const ProgramResult r =
        runProgram(kDriver, args, {{"KORVANTA_TMPDIR", tmp.c_str()}, {"KORVANTA_TEST_SIGNAL_AT_COMMIT", "15"}});
    EXPECT_EQ(r.signal, SIGTERM) << r.exit_code << "\n" << r.err;
    EXPECT_EQ(r.out, "") << "sent through the descriptor of a stopped run";
    expectNew();
    expectNoScratch();
  }
  {
    SCOPED_TRACE("stopped at the first byte through the descriptor");
    oldOutputs();
    std::string cmd = "KORVANTA_TMPDIR=" + shq(d.path("tmp")) + " sh -c 'echo $$ >\"$0\"; exec \"$@\"' " +
                      shq(d.path("pid")) + " " + shq(kDriver);
    for (const std::string& a : args) cmd += " " + shq(a);
    cmd += " 2>/dev/null | { head -c1 >/dev/null; kill -TERM $(cat " + shq(d.path("pid")) + "); cat >/dev/null; }";
    sh(cmd);
    expectNew();
  }
}

// Names up to the longest the file system takes work for every kind: an
// output whose every file (index, side outputs) is at most that long is
// written whole, its temporary names shortened to fit and none left; an
// output itself of the longest length is written when it makes nothing
// beside it, and refused before the run otherwise, naming the file that
// could not be named (a too long index or side output), with nothing made.
TEST(OutputForms, NamesUpToTheLongestTheFileSystemTakesWork) {
  KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    TempDir d;
    const std::string out = d.path("out/"), err = d.path("err");
    fs::create_directory(out);
    const size_t max = static_cast<size_t>(::pathconf(out.c_str(), _PC_NAME_MAX));
    const std::string file = k.file;
    // How much longer than the output's name its longest file is.
    ASSERT_EQ(sh(driverCommand(k, out + file) + " 2>" + shq(err)), 0) << test_support::readFile(err);
    size_t beyond = 0, made = 0;
    for (const std::string& n : names(out)) {
      beyond = std::max(beyond, n.size() > file.size() ? n.size() - file.size() : 0);
      ++made;
      fs::remove(out + n);
    }
    const std::string fits = std::string(max - beyond - file.size(), 'n') + file;
    ASSERT_EQ(sh(driverCommand(k, out + fits) + " 2>" + shq(err)), 0) << test_support::readFile(err);
    size_t longest = 0;
    for (const std::string& n : names(out)) {
      EXPECT_EQ(n.find(".korv_"), std::string::npos) << n;
      longest = std::max(longest, n.size());
      fs::remove(out + n);
    }
    EXPECT_EQ(longest, max);
    const std::string longestName = std::string(max - file.size(), 'n') + file;
    const int rc = sh(driverCommand(k, out + longestName) + " 2>" + shq(err));
    const std::string said = test_support::readFile(err);
    if (beyond == 0) {
      EXPECT_EQ(rc, 0) << said;
      EXPECT_EQ(names(out).size(), made);
    } else {
      EXPECT_EQ(rc, 1) << said;
      EXPECT_NE(said.find("cannot open file " + out + longestName), std::string::npos) << said;
      EXPECT_NE(said.find(", File name too long"), std::string::npos) << said;
      EXPECT_EQ(said.find(".korv_"), std::string::npos) << said;
      EXPECT_TRUE(names(out).empty()) << *names(out).begin();
    }
  }
}

// ------------------------------------------------ renames foreseen before the run

// Every file under `dir` (names relative to it) with its bytes.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[fs::relative(e.path(), dir).string()] = e.is_directory() ? "/" : test_support::readFile(e.path().string());
  return files;
}

// Runs as root that bind files into place, mark folders append-only and
// run the driver as a plain user (65534) among files of another (1234).
// Mounts and flags are undone in TearDown, whatever failed.
class ForeseenRenames : public ::testing::Test {
 protected:
  static constexpr uid_t kOther = 1234, kUser = 65534;

  void SetUp() override {
    KORV_SKIP_WITHOUT_TOOLS("samtools", "bcftools");
    if (::geteuid() != 0) GTEST_SKIP() << "binding files into place and owning them as other users take root";
    if (!test_support::toolAvailable("setpriv")) GTEST_SKIP() << "needs setpriv to run as a user";
    // The plain user reads the inputs.
    for (const std::string& f : {genome().ref, genome().tumorBam, sideInputs().targets})
      fs::permissions(fs::path(f).parent_path(), fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::add);
  }
  void TearDown() override {
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    for (const std::string& f : flagged_) setFlags(f, 0);
  }

  // "" or why the flags of `path` could not be set.
  std::string setFlags(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    int now = 0;
    std::string why;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &now) != 0) {
      why = std::strerror(errno);
    } else {
      now = (now & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &now) != 0) why = std::strerror(errno);
    }
    ::close(fd);
    if (why.empty() && flags != 0) flagged_.push_back(path);
    return why;
  }
  std::string bind(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::strerror(errno);
    mounts_.push_back(target);
    return "";
  }
  void unbindAll() {
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    mounts_.clear();
  }

  std::vector<std::string> mounts_, flagged_;
};

// The kind's run into `output` with AlignmentStat's table `second` beside
// it, as root or as the plain user; its exit status, messages in `err`.
int runWithASecondOutput(const Kind& k, const std::string& output, const std::string& second, bool asUser,
                         const std::string& err) {
  const SomaticGenome& g = genome();
  std::string cmd = (asUser ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") + shq(kDriver) +
                    " -t 2 -r " + shq(g.ref) + " -i " + shq(g.tumorBam) + " --algo";
  for (const std::string& w : k.words) cmd += " " + shq(w);
  return sh(cmd + " " + shq(output) + " --algo AlignmentStat " + shq(second) + " 2>" + shq(err));
}

// A file that no rename can replace, or remove, is foreseen while the
// options are read, for every file of every kind (the output, its index,
// each side output) with a second output beside it: a file bound into
// place, another user's file in a sticky folder (also a stale index of
// another kind), a folder marked append-only. The run is refused (exit 1)
// naming the file as given with the reason, and leaves every file as it
// was, the second output too. Beside them the look-alikes run: another
// user's files in a sticky folder replaced by root, and in a shared folder
// that is not sticky by the plain user.
TEST_F(ForeseenRenames, AFileNoRenameCanReplaceIsRefusedBeforeTheRunWithEveryOutputOld) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    TempDir d;
    fs::permissions(d.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string out = d.path("out/"), err = d.path("err"), second = out + "a.txt";
    fs::create_directory(out);
    ASSERT_EQ(runWithASecondOutput(k, out + k.file, second, false, err), 0) << test_support::readFile(err);
    std::vector<std::string> made;  // every file of the kind's set
    for (const std::string& n : names(out))
      if (n != "a.txt") made.push_back(n);
    ASSERT_FALSE(made.empty());
    auto oldSet = [&](uid_t owner, mode_t mode) {
      fs::permissions(out, fs::perms::all, fs::perm_options::replace);
      ::chmod(out.c_str(), 0755);
      for (const std::string& n : names(out)) fs::remove(out + n);
      for (const std::string& n : made) test_support::writeFile(out + n, "an earlier " + n + "\n");
      test_support::writeFile(second, "an earlier table\n");
      for (const std::string& n : names(out)) {
        EXPECT_EQ(::chown((out + n).c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod((out + n).c_str(), mode), 0);
      }
      return contents(out);
    };
    auto expectRefused = [&](int rc, const std::string& file, const std::string& reason,
                             const std::map<std::string, std::string>& before) {
      const std::string said = test_support::readFile(err);
      EXPECT_EQ(rc, 1) << said;
      EXPECT_NE(said.find("cannot open file " + file + ", " + reason), std::string::npos) << said;
      EXPECT_EQ(said.find(".korv_"), std::string::npos) << said;
      EXPECT_EQ(contents(out), before);
    };
    for (const std::string& n : made) {
      SCOPED_TRACE(n);
      {
        SCOPED_TRACE("bound into place");
        const std::string source = d.write("bound_" + fs::path(n).filename().string(), "a file bound into place\n");
        oldSet(0, 0644);
        const std::string why = bind(source, out + n);
        ASSERT_EQ(why, "") << "cannot bind " << source;
        const auto before = contents(out);
        expectRefused(runWithASecondOutput(k, out + k.file, second, false, err), out + n,
                      "it is a mount point (a file bound into place), which no rename can replace", before);
        unbindAll();
      }
      {
        SCOPED_TRACE("another user's in a sticky folder");
        oldSet(0, 0644);
        ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
        for (const std::string& m : names(out)) {
          ASSERT_EQ(::chown((out + m).c_str(), m == n ? kOther : kUser, kUser), 0);
          ASSERT_EQ(::chmod((out + m).c_str(), 0666), 0);
        }
        expectRefused(runWithASecondOutput(k, out + k.file, second, true, err), out + n,
                      "it belongs to another user in the sticky folder", contents(out));
      }
    }
    if (k.indexes.size() > 1 && k.mainFile) {
      SCOPED_TRACE("another user's stale index of another kind in a sticky folder");
      oldSet(kUser, 0666);
      ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
      const std::string stale = indexName(out + k.file, k.indexes[1]);
      test_support::writeFile(stale, kJunk);
      ASSERT_EQ(::chown(stale.c_str(), kOther, kOther), 0);
      ASSERT_EQ(::chmod(stale.c_str(), 0666), 0);  // writable: only the folder's rule stands in the way
      expectRefused(runWithASecondOutput(k, out + k.file, second, true, err), stale,
                    "it belongs to another user in the sticky folder", contents(out));
      fs::remove(stale);
    }
    {
      SCOPED_TRACE("an append-only folder");
      const auto before = oldSet(0, 0644);
      const std::string why = setFlags(out, FS_APPEND_FL);
      if (why.empty()) {
        const int rc = runWithASecondOutput(k, out + k.file, second, false, err);
        setFlags(out, 0);
        const std::string said = test_support::readFile(err);
        EXPECT_EQ(rc, 1) << said;
        EXPECT_NE(said.find("its folder " + d.path("out") + " is append-only"), std::string::npos) << said;
        EXPECT_EQ(contents(out), before);
      } else {
        std::cerr << "no append-only folder here (" << why << ")\n";
      }
    }
    {
      SCOPED_TRACE("root replaces another user's files in a sticky folder");
      const auto before = oldSet(kOther, 0640);
      ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
      ASSERT_EQ(runWithASecondOutput(k, out + k.file, second, false, err), 0) << test_support::readFile(err);
      for (const auto& [n, bytes] : contents(out)) {
        EXPECT_NE(bytes, before.at(n)) << n;
        struct stat st;
        ASSERT_EQ(::stat((out + n).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOther) << n;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << n;
      }
    }
    {
      SCOPED_TRACE("the user replaces another user's writable files in a shared folder");
      const auto before = oldSet(kOther, 0666);
      ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
      ASSERT_EQ(runWithASecondOutput(k, out + k.file, second, true, err), 0) << test_support::readFile(err);
      for (const auto& [n, bytes] : contents(out)) EXPECT_NE(bytes, before.at(n)) << n;
    }
  }
}

}  // namespace
}  // namespace somatictest
