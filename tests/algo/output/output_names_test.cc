// What an output name resolves to, once, for every step: a regular file (new
// or old), the end of a chain of links (a dangling one's missing target
// included), a device, a FIFO, a directory, or a descriptor (also through a
// link); and the index names a reader takes.

#include "algo/output/output_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/path_names.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Form = ResolvedOutput::Form;

TEST(ResolveOutput, EveryFormOfNameIsResolvedToWhatItIs) {
  TempDir d;
  const std::string dir = fs::canonical(d.path()).string();
  test_support::writeFile(dir + "/old.txt", "x");
  fs::create_directory(dir + "/sub");
  fs::create_directory(dir + "/folder");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(dir + "/old.txt", dir + "/link");
  fs::create_symlink("sub/new.txt", dir + "/dangling");
  fs::create_symlink("link", dir + "/chain");
  fs::create_symlink("/dev/stdout", dir + "/to_stdout");
  fs::create_symlink("/dev/null", dir + "/to_null");
  // ln -s b.vcf.gz a.vcf.gz; ln -s a.vcf.gz b.vcf.gz
  fs::create_symlink("b.vcf.gz", dir + "/a.vcf.gz");
  fs::create_symlink("a.vcf.gz", dir + "/b.vcf.gz");
  fs::create_symlink("loop", dir + "/loop");
  const bool socketMade = test_support::makeSocketFile(dir + "/s.sock");
  fs::create_symlink("s.sock", dir + "/to_socket");
  struct Case {
    std::string name;
    Form form;
    std::string path;  // "" : the name itself
    int descriptor;
    size_t links;
    int fault = 0;  // the error any write through the name fails with
  };
  const std::vector<Case> cases = {
      {dir + "/new.txt", Form::regular, "", -1, 0},
      {dir + "/old.txt", Form::regular, "", -1, 0},
      {dir + "/link", Form::regular, dir + "/old.txt", -1, 1},
      {dir + "/dangling", Form::regular, dir + "/sub/new.txt", -1, 1},
      {dir + "/chain", Form::regular, dir + "/old.txt", -1, 2},
      {dir + "/fifo", Form::special, "", -1, 0},
      {"/dev/null", Form::special, "", -1, 0},
      {dir + "/to_null", Form::special, "/dev/null", -1, 1},
      {dir + "/folder", Form::directory, "", -1, 0},
      {"-", Form::descriptor, "", 1, 0},
      {"/dev/stdout", Form::descriptor, "", 1, 0},
      {"/dev/stderr", Form::descriptor, "", 2, 0},
      {"/dev/fd/7", Form::descriptor, "", 7, 0},
      {"/proc/self/fd/5", Form::descriptor, "", 5, 0},
      {"/proc/" + std::to_string(::getpid()) + "/fd/4", Form::descriptor, "", 4, 0},
      // Every thread of the process shares its descriptors.
      {"/proc/thread-self/fd/6", Form::descriptor, "", 6, 0},
      {"/proc/self/task/" + std::to_string(::getpid()) + "/fd/8", Form::descriptor, "", 8, 0},
      {"/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid()) + "/fd/9", Form::descriptor, "",
       9, 0},
      {dir + "/to_stdout", Form::descriptor, "", 1, 1},
      // A loop of links leads nowhere: the system stops following it.
      {dir + "/a.vcf.gz", Form::regular, "*", -1, 40, ELOOP},
      {dir + "/loop", Form::regular, "*", -1, 40, ELOOP},
      {dir + "/loop/x.txt", Form::regular, "", -1, 0, ELOOP},
      // A socket takes no open(): it is reached by connecting.
      {dir + "/s.sock", Form::special, "", -1, 0, ENXIO},
      {dir + "/to_socket", Form::special, dir + "/s.sock", -1, 1, ENXIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault == ENXIO && !socketMade) continue;
    const ResolvedOutput r = resolveOutput(c.name);
    EXPECT_EQ(int(r.form), int(c.form));
    if (c.path != "*") {
      EXPECT_EQ(r.path, c.path.empty() ? c.name : c.path);
    }
    EXPECT_EQ(r.descriptor, c.descriptor);
    EXPECT_EQ(r.links.size(), c.links);
    EXPECT_EQ(r.fault, c.fault);
    if (!r.links.empty()) {
      EXPECT_EQ(r.links.front(), c.name);
    }
    // Every reader of the answer agrees with it.
    EXPECT_EQ(isRegularFileOutput(c.name), c.form == Form::regular);
    EXPECT_EQ(outputDescriptorOf(c.name), c.descriptor);
    EXPECT_EQ(r.what.empty(), c.form == Form::regular);
    if (c.fault == ENXIO) {
      EXPECT_EQ(r.what, "a socket");
    }
  }
  if (!socketMade) GTEST_SKIP() << "no socket could be bound in " << dir << ": the socket rows did not run";
}

TEST(ResolveOutput, IndexNamesAreEveryKindAReaderTakes) {
  EXPECT_EQ(vcfIndexNames("a/g.vcf.gz"), (std::vector<std::string>{"a/g.vcf.gz.tbi", "a/g.vcf.gz.csi", "a/g.vcf.gz.idx"}));
  EXPECT_EQ(alignmentIndexNames("a/r.bam"),
            (std::vector<std::string>{"a/r.bam.bai", "a/r.bam.csi", "a/r.bam.crai", "a/r.bai"}));
  EXPECT_EQ(alignmentIndexNames("a/r.cram"),
            (std::vector<std::string>{"a/r.cram.bai", "a/r.cram.csi", "a/r.cram.crai", "a/r.crai"}));
  EXPECT_EQ(alignmentIndexNames("a/.bam"), (std::vector<std::string>{"a/.bam.bai", "a/.bam.csi", "a/.bam.crai"}));
}

}  // namespace
