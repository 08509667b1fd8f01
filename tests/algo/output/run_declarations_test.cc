// The files a run declares and the checks made on them before anything is
// written: an output that is an input under any name, two algos writing
// one file (or one descriptor or pipe), an output that cannot be written.

#include "algo/output/run_declarations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/output/output_file.h"
#include "algo/output/run_files_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace run_files_fixture;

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
  // The same new file under another spelling.
  fs::create_directory(dir / "sub");
  declareRunOutput(&second, "B", dir / "sub/../out.bam");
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
  // Not the user's to write, but root's: refused only to others.
  const std::string readOnly = dir.write("read_only.txt", "not the user's");
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  ASSERT_EQ(::mkfifo((dir / "read_only_fifo").c_str(), 0400), 0);
  const std::string denied = ::geteuid() == 0 ? "" : "Permission denied";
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
      {readOnly, denied},
      {dir / "read_only_fifo", denied},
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
    // An output made before the check (a merge's) is refused alike: one
    // judge.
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

}  // namespace
