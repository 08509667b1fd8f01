// One output written under a temporary name and moved into place with its
// index: the mode of the file it replaces kept, an index named elsewhere,
// outputs that are no regular file, and symbolic links followed to the
// file they replace.

#include "algo/output/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "algo/output/failure_scratch.h"
#include "algo/output/run_files_fixture.h"
#include "algo/output/run_output_set.h"

namespace fs = std::filesystem;

namespace {

using namespace run_files_fixture;

class OutputFileTest : public RunFilesTest {};

TEST_F(OutputFileTest, CommitMovesOutputAndIndexIntoPlaceAndDropsStaleIndexes) {
  std::string out = dir.write("out.vcf.gz", "old output");
  dir.write("out.vcf.gz.tbi", "old tbi");
  dir.write("out.vcf.gz.idx", "stale idx of the other kind");
  {
    OutputFile file(out, {out + ".tbi", out + ".idx"});
    file.create();
    EXPECT_NE(file.writePath(), out);
    // In a private folder of the run's beside the output, under its name.
    const fs::path folder = fs::canonical(directoryOf(file.writePath()));
    EXPECT_EQ(folder.parent_path(), fs::canonical(directoryOf(out)));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(baseNameOf(file.writePath()), "out.vcf.gz");
    EXPECT_EQ(file.writePathOf(out + ".tbi"), file.writePath() + ".tbi");
    writeText(file.writePath(), "new output");
    writeText(file.writePathOf(out + ".tbi"), "new tbi");
    EXPECT_EQ(readFile(out), "old output");  // nothing final changes before commit
    file.commit();
  }
  EXPECT_EQ(readFile(out), "new output");
  EXPECT_EQ(readFile(out + ".tbi"), "new tbi");
  EXPECT_EQ(listDir(root()), (std::vector<std::string>{"out.vcf.gz", "out.vcf.gz.tbi"}));
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// A new output takes the mode of the file it replaces (through links, the
// mode of the chain's end), and each index the mode of the index it
// replaces, whatever mode the writer left on the temporary file: a private
// output stays private over a re-run. A file that replaces nothing gets
// 0666 less the umask, as a shell redirection makes it. Alike whether the
// output goes into place at once or with the run's set.
TEST_F(OutputFileTest, ANewOutputKeepsTheModeOfTheFileItReplaces) {
  const mode_t mask = ::umask(027);
  const mode_t fresh = 0666 & ~027;
  auto modeOf = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  fs::create_directory(dir / "real");
  struct Case {
    const char* what;
    std::string name;                  // as given
    std::string real;                  // the file replaced
    std::vector<std::string> links;    // made first: each links to the next, the last to `real`
    mode_t data, index;                // the earlier file's and index's modes; 0: none
  };
  const std::vector<Case> cases = {
      {"a private file with its index", dir / "out.vcf", dir / "out.vcf", {}, 0600, 0660},
      {"a private file without an index", dir / "bare.vcf", dir / "bare.vcf", {}, 0600, 0},
      {"an odd mode", dir / "odd.vcf", dir / "odd.vcf", {}, 0604, 0660},
      {"a link", dir / "link.vcf", dir / "real/linked.vcf", {dir / "link.vcf"}, 0600, 0600},
      {"a chain of links", dir / "chain.vcf", dir / "real/chained.vcf", {dir / "chain.vcf", dir / "mid.vcf"}, 0600,
       0604},
      {"a dangling link", dir / "dangling.vcf", dir / "real/made.vcf", {dir / "dangling.vcf"}, 0, 0},
      {"a new file", dir / "new.vcf", dir / "new.vcf", {}, 0, 0},
  };
  for (bool gathered : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (gathered ? ", with the run's set" : ", at once"));
      for (const std::string& path : {c.name, c.real, c.real + ".idx"}) fs::remove(path);
      for (const std::string& link : c.links) fs::remove(link);
      if (c.data) {
        writeText(c.real, "old");
        ASSERT_EQ(::chmod(c.real.c_str(), c.data), 0);
      }
      if (c.index) {
        writeText(c.real + ".idx", "old index");
        ASSERT_EQ(::chmod((c.real + ".idx").c_str(), c.index), 0);
      }
      for (size_t i = 0; i < c.links.size(); ++i)
        fs::create_symlink(i + 1 < c.links.size() ? c.links[i + 1] : c.real, c.links[i]);
      if (gathered) gatherRunOutputs();
      OutputFile file(c.name, {c.name + ".idx"});
      file.create();
      writeText(file.writePath(), "new");
      writeText(file.writePathOf(c.name + ".idx"), "new index");
      // A writer may leave any mode (a sorter renames its own file there).
      ASSERT_EQ(::chmod(file.writePath().c_str(), 0755), 0);
      ASSERT_EQ(::chmod(file.writePathOf(c.name + ".idx").c_str(), 0600), 0);
      file.commit();
      if (gathered) {
        EXPECT_TRUE(putRunOutputsInPlace());
      }
      EXPECT_EQ(readFile(c.real), "new");
      EXPECT_EQ(modeOf(c.real), c.data ? c.data : fresh);
      EXPECT_EQ(modeOf(c.real + ".idx"), c.index ? c.index : fresh);
    }
  }
  ::umask(mask);
}

TEST_F(OutputFileTest, IndexNamedElsewhereGetsItsTemporaryNameInItsOwnDirectory) {
  fs::create_directory(dir / "idx");
  std::string out = dir / "out.bam", index = dir / "idx/reads.bai";
  OutputFile file(out, {index});
  file.create();
  std::string tempIndex = file.writePathOf(index);
  // Beside the output's, in its private folder: renamed from there.
  EXPECT_EQ(directoryOf(tempIndex), directoryOf(file.writePath()));
  EXPECT_NE(tempIndex, index);
  writeText(file.writePath(), "data");
  writeText(tempIndex, "index");
  file.commit();
  EXPECT_EQ(readFile(index), "index");
  EXPECT_EQ(listDir(dir / "idx"), std::vector<std::string>{"reads.bai"});
}

// A device, FIFO or descriptor is written in place through a name of the
// run's own in its scratch directory, so that whatever index a writer puts
// beside the name it opened lies in scratch and goes on commit; nothing is
// ever made beside the device.
TEST_F(OutputFileTest, OutputsThatAreNoRegularFileGetNoIndex) {
  fs::create_directory(dir / "scratch");
  setOutputScratchDir(dir / "scratch");
  ASSERT_EQ(::mkfifo((dir / "fifo.vcf").c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/null"), dir / "fifo.vcf", std::string("/dev/stderr")}) {
    SCOPED_TRACE(path);
    OutputFile out(path, {path + ".idx", path + ".tbi"});
    out.create();
    EXPECT_EQ(fs::canonical(directoryOf(out.writePath())).parent_path(), fs::canonical(dir / "scratch"));
    EXPECT_EQ(directoryOf(out.writePathOf(path + ".idx")), directoryOf(out.writePath()));
    if (path == "/dev/null") {
      EXPECT_EQ(fs::read_symlink(out.writePath()), "/dev/null");
    }
    if (path != dir / "fifo.vcf") writeText(out.writePath(), "");  // a FIFO would wait for a reader
    writeText(out.writePathOf(path + ".idx"), "index");
    out.commit();
    EXPECT_TRUE(listDir(dir / "scratch").empty());
  }
  EXPECT_EQ(listDir(root()), (std::vector<std::string>{"fifo.vcf", "scratch"}));
  setOutputScratchDir("");
}

// The link stays a link; its target gets the data and a fresh index beside
// it, renamed within the target's directory; stale indexes beside the link
// and the target go, except a link to the target's own index.
TEST_F(OutputFileTest, LinksKeepPointingAtTheNewFileWithItsIndexBesideIt) {
  fs::create_directory(dir / "real");
  std::string target = dir.write("real/data.bam", "old");
  dir.write("real/data.bam.bai", "stale bai");
  dir.write("real/data.bam.csi", "stale csi");
  dir.write("link.bam.bai", "stale bai beside the link");
  fs::create_symlink(target, dir / "link.bam");
  fs::create_symlink(target + ".csi", dir / "link.bam.csi");
  OutputFile linked(dir / "link.bam", {dir / "link.bam.bai", dir / "link.bam.csi"});
  linked.create();
  EXPECT_EQ(fs::canonical(directoryOf(linked.writePath())).parent_path(), fs::canonical(dir / "real"));
  EXPECT_EQ(directoryOf(linked.writePathOf(dir / "link.bam.bai")), directoryOf(linked.writePath()));
  EXPECT_EQ(linked.finalPathOf(dir / "link.bam.bai"), target + ".bai");
  writeText(linked.writePath(), "new");
  writeText(linked.writePathOf(dir / "link.bam.bai"), "new bai");
  linked.commit();
  EXPECT_TRUE(fs::is_symlink(dir / "link.bam"));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(readFile(target + ".bai"), "new bai");
  EXPECT_EQ(listDir(dir / "real"), (std::vector<std::string>{"data.bam", "data.bam.bai"}));
  EXPECT_EQ(listDir(root()), (std::vector<std::string>{"link.bam", "link.bam.bai", "link.bam.csi", "real"}));
  // Where readers of the link look: a link to the new index.
  EXPECT_TRUE(fs::is_symlink(dir / "link.bam.bai"));
  EXPECT_EQ(readFile(dir / "link.bam.bai"), "new bai");

  OutputFile missing(dir / "no/such/dir/out.bam", {});
  EXPECT_EQ(clashOf([&] { missing.create(); }),
            "cannot open file " + (dir / "no/such/dir/out.bam") + ", No such file or directory");
}

}  // namespace
