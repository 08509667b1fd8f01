// The output road of algos: same-file checks between a run's inputs and
// outputs, the output file written under a temporary name and moved into
// place, the sharded output that merges per-shard parts in order, and the
// sink that sorts locus-keyed parts into one output.

#include "algo/sharded_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/run_files.h"
#include "algo/text_part_sink.h"
#include "test_support.h"

namespace fs = std::filesystem;
using test_support::readFile;

namespace {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

class RunFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { clearRunFiles(); }
  void TearDown() override { clearRunFiles(); }
  std::string root() const { return directoryOf(dir / "x"); }
  TempDir dir;
};

std::string clashOf(const std::function<void()>& check) {
  try {
    check();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST_F(RunFilesTest, AnOutputThatIsAnInputUnderAnyNameIsRefused) {
  std::string in = dir.write("in.bam", "reads");
  fs::create_directory(dir / "sub");
  fs::create_hard_link(in, dir / "hard.bam");
  fs::create_symlink(in, dir / "soft.bam");
  std::string other = dir.write("other.bam", "reads");
  declareRunInput(in);
  declareRunInput(dir / "not_there.bed");  // a region text, say: names no file
  struct Case {
    std::string output;
    bool clash;
  } cases[] = {
      {in, true},
      {dir / "sub/../in.bam", true},
      {dir / "hard.bam", true},
      {dir / "soft.bam", true},
      {other, false},
      {dir / "new.bam", false},
      {dir / "not_there.bed", false},
      {"/dev/null", false},
  };
  for (const Case& c : cases) {
    clearRunFiles();
    declareRunInput(in);
    declareRunOutput(&c, "Writer", c.output);
    std::string message = clashOf([] { checkRunFiles(); });
    if (c.clash)
      EXPECT_EQ(message, "Writer: output " + c.output + " is the same file as input " + in);
    else
      EXPECT_EQ(message, "") << c.output;
    EXPECT_EQ(clashOf([&] { checkOutputAgainstInputs("Writer", c.output); }), message);
  }
}

// A reader of an alignment file, a reference or a VCF takes an index
// beside it, under either of its names: each is an input as well. An
// output file is refused at create() over an input or with an index that
// is one, whether or not an algo declared it, and leaves nothing behind.
TEST_F(RunFilesTest, IndexesBesideInputsAreInputsAndNoOutputFileReplacesOne) {
  for (const char* name : {"in.bam", "in.bai", "in.bam.csi", "ref.fa", "ref.fai", "x.vcf.gz", "x.vcf.gz.tbi",
                           "in.fai", "ref.fa.bai", "x.vcf.gz.bai"})
    dir.write(name, "bytes");
  declareRunAlignmentInput(dir / "in.bam");
  declareRunReferenceInput(dir / "ref.fa");
  declareRunVcfInput(dir / "x.vcf.gz");
  const std::vector<std::string> kept = listDir(root());
  for (const char* name : {"in.bai", "in.bam.csi", "ref.fai", "x.vcf.gz.tbi"}) {
    const std::string input = dir / name;
    EXPECT_EQ(clashOf([&] { checkOutputAgainstInputs("W", input); }),
              "W: output " + input + " is the same file as input " + input);
    EXPECT_EQ(clashOf([&] { checkOutputAgainstInputs("W", dir / "new.vcf", {input}); }),
              "W: output " + input + " is the same file as input " + input);
    OutputFile itself(input, {});
    EXPECT_EQ(clashOf([&] { itself.create(); }), "output " + input + " is the same file as input " + input);
    OutputFile beside(dir / "new.vcf", {dir / "new.vcf.idx", input});
    EXPECT_EQ(clashOf([&] { beside.create(); }), "output " + input + " is the same file as input " + input);
    EXPECT_EQ(listDir(root()), kept);
    EXPECT_EQ(readFile(input), "bytes");
  }
  // Files beside the inputs under names no reader takes are free.
  for (const char* name : {"in.fai", "ref.fa.bai", "x.vcf.gz.bai"})
    EXPECT_EQ(clashOf([&] { checkOutputAgainstInputs("W", dir / name); }), "") << name;
}

TEST_F(RunFilesTest, TwoAlgosMayNotWriteOneFileButOneOutputMayNameItsIndex) {
  int first = 0, second = 0;
  declareRunOutput(&first, "A", dir / "out.bam");
  declareRunOutput(&first, "A", dir / "out.bam.bai");
  declareRunOutput(&second, "B", dir / "other.bam");
  declareRunOutput(&second, "B", "/dev/null");
  declareRunOutput(&first, "A", "/dev/null");
  EXPECT_EQ(clashOf([] { checkRunFiles(); }), "");
  // The same new file under another spelling, declared once the run's
  // files were judged (as a scratch file named in init would be): judged
  // as it is declared, and left out of the declarations.
  fs::create_directory(dir / "sub");
  EXPECT_EQ(clashOf([&] { declareRunOutput(&second, "B", dir / "sub/../out.bam"); }),
            "B: output " + (dir / "sub/../out.bam") + " is also written by A");
  EXPECT_EQ(test_support::errorOf([&] { declareRunOutput(&second, "B", dir / "missing/x.bam"); }),
            "B: cannot open file " + (dir / "missing/x.bam") + ", No such file or directory");
  EXPECT_EQ(clashOf([&] { declareRunOutput(&second, "B", dir / "scratch.bam"); }), "");
  EXPECT_EQ(clashOf([] { checkRunFiles(); }), "");
  // Before the judgement, the clash waits for it.
  clearRunFiles();
  declareRunOutput(&first, "A", dir / "out.bam");
  EXPECT_EQ(clashOf([&] { declareRunOutput(&second, "B", dir / "sub/../out.bam"); }), "");
  EXPECT_EQ(clashOf([] { checkRunFiles(); }),
            "B: output " + (dir / "sub/../out.bam") + " is also written by A");
}

// A file that one output names after itself (its index, a report) is
// named as that output's when another algo writes it too.
TEST_F(RunFilesTest, AFileNamedAfterAnotherOutputIsNamedWithThatOutput) {
  int first = 0, second = 0;
  declareRunOutput(&first, "A", dir / "out.bam");
  declareRunOutput(&first, "A", dir / "out.bam.bai");
  declareRunOutput(&second, "B", dir / "out.bam.bai");
  EXPECT_EQ(clashOf([] { checkRunFiles(); }), "B: output " + (dir / "out.bam.bai") +
                                                  " is also written by A, as a file named after its output " +
                                                  (dir / "out.bam"));
}

TEST_F(RunFilesTest, AnOutputThatCannotBeWrittenIsRefusedAndNothingIsCreated) {
  std::string earlier = dir.write("earlier.txt", "earlier output");
  dir.write("plain", "a file, no folder");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "elsewhere/gone.txt", dir / "dangling.txt");
  fs::create_symlink("b.vcf.gz", dir / "a.vcf.gz");
  fs::create_symlink("a.vcf.gz", dir / "b.vcf.gz");
  fs::create_symlink("earlier.txt", dir / "link.txt");
  fs::create_symlink("link.txt", dir / "chain.txt");
  fs::create_symlink("folder/new.txt", dir / "new_link.txt");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string sock = dir / "s.sock";
  const bool socketMade = test_support::makeSocketFile(sock);
  if (socketMade) fs::create_symlink("s.sock", dir / "to_socket");
  struct Case {
    std::string output;
    std::string error;  // "" when accepted
  } cases[] = {
      {dir / "none/out.txt", "No such file or directory"},
      {dir / "none/deeper/out.txt", "No such file or directory"},
      {dir / "plain/out.txt", "Not a directory"},
      {dir / "folder", "Is a directory"},
      {dir / "folder/", "Is a directory"},
      {dir / "folder/out.txt", ""},
      {earlier, ""},
      // The link stays and its target is made, as a shell's ">" makes it:
      // into a missing folder it cannot be.
      {dir / "dangling.txt", "No such file or directory"},
      {"/dev/null", ""},
      {"-", ""},
      // A loop of links ends nowhere; a socket takes no open(). Both would
      // fail only once the whole output is written.
      {dir / "a.vcf.gz", "Too many levels of symbolic links"},
      {dir / "b.vcf.gz/out.txt", "Too many levels of symbolic links"},
      {sock, socketMade ? "No such device or address" : ""},
      {dir / "to_socket", socketMade ? "No such device or address" : ""},
      {dir / "link.txt", ""},
      {dir / "chain.txt", ""},
      {dir / "new_link.txt", ""},
      {dir / "fifo", ""},
  };
  const std::vector<std::string> before = listDir(root());
  auto failure = [](const std::function<void()>& check) {
    return clashOf([&] {
      try {
        check();
      } catch (const std::runtime_error& e) {
        throw std::invalid_argument(e.what());
      }
    });
  };
  for (const Case& c : cases) {
    clearRunFiles();
    declareRunOutput(&c, "Writer", c.output);
    EXPECT_EQ(failure([] { checkRunFiles(); }),
              c.error.empty() ? "" : "Writer: cannot open file " + c.output + ", " + c.error)
        << c.output;
    // An output made before the check (a merge's) is refused alike.
    if (!c.error.empty()) {
      OutputFile file(c.output, {});
      EXPECT_EQ(failure([&] { file.create(); }), "cannot open file " + c.output + ", " + c.error);
    }
  }
  // An empty name (a variable left unset) names no file.
  clearRunFiles();
  declareRunOutput(&before, "Writer", "");
  EXPECT_EQ(failure([] { checkRunFiles(); }), "Writer: output name is empty");
  OutputFile unnamed("", {});
  EXPECT_EQ(failure([&] { unnamed.create(); }), "output name is empty");
  EXPECT_EQ(listDir(root()), before);
  EXPECT_TRUE(listDir(dir / "folder").empty());
  EXPECT_EQ(readFile(earlier), "earlier output");
}

// One descriptor, one output: two outputs written through one descriptor,
// whatever it points at, or through two descriptors of one pipe, FIFO,
// socket or file, would reach its reader one after the other as one
// stream, and are refused. Two names of a device, or two descriptors of
// one, stay allowed: nothing read there tells the outputs apart anyway.
TEST_F(RunFilesTest, TwoOutputsThroughOneDescriptorOrOnePipeAreRefused) {
  std::vector<int> opened;
  auto keep = [&](int fd) {
    EXPECT_GE(fd, 0) << std::strerror(errno);
    opened.push_back(fd);
    return "/dev/fd/" + std::to_string(fd);
  };
  int pipe1[2], pipe2[2], pair[2];
  ASSERT_EQ(::pipe(pipe1), 0);
  ASSERT_EQ(::pipe(pipe2), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  opened.insert(opened.end(), {pipe1[0], pipe2[0]});
  const std::string pipe = keep(pipe1[1]), samePipe = keep(::dup(pipe1[1])), otherPipe = keep(pipe2[1]);
  const std::string socketEnd = keep(pair[0]), otherEnd = keep(pair[1]);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifoFd = keep(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // opens without a reader
  const std::string file = keep(::open((dir / "shell.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const std::string null1 = keep(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
                    null2 = keep(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const std::string self = "/proc/self/fd/" + pipe.substr(std::string("/dev/fd/").size());
  struct Case {
    const char* what;
    std::string a, b;
    bool refused;
  };
  std::vector<Case> cases = {
      {"a pipe through one descriptor", pipe, pipe, true},
      {"a pipe through one descriptor spelled otherwise", pipe, self, true},
      {"a pipe through two descriptors", pipe, samePipe, true},
      {"a FIFO by its name twice", fifo, fifo, true},
      {"a FIFO by its name and through a descriptor", fifo, fifoFd, true},
      {"a socket through one descriptor", socketEnd, socketEnd, true},
      {"a file through one descriptor", file, file, true},
      {"/dev/null through one descriptor", null1, null1, true},
      {"/dev/null by name twice", "/dev/null", "/dev/null", false},
      {"/dev/null through two descriptors", null1, null2, false},
      {"two pipes", pipe, otherPipe, false},
      {"the two ends of a socket pair", socketEnd, otherEnd, false},
      {"a pipe and a file", pipe, dir / "out.txt", false},
  };
  // A terminal, where the system has one to give.
  std::string terminalWhy;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::ptsname(master)) {
    opened.push_back(master);
    const std::string device = ::ptsname(master);
    const std::string terminal = keep(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    cases.push_back({"a terminal through one descriptor", terminal, terminal, true});
    cases.push_back({"a terminal through a descriptor and by its name", terminal, device, false});
  } else {
    terminalWhy = std::string("no pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) ::close(master);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearRunFiles();
    int first = 0, second = 0;
    declareRunOutput(&first, "A", c.a);
    declareRunOutput(&second, "B", c.b);
    EXPECT_EQ(clashOf([] { checkRunFiles(); }), c.refused ? "B: output " + c.b + " is also written by A" : "");
  }
  for (int fd : opened) ::close(fd);
  if (!terminalWhy.empty()) GTEST_SKIP() << "the terminal rows did not run: " << terminalWhy;
}

class OutputFileTest : public RunFilesTest {};

TEST_F(OutputFileTest, CommitMovesOutputAndIndexIntoPlaceAndDropsStaleIndexes) {
  std::string out = dir.write("out.vcf.gz", "old output");
  dir.write("out.vcf.gz.tbi", "old tbi");
  dir.write("out.vcf.gz.idx", "stale idx of the other kind");
  {
    OutputFile file(out, {out + ".tbi", out + ".idx"});
    file.create();
    EXPECT_NE(file.writePath(), out);
    EXPECT_EQ(directoryOf(file.writePath()), directoryOf(out));
    EXPECT_TRUE(file.writePath().ends_with("_out.vcf.gz")) << "keeps the kind's suffix";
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

TEST_F(OutputFileTest, UncommittedOutputsLeaveTheOldOneAndNoScratch) {
  std::string out = dir.write("out.bam", "old");
  {
    OutputFile file(out, {out + ".bai"});
    file.create();
    writeText(file.writePath(), "half");
    writeText(file.writePathOf(out + ".bai"), "half index");
  }  // destroyed without commit, as when done() throws
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"out.bam"});
  EXPECT_EQ(readFile(out), "old");

  // A failing run removes the registered scratch itself.
  OutputFile file(out, {out + ".bai"});
  file.create();
  writeText(file.writePathOf(out + ".bai"), "half index");
  removeFailureScratch();
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"out.bam"});
}

// While the run gathers its outputs, a commit leaves each complete under
// its temporary name, readable there; the set goes into place together,
// with the indexes, or is removed whole. Files in the run's own scratch
// still go into place at once, and once the set is in place commits are
// immediate again.
TEST_F(OutputFileTest, GatheredOutputsGoIntoPlaceTogetherOrNotAtAll) {
  const std::string a = dir.write("a.vcf.gz", "old a"), b = dir.write("b.txt", "old b");
  dir.write("a.vcf.gz.tbi", "old index");
  fs::create_directory(dir / "scratch");
  addFailureScratch(dir / "scratch");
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

TEST_F(OutputFileTest, IndexNamedElsewhereGetsItsTemporaryNameInItsOwnDirectory) {
  fs::create_directory(dir / "idx");
  std::string out = dir / "out.bam", index = dir / "idx/reads.bai";
  OutputFile file(out, {index});
  file.create();
  std::string tempIndex = file.writePathOf(index);
  EXPECT_EQ(directoryOf(tempIndex), dir / "idx");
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
    EXPECT_EQ(directoryOf(out.writePath()), dir / "scratch");
    EXPECT_EQ(directoryOf(out.writePathOf(path + ".idx")), dir / "scratch");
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
  EXPECT_EQ(directoryOf(linked.writePath()), dir / "real");
  EXPECT_EQ(directoryOf(linked.writePathOf(dir / "link.bam.bai")), dir / "real");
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

// Every rename of the set is checked before the first is made: a rename
// that cannot be made (its temporary file gone, a directory at an index's
// name) fails the run with every output old.
TEST_F(OutputFileTest, ARenameThatCannotBeMadeLeavesEveryOutputOld) {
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

// ------------------------------------------------------------ ShardedOutput

class ShardAlgo : public Algo {
 public:
  explicit ShardAlgo(AlgoContext* context) : Algo(context, "ShardAlgo") {}
  void merge(const Shard&, Result* result) override { delete result; }
  Engine* newEngine(EngineContext*, int32_t) override { return nullptr; }
};

class ShardEngine : public Algo::Engine {
 public:
  using Algo::Engine::Engine;
  void process(uint32_t, uint32_t) override {}
  Algo::Result* finish() override { return nullptr; }
};

struct TextPart : Algo::Result {
  std::string path;
};

// Writes "header", appends each part's text, ends with "end" and an index
// listing the parts merged; fails in close() when asked.
class TextSink : public ShardedOutput::Sink {
 public:
  explicit TextSink(bool failClose = false) : failClose_(failClose) {}
  void open(const OutputFile& file) override {
    path_ = file.writePath();
    indexPath_ = file.writePathOf(file.indexPaths().front());
    out_ = "header\n";
  }
  void merge(Algo::Result* result) override {
    std::unique_ptr<TextPart> part(static_cast<TextPart*>(result));
    out_ += readFile(part->path);
    parts_ += baseNameOf(part->path).substr(0, 8) + "\n";
    ::unlink(part->path.c_str());
  }
  void close() override {
    writeText(path_, out_ + "end\n");
    writeText(indexPath_, parts_);
    if (failClose_) throw std::runtime_error("disk full");
  }

 private:
  bool failClose_;
  std::string path_, indexPath_, out_, parts_;
};

class ShardedOutputTest : public RunFilesTest {
 protected:
  // Part of shard n, written as its engine would.
  TextPart* writePart(ShardedOutput& output, int n) {
    EngineContext engineContext;
    engineContext.shard.shard_number = n;
    ShardEngine engine(&engineContext, &algo);
    auto* part = new TextPart;
    part->path = output.partPath(engine, 4);
    writeText(part->path, "part " + std::to_string(n) + "\n");
    return part;
  }
  AlgoContext context;
  ShardAlgo algo{&context};
};

TEST_F(ShardedOutputTest, PartsMergeInShardOrderAndTheOutputAppearsWhenFinished) {
  std::string out = dir.write("calls.vcf", "previous run");
  dir.write("calls.vcf.idx", "previous index");
  ShardedOutput output;
  output.declare(&algo, out, {out + ".idx"});
  output.open(std::make_unique<TextSink>());

  TextPart* p0 = writePart(output, 0);
  TextPart* p1 = writePart(output, 1);
  TextPart* p2 = writePart(output, 2);
  // Without a run temp dir the parts go to a private directory beside the
  // output, named after the output and the shard, unique.
  for (TextPart* p : {p0, p1, p2}) EXPECT_EQ(directoryOf(directoryOf(p->path)), root());
  EXPECT_TRUE(baseNameOf(p1->path).starts_with("calls_1_")) << p1->path;
  EXPECT_TRUE(baseNameOf(p1->path).ends_with(".vcf")) << p1->path;
  std::unique_ptr<TextPart> again(writePart(output, 1));
  EXPECT_NE(again->path, p1->path);
  output.merge(p0);
  output.merge(nullptr);
  output.merge(p1);
  output.merge(p2);
  EXPECT_EQ(readFile(out), "previous run");
  output.finish();

  EXPECT_EQ(readFile(out), "header\npart 0\npart 1\npart 2\nend\n");
  EXPECT_EQ(readFile(out + ".idx"), "calls_0_\ncalls_1_\ncalls_2_\n");
  // The extra part of shard 1 was never merged; its directory goes anyway.
  EXPECT_EQ(listDir(root()), (std::vector<std::string>{"calls.vcf", "calls.vcf.idx"}));
}

TEST_F(ShardedOutputTest, WithARunTempDirPartsAreTheEnginesTempfiles) {
  TempDir temp;
  context.temp_dir = temp / "job1";
  fs::create_directory(context.temp_dir);
  ShardedOutput output;
  output.declare(&algo, dir / "reads.bam", {dir / "reads.bam.bai"});
  output.open(std::make_unique<TextSink>());
  TextPart* part = writePart(output, 17);
  EXPECT_TRUE(part->path.starts_with(context.temp_dir + "/reads_17_")) << part->path;
  EXPECT_TRUE(part->path.ends_with(".bam")) << part->path;
  output.merge(part);
  output.finish();
  EXPECT_EQ(readFile(dir / "reads.bam"), "header\npart 17\nend\n");
  EXPECT_TRUE(fs::is_empty(context.temp_dir));
}

TEST_F(ShardedOutputTest, AFailedFinishLeavesThePreviousOutputAndNoScratch) {
  std::string out = dir.write("out.bam", "previous run");
  ShardedOutput output;
  output.declare(&algo, out, {out + ".bai"});
  output.open(std::make_unique<TextSink>(true));
  output.merge(writePart(output, 0));
  EXPECT_THROW(output.finish(), std::runtime_error);
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"out.bam"});
  EXPECT_EQ(readFile(out), "previous run");
}

TEST_F(ShardedOutputTest, AnInputAsOutputIsRefusedBeforeAnythingIsCreated) {
  std::string in = dir.write("in.bam", "reads");
  declareRunInput(in);
  ShardedOutput output;
  output.declare(&algo, dir / "./in.bam", {dir / "in.bam.bai"});
  EXPECT_THROW(output.open(std::make_unique<TextSink>()), std::invalid_argument);
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"in.bam"});
  EXPECT_EQ(readFile(in), "reads");
}

TEST_F(ShardedOutputTest, AFailingRunRemovesTheTemporaryOutputAndItsParts) {
  ShardedOutput output;
  output.declare(&algo, dir / "out.bam", {dir / "out.bam.bai"});
  output.open(std::make_unique<TextSink>());
  delete writePart(output, 0);
  EXPECT_EQ(listDir(root()).size(), 2u);  // temporary output, part directory
  removeFailureScratch();                   // what a failed exit runs
  EXPECT_TRUE(fs::is_empty(root()));
}

}  // namespace

namespace {

struct LocusPart : Algo::Result {
  std::string partPath;
};

// Parts whose lines cross shards and contigs come out as one file sorted
// by contig order and position, with its index; a shard with no part adds
// nothing, and a part that cannot be read names the algo and the file.
TEST_F(ShardedOutputTest, SortedPartsBecomeOneSortedIndexedOutput) {
  const std::vector<std::string> names = {"c2", "c1"};  // list order, not name order
  std::vector<Contig> contigs;
  for (const std::string& n : names) contigs.push_back(Contig{n.c_str(), 0, 1000});
  const std::string out = dir / "score.txt";
  ShardedOutput output;
  output.declare(&algo, out, {out + ".tbi", out + ".idx"});
  output.open(std::make_unique<SortedPartSinkOf<LocusPart>>("LocusCollector", contigs, 2, nullptr,
                                                            dir / "."));
  auto line = [](const char* contig, int pos, char alt) {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\t" + alt + "\t.\t.\t.\n";
  };
  const std::vector<std::string> parts = {line("c1", 5, 'C') + line("c2", 90, 'G'),
                                          line("c2", 7, 'T') + line("c1", 2, 'G')};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto* part = new LocusPart;
    part->partPath = dir.write("part" + std::to_string(i), parts[i]);
    output.merge(part);
    EXPECT_FALSE(fs::exists(dir / ("part" + std::to_string(i))));
  }
  output.merge(new LocusPart);  // a shard that wrote nothing
  output.finish();
  std::string records = readFile(out);
  records.erase(0, records.find("\n#CHROM") + 1);
  records.erase(0, records.find('\n') + 1);
  EXPECT_EQ(records, line("c2", 7, 'T') + line("c2", 90, 'G') + line("c1", 2, 'G') + line("c1", 5, 'C'));
  EXPECT_TRUE(fs::exists(out + ".idx"));

  ShardedOutput failing;
  failing.declare(&algo, dir / "again.txt", {});
  failing.open(std::make_unique<SortedPartSinkOf<LocusPart>>("LocusCollector", contigs, 2, nullptr,
                                                             dir / "."));
  auto* lost = new LocusPart;
  lost->partPath = dir / "lost_part";
  EXPECT_EQ(clashOf([&] { failing.merge(lost); }),
            "LocusCollector: cannot open file " + (dir / "lost_part") + ", No such file or directory");
}

}  // namespace
