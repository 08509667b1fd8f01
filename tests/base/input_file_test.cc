#include "base/input_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

// Every form a path can take, judged by stat alone (a FIFO here has no
// writer: an open would block the test), for a reader that seeks and one
// that streams.
TEST(InputFile, WhatIsNoRegularFileIsNamedByHowItsReaderReads) {
  TempDir dir;
  const std::string fifo = dir.path("f.vcf.gz");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path("d.bed"));
  const std::string socket = dir.path("s.bam");
  const bool haveSocket = test_support::makeSocketFile(socket);
  const std::string seekTail = ", not a regular file: its reader seeks in it or reads it again, so give it as a regular file";
  struct Case {
    std::string path;
    FileKind form;
    std::string kind;
    std::string seeks, streams;  // the refusals; empty: passes
    bool waits;                  // the streaming reader says it waits for a writer
    std::string empty;           // emptyInputFault's
  } cases[] = {
      {dir.write("r.bam", "x"), FileKind::regular, "", "", "", false, ""},
      // Its reader, or the option row's check, names an empty file.
      {dir.write("empty.bam", ""), FileKind::regular, "", "", "", false, "X " + dir.path("empty.bam") + " is empty"},
      {dir.path("missing.bam"), FileKind::none, "", "", "", false, ""},  // its open names why
      {dir.path("d.bed"), FileKind::directory, "a directory", "X " + dir.path("d.bed") + " is a directory, not a file",
       "X " + dir.path("d.bed") + " is a directory, not a file", false, ""},
      {fifo, FileKind::fifo, "a FIFO", "X " + fifo + " is a FIFO" + seekTail, "", true, ""},
      // Holds nothing, but is no file of nothing: its reader says what it read.
      {"/dev/null", FileKind::character_device, "a character device", "X /dev/null is a character device" + seekTail,
       "", false, ""},
      {socket, FileKind::socket, "a socket", "X " + socket + " is a socket" + seekTail,
       "X " + socket + " is a socket, which cannot be opened as a file", false, ""},
  };
  for (const Case& c : cases) {
    if (c.path == socket && !haveSocket) continue;
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileKindOf(c.path), c.form);
    EXPECT_EQ(nonRegularFileKind(c.path), c.kind);
    EXPECT_EQ(emptyInputFault("X", c.path), c.empty);
    std::string fault;
    EXPECT_EQ(stderrOf([&] { fault = inputFileFault("X", c.path, InputRead::seeks); }), "");
    EXPECT_EQ(fault, c.seeks);
    const std::string said = stderrOf([&] { fault = inputFileFault("X", c.path, InputRead::streams); });
    EXPECT_EQ(fault, c.streams);
    EXPECT_EQ(said, c.waits ? "Reading X " + c.path + " from a FIFO: the run waits until a process writes to it\n" : "");
    const std::string thrown = test_support::errorOf([&] { checkInputFile("BAM", "X", c.path, InputRead::seeks); });
    EXPECT_EQ(thrown, c.seeks);
  }
}

// A file an option names is judged before its reader opens it: a path
// that is not there or cannot be read is named with the system's reason
// (a link to nowhere with where it leads), a name of standard input or of
// a descriptor, and any stream, where the reader seeks with an index
// beside its file, in words that say what it needs. Names that only look
// odd pass.
TEST(InputFile, AnOptionsFileIsJudgedBeforeItsReaderOpensIt) {
  TempDir dir;
  const std::string real = dir.write("calls.vcf.gz", "x");
  std::filesystem::create_directory(dir.path("sub"));
  dir.write("sub/odd name \xc3\xa9.vcf.gz", "x");
  std::filesystem::create_symlink(real, dir.path("link.vcf.gz"));
  std::filesystem::create_symlink(dir.path("nowhere.vcf.gz"), dir.path("dangling.vcf.gz"));
  std::filesystem::create_symlink(dir.path("loop2"), dir.path("loop1"));
  std::filesystem::create_symlink(dir.path("loop1"), dir.path("loop2"));
  const std::string locked = dir.write("locked.vcf.gz", "x");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const bool rootReads = ::access(locked.c_str(), R_OK) == 0;  // root reads anything
  const std::string fifo = dir.path("f.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string tail =
      ", not a regular file: this option reads it by position, so it needs a regular file, with its index beside it "
      "where its format has one";
  struct Case {
    std::string path;
    InputRead how;
    std::string fault;  // after "--x "; empty: passes
  } cases[] = {
      {real, InputRead::seeks, ""},
      {dir.path("sub/../calls.vcf.gz"), InputRead::seeks, ""},
      {dir.path("sub/odd name \xc3\xa9.vcf.gz"), InputRead::seeks, ""},
      {dir.path("link.vcf.gz"), InputRead::seeks, ""},
      {dir.path("none.vcf.gz"), InputRead::seeks, dir.path("none.vcf.gz") + ": No such file or directory"},
      {dir.path("none/x.bed"), InputRead::streams, dir.path("none/x.bed") + ": No such file or directory"},
      {dir.path("dangling.vcf.gz"), InputRead::streams,
       dir.path("dangling.vcf.gz") + ": No such file or directory (a link to " + dir.path("nowhere.vcf.gz") +
           ", which does not exist)"},
      {dir.path("loop1"), InputRead::seeks,
       dir.path("loop1") + ": Too many levels of symbolic links (its links lead round in a loop)"},
      {locked, InputRead::streams, rootReads ? "" : locked + ": Permission denied"},
      {"/dev/stdin", InputRead::seeks, "/dev/stdin is standard input" + tail},
      {"-", InputRead::seeks, "- is standard input" + tail},
      {"-", InputRead::streams, ""},
      {fifo, InputRead::seeks, fifo + " is a FIFO" + tail},
      {fifo, InputRead::streams, ""},  // read after the line that says the run waits
      {"/dev/null", InputRead::seeks, "/dev/null is a character device" + tail},
      {dir.path("sub"), InputRead::seeks, dir.path("sub") + " is a directory, not a file"},
      {dir.write("empty.bed", ""), InputRead::streams, dir.path("empty.bed") + " is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string fault;
    stderrOf([&] { fault = optionInputFault("--x", c.path, c.how, false); });
    EXPECT_EQ(fault, c.fault.empty() ? "" : "--x " + c.fault);
  }
  // An empty file passes where it is a list of nothing.
  EXPECT_EQ(optionInputFault("--x", dir.path("empty.bed"), InputRead::streams, true), "");
  // A descriptor holding a regular file has no index beside its name.
  const int fd = ::open(real.c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  const std::string byDescriptor = "/dev/fd/" + std::to_string(fd);
  EXPECT_EQ(optionInputFault("--x", byDescriptor, InputRead::seeks, false),
            "--x " + byDescriptor + " is descriptor " + std::to_string(fd) + tail);
  EXPECT_EQ(optionInputFault("--x", byDescriptor, InputRead::streams, false), "");
  ::close(fd);
  for (const auto& [name, fdNamed] : std::vector<std::pair<std::string, int>>{
           {"/dev/stdin", 0}, {"/dev/fd/0", 0}, {"/proc/self/fd/12", 12}, {"/dev/fd/", -1}, {"/dev/fd/1x", -1},
           {"/dev/stdout2", -1}, {"fd/3", -1}})
    EXPECT_EQ(descriptorNamedBy(name), fdNamed) << name;
}

}  // namespace
