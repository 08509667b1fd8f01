// The run's set: outputs gathered while the run goes on and put in place
// together, or discarded whole; every rename checked before the first.

#include "algo/output/run_output_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  for (const char* fault : {"temporary file gone", "directory at the index's name"}) {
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
    if (std::string(fault) == "temporary file gone") fs::remove(temp);
    else fs::create_directory(b + ".idx");
    EXPECT_THROW(putRunOutputsInPlace(), std::runtime_error);
    EXPECT_EQ(readFile(a), "old a");
    EXPECT_EQ(readFile(b), "old b");
    removeFailureScratch();
    fs::remove(b + ".idx");
    EXPECT_EQ(listDir(root()), (std::vector<std::string>{"a.txt", "b.vcf"}));
    clearRunFiles();
  }
}

}  // namespace
