#include "base/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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

}  // namespace
