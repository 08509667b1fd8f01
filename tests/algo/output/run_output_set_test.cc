// The run's set: outputs gathered while the run goes on and put in place
// together, or discarded whole; every rename checked before the first.

#include "algo/output/run_output_set.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/output/failure_scratch.h"
#include "algo/output/output_file.h"
#include "algo/output/run_files_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace run_files_fixture;

class RunOutputSetTest : public RunFilesTest {};

// While the run gathers its outputs, a commit leaves each complete under
// its temporary name, readable there; the set goes into place together,
// with the indexes, or is removed whole. Files in the run's own scratch
// still go into place at once, and once the set is in place commits are
// immediate again.
TEST_F(RunOutputSetTest, GatheredOutputsGoIntoPlaceTogetherOrNotAtAll) {
  const std::string a = dir.write("a.vcf.gz", "old a"), b = dir.write("b.txt", "old b");
  dir.write("a.vcf.gz.tbi", "old index");
  const std::string scratch = dir / "scratch";
  ASSERT_EQ(createFailureScratch([&] { return ::mkdir(scratch.c_str(), 0700) == 0 ? scratch : std::string(); }),
            scratch);
  auto write = [](const std::string& path, const std::vector<std::string>& indexes, const std::string& text) {
    OutputFile file(path, indexes);
    file.create();
    writeText(file.writePath(), text);
    for (const std::string& index : indexes) writeText(file.writePathOf(index), text + " index");
    file.commit();
  };
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "put in place" : "discarded");
    gatherRunOutputs();
    write(a, {a + ".tbi"}, "new a");
    write(b, {}, "new b");
    write(dir / "scratch/part.txt", {}, "part");
    EXPECT_EQ(readFile(dir / "scratch/part.txt"), "part");
    EXPECT_EQ(readFile(a), "old a");
    EXPECT_EQ(readFile(a + ".tbi"), "old index");
    EXPECT_EQ(readFile(b), "old b");
    const std::string completed = completedOutputPath(a);
    EXPECT_NE(completed, a);
    EXPECT_EQ(readFile(completed), "new a");
    EXPECT_EQ(readFile(completed + ".tbi"), "new a index");
    EXPECT_EQ(completedOutputPath(dir / "other.txt"), dir / "other.txt");
    if (!keep) {
      discardRunOutputs();
      EXPECT_EQ(listDir(root()), (std::vector<std::string>{"a.vcf.gz", "a.vcf.gz.tbi", "b.txt", "scratch"}));
      EXPECT_EQ(readFile(a), "old a");
      continue;
    }
    EXPECT_TRUE(putRunOutputsInPlace());
    EXPECT_EQ(listDir(root()), (std::vector<std::string>{"a.vcf.gz", "a.vcf.gz.tbi", "b.txt", "scratch"}));
    EXPECT_EQ(readFile(a), "new a");
    EXPECT_EQ(readFile(a + ".tbi"), "new a index");
    EXPECT_EQ(readFile(b), "new b");
    EXPECT_EQ(completedOutputPath(a), a);
  }
  write(b, {}, "newer b");
  EXPECT_EQ(readFile(b), "newer b");
  // What a failing run removes: nothing of the set is left.
  gatherRunOutputs();
  write(b, {}, "failed b");
  removeFailureScratch();
  EXPECT_EQ(listDir(root()), (std::vector<std::string>{"a.vcf.gz", "a.vcf.gz.tbi", "b.txt"}));
  EXPECT_EQ(readFile(b), "newer b");
}

// Every rename of the set is checked before the first is made: a rename
// that cannot be made (its temporary file gone, a directory at an index's
// name) fails the run with every output old.
TEST_F(RunOutputSetTest, ARenameThatCannotBeMadeLeavesEveryOutputOld) {
  const std::string a = dir.write("a.txt", "old a"), b = dir.write("b.vcf", "old b");
  for (const char* fault : {"temporary file gone", "directory at the index's name", "temporary file replaced"}) {
    SCOPED_TRACE(fault);
    gatherRunOutputs();
    OutputFile first(a, {});
    first.create();
    writeText(first.writePath(), "new a");
    first.commit();
    OutputFile second(b, {b + ".idx"});
    second.create();
    writeText(second.writePath(), "new b");
    writeText(second.writePathOf(b + ".idx"), "new index");
    const std::string temp = second.writePath();
    second.commit();
    std::string said;
    if (std::string(fault) == "temporary file gone") {
      fs::remove(temp);
    } else if (std::string(fault) == "temporary file replaced") {
      writeText(temp + ".other", "someone else's");
      fs::rename(temp + ".other", temp);
    } else {
      fs::create_directory(b + ".idx");
    }
    try {
      putRunOutputsInPlace();
    } catch (const std::runtime_error& e) {
      said = e.what();
    }
    EXPECT_FALSE(said.empty());
    if (std::string(fault) == "temporary file replaced")
      EXPECT_EQ(said, "Failed to put " + b + " in place: its temporary file is not the one the run made");
    EXPECT_EQ(readFile(a), "old a");
    EXPECT_EQ(readFile(b), "old b");
    removeFailureScratch();
    fs::remove(b + ".idx");
    EXPECT_EQ(listDir(root()), (std::vector<std::string>{"a.txt", "b.vcf"}));
    clearRunFiles();
  }
}

// Every destination is judged before the first rename, the folder's write
// permission for the run's user too: a folder made read-only meanwhile
// fails the run with every output old, naming the output as given.
TEST_F(RunOutputSetTest, AFolderMadeReadOnlyMeanwhileLeavesEveryOutputOld) {
  if (::geteuid() != 0) GTEST_SKIP() << "a plain user to run as takes root";
  fs::permissions(root(), fs::perms::all);
  fs::create_directory(dir / "one");
  fs::create_directory(dir / "two");
  const std::string a = dir.write("one/a.txt", "old a"), b = dir.write("two/b.txt", "old b");
  for (const std::string& path : {dir / "one", dir / "two", a, b}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(90);
    gatherRunOutputs();
    for (const std::string& path : {a, b}) {
      OutputFile file(path, {});
      file.create();
      writeText(file.writePath(), "new");
      file.commit();
    }
    ::chmod((dir / "two").c_str(), 0555);
    std::string said;
    try {
      putRunOutputsInPlace();
    } catch (const std::runtime_error& e) {
      said = e.what();
    }
    // Named as the user gave it: the run's private folder means nothing to
    // them.
    _exit(said == "Failed to put " + b + " in place: Permission denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(a), "old a");
  EXPECT_EQ(readFile(b), "old b");
}

// On an overlay whose upper layer is a tmpfs over a lower layer on another
// file system (a container's writable layer), the device numbers of a file
// and its folder differ while a rename works: outputs go into place, a
// new one and one over a file of the lower layer.
TEST_F(RunOutputSetTest, OutputsOnAnOverlayOverAnotherFileSystemGoIntoPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an overlay takes root";
  fs::create_directory(dir / "lower");
  dir.write("lower/old.txt", "old");
  for (const char* sub : {"layer", "merged"}) fs::create_directory(dir / sub);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In a mount namespace of its own: nothing is left mounted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    const std::string layer = dir / "layer", merged = dir / "merged";
    if (::mount("tmpfs", layer.c_str(), "tmpfs", 0, nullptr) != 0) _exit(77);
    fs::create_directory(layer + "/upper");
    fs::create_directory(layer + "/work");
    const std::string options = "lowerdir=" + (dir / "lower") + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) _exit(77);
    gatherRunOutputs();
    for (const char* name : {"fresh.txt", "old.txt"}) {
      OutputFile file(merged + "/" + name, {merged + "/" + name + ".idx"});
      file.create();
      writeText(file.writePath(), "new");
      writeText(file.writePathOf(merged + "/" + name + ".idx"), "index");
      file.commit();
    }
    try {
      if (!putRunOutputsInPlace()) _exit(2);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
    _exit(readFile(merged + "/fresh.txt") == "new" && readFile(merged + "/old.txt") == "new" &&
                  readFile(merged + "/old.txt.idx") == "index"
              ? 0
              : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no overlay of a tmpfs over this file system can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
