#include "base/own_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(e.path(), dir).string());
  return names;
}

// A folder of someone else's files: what a removal must never reach.
std::string othersFolder(const TempDir& d) {
  fs::create_directories(d.path("theirs/sub"));
  d.write("theirs/data.txt", "theirs\n");
  d.write("theirs/sub/more.txt", "theirs\n");
  d.write("theirs/.korv_x_out", "theirs\n");
  return d.path("theirs");
}

const std::set<std::string> kTheirs = {"data.txt", "sub", "sub/more.txt", ".korv_x_out"};

// A job folder named as an earlier run with the same pid named its own
// (job<pid>, as containers sharing a scratch folder all run as pid 1) is
// never taken: each run gets a folder of its own, private, and the other
// run's files stay.
TEST(OwnFiles, AFolderIsMadeUnderANameNoOtherRunHolds) {
  TempDir d;
  const std::string prefix = "job" + std::to_string(::getpid());
  fs::create_directory(d.path(prefix));
  d.write(prefix + "/-_0_abc", "the other run's\n");
  const std::string a = makeOwnFolder(d.path(), prefix);
  const std::string b = makeOwnFolder(d.path(), prefix);
  ASSERT_FALSE(a.empty()) << std::strerror(errno);
  ASSERT_FALSE(b.empty()) << std::strerror(errno);
  EXPECT_NE(a, d.path(prefix));
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).filename().string().rfind(prefix, 0), 0u) << a;
  EXPECT_TRUE(fs::is_empty(a));
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test_support::readFile(d.path(prefix + "/-_0_abc")), "the other run's\n");
  errno = 0;
  EXPECT_EQ(makeOwnFolder(d.path("missing"), prefix), "");
  EXPECT_EQ(errno, ENOENT);
}

// ------------------------------------------------ names the run makes itself

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string repeated(const std::string& piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Every name the maker makes, up to the longest the folder takes: the
// parts kept whole are there whole, the base keeps its end and is cut from
// its front only as far as the name, with room for what writers add, must
// be, and never inside a UTF-8 character. A file is new, empty and 0600, a
// folder new, empty and 0700.
TEST(OwnNames, ALongBaseIsShortenedFromItsFrontToACharacterBoundary) {
  TempDir d;
  const size_t max = static_cast<size_t>(::pathconf(d.path().c_str(), _PC_NAME_MAX));
  const std::string e2 = "\xc3\xa9", e3 = "\xe5\x90\x8d", e4 = "\xf0\x9f\x98\x80";
  // Bytes of a name besides its base: 6 for the mark.
  auto fixed = [](const OwnName& n) { return n.prefix.size() + n.infix.size() + 6 + n.suffix.size() + n.room; };
  std::vector<std::pair<const char*, OwnName>> cases = {
      {"a short name", {".", "out.vcf.gz", ".parts_", ""}},
      {"no base", {"job42_", "", "", ""}},
      {"a mark inside the name", {"", "out", "_", ".vcf.gz", 8}},
      {"ASCII of the longest name", {"", std::string(max - 7, 'n') + ".vcf.gz", "_tmp_3_12_", "", 7}},
      {"two-byte characters", {".korv_", repeated(e2, 127) + ".txt", "_", ""}},
      {"three-byte characters", {"", repeated(e3, 82) + ".vcf.gz", "_", ".gz", 4}},
      {"four-byte characters", {".", repeated(e4, 62) + ".bam", ".tmp_", ""}},
      {"characters of every width", {"", repeated("a" + e2 + e3 + e4, 25) + ".tsv", "_tmp_0_", "", 7}},
  };
  // Around the limit: a name that just fits is kept whole, one a byte
  // longer loses its first byte.
  OwnName fits{".", "", ".parts_", ""};
  fits.base = std::string(max - fixed(fits) - 4, 'n') + ".txt";
  OwnName over = fits;
  over.base = "o" + over.base;
  cases.push_back({"a name that just fits", fits});
  cases.push_back({"a name one byte too long", over});
  const mode_t umask = ::umask(022);
  for (const auto& [what, name] : cases) {
    for (const OwnKind kind : {OwnKind::file, OwnKind::folder}) {
      SCOPED_TRACE(std::string(what) + (kind == OwnKind::file ? " (file)" : " (folder)"));
      const OwnMade made = makeOwn(kind, d.path(), name);
      ASSERT_FALSE(made.path.empty()) << std::strerror(errno);
      EXPECT_EQ(made.fd, -1);
      ASSERT_EQ(made.path.rfind(d.path() + "/", 0), 0u) << made.path;
      const std::string made_name = made.path.substr(d.path().size() + 1);
      EXPECT_LE(made_name.size() + name.room, max);
      ASSERT_TRUE(made_name.starts_with(name.prefix) && made_name.ends_with(name.suffix)) << made_name;
      const std::string middle =
          made_name.substr(name.prefix.size(), made_name.size() - name.prefix.size() - name.suffix.size());
      ASSERT_GE(middle.size(), name.infix.size() + 6);
      const std::string mark = middle.substr(middle.size() - 6);
      const auto alphanumeric = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
      EXPECT_TRUE(std::all_of(mark.begin(), mark.end(), alphanumeric)) << mark;
      EXPECT_EQ(middle.substr(middle.size() - 6 - name.infix.size(), name.infix.size()), name.infix);
      const std::string base = middle.substr(0, middle.size() - 6 - name.infix.size());
      EXPECT_TRUE(name.base.ends_with(base)) << base;
      if (fixed(name) + name.base.size() <= max) {
        EXPECT_EQ(base, name.base);
      } else {
        // As long as it may be, less at most the three bytes of a
        // character cut.
        EXPECT_LE(max - fixed(name) - base.size(), 3u) << base;
        EXPECT_TRUE(base.empty() || !continuationByte(base[0])) << base;
      }
      struct stat st;
      ASSERT_EQ(::lstat(made.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_dev, made.dev);
      EXPECT_EQ(st.st_ino, made.ino);
      if (kind == OwnKind::file) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
      } else {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::is_empty(made.path));
      }
    }
  }
  ::umask(umask);
  // The name of a temporary output is cut the same way.
  for (const std::string& piece : {e2, e3, e4}) {
    const std::string cut = fitName(repeated(piece, 300 / piece.size()) + ".vcf.gz", 13, d.path());
    EXPECT_LE(cut.size() + 13, max);
    EXPECT_GE(cut.size() + 13 + 3, max);
    EXPECT_FALSE(continuationByte(cut[0])) << piece.size() << "-byte characters";
  }
}

// Each name is new: many made at once all differ; a name that exists
// (a dangling link, a link to another's file, a file, a folder) is passed
// over and never followed, its target left as it was; a descriptor kept
// open writes the file made. What cannot be made is said by errno, with
// nothing made.
TEST(OwnNames, EachNameIsNewAndAnExistingOneIsNeverTakenNorFollowed) {
  TempDir d;
  const OwnName name{"", "out.vcf.gz", "_", ""};
  std::set<std::string> made;
  for (int i = 0; i < 300; ++i) made.insert(makeOwn(OwnKind::file, d.path(), name).path);
  EXPECT_EQ(made.size(), 300u);
  EXPECT_EQ(made.count(""), 0u);

  TempDir e;
  const std::string theirs = e.write("theirs.txt", "theirs\n");
  fs::create_symlink(e.path("missing"), e.path("out.vcf.gz_AAAAAA"));
  fs::create_symlink(theirs, e.path("out.vcf.gz_BBBBBB"));
  e.write("out.vcf.gz_CCCCCC", "another run's\n");
  fs::create_directory(e.path("out.vcf.gz_DDDDDD"));
  const std::vector<std::string> taken = {"AAAAAA", "BBBBBB", "CCCCCC", "DDDDDD"};
  for (const OwnKind kind : {OwnKind::file, OwnKind::folder}) {
    SCOPED_TRACE(kind == OwnKind::file ? "file" : "folder");
    size_t draw = 0;
    const std::string free = kind == OwnKind::file ? "EEEEEE" : "FFFFFF";
    auto marks = [&] { return draw < taken.size() ? taken[draw++] : free; };
    const OwnMade m = makeOwn(kind, e.path(), name, true, marks);
    ASSERT_FALSE(m.path.empty()) << std::strerror(errno);
    EXPECT_EQ(m.path, e.path(kind == OwnKind::file ? "out.vcf.gz_EEEEEE" : "out.vcf.gz_FFFFFF"));
    EXPECT_EQ(draw, taken.size());
    if (kind == OwnKind::file) {
      ASSERT_GE(m.fd, 0);
      ASSERT_EQ(::write(m.fd, "ours\n", 5), 5);
      ::close(m.fd);
      EXPECT_EQ(test_support::readFile(m.path), "ours\n");
    } else {
      EXPECT_EQ(m.fd, -1);
    }
  }
  EXPECT_FALSE(fs::exists(e.path("missing")));
  EXPECT_TRUE(fs::is_symlink(e.path("out.vcf.gz_AAAAAA")));
  EXPECT_EQ(test_support::readFile(theirs), "theirs\n");
  EXPECT_EQ(test_support::readFile(e.path("out.vcf.gz_CCCCCC")), "another run's\n");
  EXPECT_TRUE(fs::is_empty(e.path("out.vcf.gz_DDDDDD")));

  const std::set<std::string> before = tree(e.path());
  errno = 0;
  EXPECT_EQ(makeOwn(OwnKind::file, e.path(), name, false, [] { return std::string("AAAAAA"); }).path, "");
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(makeOwn(OwnKind::folder, e.path("none"), name).path, "");
  EXPECT_EQ(errno, ENOENT);
  // Parts kept whole that leave no place for the name.
  errno = 0;
  EXPECT_EQ(makeOwn(OwnKind::file, e.path(), {std::string(250, 'p'), "out", "_", ""}).path, "");
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(tree(e.path()), before);
}

// A removal takes what was made and nothing that took its name since: a
// file goes, a folder goes with what it holds; a link, a file or a folder
// of someone else's put at the name stays whole, as does what a link
// points at.
TEST(OwnNames, ARemovalTakesOnlyWhatWasMade) {
  TempDir d;
  const std::string theirs = othersFolder(d);
  const OwnName name{".", "out.txt", ".tmp_", ""};
  const OwnMade file = makeOwn(OwnKind::file, d.path(), name);
  const OwnMade folder = makeOwn(OwnKind::folder, d.path(), name);
  ASSERT_FALSE(file.path.empty() || folder.path.empty());
  fs::create_directories(folder.path + "/sub");
  test_support::writeFile(folder.path + "/sub/part", "ours\n");
  EXPECT_EQ(removeOwn(file), 0);
  EXPECT_EQ(removeOwn(folder), 0);
  EXPECT_FALSE(fs::exists(file.path));
  EXPECT_FALSE(fs::exists(folder.path));
  EXPECT_EQ(removeOwn(file), 0) << "a name already gone";

  struct Swap {
    const char* what;
    OwnKind kind;
    std::function<void(const std::string&)> put;
  };
  const std::vector<Swap> swaps = {
      {"a file for a link to another's file", OwnKind::file,
       [&](const std::string& at) { fs::create_symlink(theirs + "/data.txt", at); }},
      {"a file for another's file", OwnKind::file,
       [&](const std::string& at) { test_support::writeFile(at, "theirs\n"); }},
      {"a file for another's folder", OwnKind::file,
       [&](const std::string& at) { fs::copy(theirs, at, fs::copy_options::recursive); }},
      {"a folder for a link to another's folder", OwnKind::folder,
       [&](const std::string& at) { fs::create_symlink(theirs, at); }},
      {"a folder for another's folder", OwnKind::folder,
       [&](const std::string& at) { fs::copy(theirs, at, fs::copy_options::recursive); }},
  };
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.what);
    const OwnMade m = makeOwn(s.kind, d.path(), name);
    ASSERT_FALSE(m.path.empty());
    fs::rename(m.path, m.path + ".moved");
    s.put(m.path);
    const bool link = fs::is_symlink(m.path);
    const std::set<std::string> at = link || fs::is_regular_file(m.path) ? std::set<std::string>{} : tree(m.path);
    EXPECT_EQ(removeOwn(m), 0);
    EXPECT_TRUE(fs::exists(fs::symlink_status(m.path)));
    EXPECT_EQ(fs::is_symlink(m.path), link);
    if (!link && fs::is_directory(m.path)) EXPECT_EQ(tree(m.path), at);
    EXPECT_EQ(tree(theirs), kTheirs);
    EXPECT_EQ(test_support::readFile(theirs + "/data.txt"), "theirs\n");
  }
}

// A folder the run made is removed with what it holds, a link in it as a
// link; replaced by a link, or by another folder, it is left (as the folder
// holding it then is), and what the link points at is never listed. A
// file of the run's under such a folder is not reached through the link
// either.
TEST(OwnFiles, ARemovalNeverFollowsALinkNorEntersAFolderNotTheRuns) {
  struct Case {
    const char* what;
    std::string removed;  // relative to the run's folder's parent
    // After the run made its folder (job) holding a file, a folder and a
    // link to the other folder.
    std::function<void(const TempDir&, const std::string& job, const std::string& theirs)> meanwhile;
    bool jobGone;
    int result = 0;  // what the removal returns
  };
  const std::vector<Case> cases = {
      {"the run's folder", "job", [](const TempDir&, const std::string&, const std::string&) {}, true},
      {"the run's folder replaced by a link",
       "job",
       [](const TempDir& d, const std::string& job, const std::string& theirs) {
         fs::rename(job, d.path("moved"));
         fs::create_symlink(theirs, job);
       },
       false},
      {"a file under the run's folder replaced by a link",
       "job/.korv_x_out",
       [](const TempDir& d, const std::string& job, const std::string& theirs) {
         fs::rename(job, d.path("moved"));
         fs::create_symlink(theirs, job);
       },
       false},
      {"the run's folder replaced by another folder",
       "job",
       [](const TempDir& d, const std::string& job, const std::string&) {
         fs::rename(job, d.path("moved"));
         fs::create_directory(job);
         d.write("job/someone.txt", "kept\n");
       },
       false},
      {"a folder inside the run's replaced by a link",
       "job",
       [](const TempDir&, const std::string& job, const std::string& theirs) {
         fs::remove_all(job + "/sub");
         fs::create_symlink(theirs, job + "/sub");
       },
       false,
       ENOTEMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string theirs = othersFolder(d);
    const std::string job = makeOwnFolder(d.path(), "job");
    ASSERT_FALSE(job.empty());
    fs::create_directory(job + "/sub");
    test_support::writeFile(job + "/sub/part", "ours\n");
    test_support::writeFile(job + "/.korv_x_out", "ours\n");
    fs::create_symlink(theirs, job + "/link");
    RemovalBounds bounds;
    ASSERT_TRUE(folderIdOf(job, bounds.made[job]));
    FolderId sub;
    ASSERT_TRUE(folderIdOf(job + "/sub", sub));
    bounds.made[job + "/sub"] = sub;
    c.meanwhile(d, job, theirs);
    const std::string removed = c.removed == "job" ? job : job + c.removed.substr(3);
    EXPECT_EQ(removeOwnTree(removed, bounds), c.result);
    EXPECT_EQ(tree(theirs), kTheirs);
    EXPECT_EQ(test_support::readFile(theirs + "/.korv_x_out"), "theirs\n");
    EXPECT_EQ(!fs::exists(fs::symlink_status(job)), c.jobGone);
    if (fs::exists(d.path("job/someone.txt"))) {
      EXPECT_EQ(test_support::readFile(d.path("job/someone.txt")), "kept\n");
    }
  }
}

// Kept paths stay with the folders that lead to them; the rest goes. A path
// under no folder of the run's has its last name removed in its folder as
// named, through links on the way (the user's folder).
TEST(OwnFiles, KeptPathsStayAndAFileBesideAnOutputGoesByItsName) {
  TempDir d;
  const std::string job = makeOwnFolder(d.path(), "job");
  fs::create_directories(job + "/keep/inner");
  test_support::writeFile(job + "/keep/inner/x", "kept\n");
  test_support::writeFile(job + "/gone", "ours\n");
  fs::create_directory(job + "/also");
  test_support::writeFile(job + "/also/gone", "ours\n");
  RemovalBounds bounds;
  ASSERT_TRUE(folderIdOf(job, bounds.made[job]));
  bounds.kept.insert(job + "/keep/inner");
  EXPECT_EQ(removeOwnTree(job, bounds), 0);
  EXPECT_EQ(tree(job), (std::set<std::string>{"keep", "keep/inner", "keep/inner/x"}));

  fs::create_directory(d.path("out"));
  fs::create_symlink(d.path("out"), d.path("outlink"));
  d.write("out/.korv_abc_v.vcf", "temporary\n");
  EXPECT_EQ(removeOwnTree(d.path("outlink/.korv_abc_v.vcf"), {}), 0);
  EXPECT_FALSE(fs::exists(d.path("out/.korv_abc_v.vcf")));
  EXPECT_EQ(removeOwnTree(d.path("out/never_made"), {}), 0);
}

// With no descriptor left, a file is still removed by its name, and a
// folder of the run's replaced by a link is still not followed.
TEST(OwnFiles, WithNoDescriptorLeftFilesAreRemovedByName) {
  TempDir d;
  const std::string theirs = othersFolder(d);
  const std::string job = makeOwnFolder(d.path(), "job");
  const std::string moved = makeOwnFolder(d.path(), "job");
  test_support::writeFile(job + "/.korv_x_out", "ours\n");
  test_support::writeFile(moved + "/.korv_x_out", "ours\n");
  d.write(".korv_y_out", "ours\n");
  RemovalBounds bounds;
  ASSERT_TRUE(folderIdOf(job, bounds.made[job]));
  ASSERT_TRUE(folderIdOf(moved, bounds.made[moved]));
  fs::rename(moved, d.path("elsewhere"));
  fs::create_symlink(theirs, moved);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every descriptor taken: the removal can open none.
    const rlimit none = {3, 3};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(90);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    int ok = removeOwnTree(job + "/.korv_x_out", bounds) == 0 && removeOwnTree(d.path(".korv_y_out"), bounds) == 0 &&
             removeOwnTree(moved + "/.korv_x_out", bounds) == 0;
    // An empty folder of the run's goes; one that holds something cannot
    // be listed.
    ok = ok && removeOwnTree(job, bounds) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(job));
  EXPECT_FALSE(fs::exists(d.path(".korv_y_out")));
  EXPECT_EQ(tree(theirs), kTheirs);
  EXPECT_TRUE(fs::exists(d.path("elsewhere/.korv_x_out")));
}

// A file name the run registered that holds a folder now is someone
// else's folder: its removal leaves it whole.
TEST(OwnFiles, AFolderAtAFilesNameIsLeftWhole) {
  TempDir d;
  fs::create_directory(d.path(".korv_x_g.vcf"));
  d.write(".korv_x_g.vcf/kept.txt", "theirs\n");
  EXPECT_EQ(removeOwnTree(d.path(".korv_x_g.vcf"), {}), 0);
  EXPECT_EQ(test_support::readFile(d.path(".korv_x_g.vcf/kept.txt")), "theirs\n");
}

}  // namespace
