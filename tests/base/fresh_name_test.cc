#include "base/fresh_name.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

// A printed command's new files go under names nothing holds: the wanted
// name when it, every name made beside it and every index name of those
// are free, else the first "-<n>" before the extension whose names are all
// free. A file, a folder, a link and a dangling link each take a name.
TEST(FreshName, FreeWhateverTakesTheNameOrAnIndexNameBesideIt) {
  TempDir d;
  auto at = [&](const std::string& name) { return d.path(name); };
  d.write("ref.fa", ">c1\nA\n");
  d.write("ref-2.fa.fai", "");
  ASSERT_EQ(::symlink("ref.fa", at("ref-3.fa").c_str()), 0);
  ASSERT_EQ(::symlink("none", at("ref-4.fai").c_str()), 0);  // the index name samtools also reads
  ASSERT_EQ(::mkdir(at("ref-5.fa").c_str(), 0700), 0);
  EXPECT_EQ(fresh_file_name(at("ref.fa")), at("ref-6.fa"));
  EXPECT_EQ(fresh_file_name(at("new.fa")), at("new.fa"));
  struct Case {
    const char* taken;
    const char* wanted;
    const char* fresh;
  } cases[] = {
      {"x.vcf.gz.tbi", "x.vcf.gz", "x-2.vcf.gz"},
      {"y.vcf.gz.csi", "y.vcf.gz", "y-2.vcf.gz"},
      {"p.vcf.idx", "p.vcf", "p-2.vcf"},
      {"s.sorted.bam.bai", "s.sorted.bam", "s.sorted-2.bam"},
      {"t.sorted.bai", "t.sorted.bam", "t.sorted-2.bam"},
      {"u.sorted.bam.csi", "u.sorted.bam", "u.sorted-2.bam"},
      {"v.sorted.csi", "v.sorted.bam", "v.sorted-2.bam"},
      {"c.sorted.cram.crai", "c.sorted.cram", "c.sorted-2.cram"},
      {"e.sorted.cram.bai", "e.sorted.cram", "e.sorted-2.cram"},
      {"plain", "plain", "plain-2"},
      {".hidden", ".hidden", ".hidden-2"},
  };
  for (const Case& c : cases) {
    d.write(c.taken, "");
    EXPECT_EQ(fresh_file_name(at(c.wanted)), at(c.fresh)) << c.taken;
  }
  EXPECT_EQ(fresh_file_stem(at("reordered"), {".fa", ".header.sam"}), at("reordered"));
  d.write("reordered.header.sam", "");
  EXPECT_EQ(fresh_file_stem(at("reordered"), {".fa", ".header.sam"}), at("reordered-2"));
  d.write("reordered-2.fai", "");  // an index name of reordered-2.fa
  EXPECT_EQ(fresh_file_stem(at("reordered"), {".fa", ".header.sam"}), at("reordered-3"));
  // A dot in a folder's name is no extension.
  ASSERT_EQ(::mkdir(at("v1.2").c_str(), 0700), 0);
  d.write("v1.2/ref", "");
  EXPECT_EQ(fresh_file_name(at("v1.2/ref")), at("v1.2/ref-2"));
}

// An index command leaves a file, or nothing, as it is, and removes a link
// (dangling or not, or a hard link) first, saying where it leads.
TEST(FreshName, AnIndexCommandRemovesALinkAtItsNameFirst) {
  TempDir d;
  d.write("other.bai", "");
  d.write("file.bai", "");
  ASSERT_EQ(::symlink("other.bai", d.path("linked.bai").c_str()), 0);
  ASSERT_EQ(::symlink("gone/x.bai", d.path("dangling.bai").c_str()), 0);
  const std::string cmd = "samtools index x.bam";
  for (const char* name : {"file.bai", "missing.bai"}) {
    const IndexCommand c = index_command(d.path(name), cmd);
    EXPECT_EQ(c.command, cmd) << name;
  }
  const IndexCommand linked = index_command(d.path("linked.bai"), cmd);
  EXPECT_EQ(linked.command, "rm -- " + d.path("linked.bai") + " && " + cmd);
  EXPECT_EQ(linked.note.find(d.path("linked.bai") + " is a link to other.bai, which stays as it is; "), 0u);
  const IndexCommand dangling = index_command(d.path("dangling.bai"), cmd);
  EXPECT_EQ(dangling.command, "rm -- " + d.path("dangling.bai") + " && " + cmd);
  EXPECT_EQ(dangling.note.find(d.path("dangling.bai") + " is a dangling link to gone/x.bai; "), 0u);
  // A hard link to another file's index is a link as well: its other
  // names keep their content.
  ASSERT_EQ(::link(d.path("other.bai").c_str(), d.path("hard.bai").c_str()), 0);
  const IndexCommand hard = index_command(d.path("hard.bai"), cmd);
  EXPECT_EQ(hard.command, "rm -- " + d.path("hard.bai") + " && " + cmd);
  EXPECT_EQ(hard.note.find(d.path("hard.bai") + " is a hard link shared with other names (link count 2), which stay "
                           "as they are; "),
            0u);
  // The link removed and the command run by a shell: the target stays.
  for (const char* name : {"linked.bai", "hard.bai"}) {
    const std::string link = d.path(name);
    ProgramResult r = runProgram("/bin/sh", {"-c", index_command(link, "echo new > '" + link + "'").command});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test_support::readFile(d.path("other.bai")), "") << name;
    EXPECT_EQ(test_support::readFile(link), "new\n") << name;
  }
}

// What stops a fix is said: a program it runs missing from PATH.
TEST(FreshName, AProgramMissingFromPathIsSaid) {
  TempDir d;
  // The programs are the first words of its commands, split as a shell
  // splits them: a quoted name holding "&& x" runs no x.
  EXPECT_EQ(fix_obstacles("{ sh -c : && LC_ALL=C sh 'a && no-such-x' > b; } || { rm -f -- b; false; }",
                          d.path("x.fa")),
            "");
  EXPECT_EQ(fix_obstacles("sh -c : && no-such-tool-here x && no-such-tool-here y", d.path("x.fa")),
            "no-such-tool-here is not found on PATH, so this fix fails until it is installed; ");
}

// A folder that cannot be written stops a fix that makes a file there, but
// not one that rewrites a writable file in place.
TEST(FreshName, AFolderThatCannotBeWrittenIsSaid) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder: the read-only case cannot be made";
  TempDir d;
  ASSERT_EQ(::mkdir(d.path("ro").c_str(), 0700), 0);
  d.write("ro/x.fa.fai", "");
  ASSERT_EQ(::chmod(d.path("ro").c_str(), 0500), 0);
  EXPECT_EQ(fix_obstacles("sh", d.path("ro/x.fa")),
            "the folder " + d.path("ro") + " cannot be written, so this fix fails there; ");
  EXPECT_EQ(fix_obstacles("sh", d.path("ro/x.fa.fai")), "");
  ::chmod(d.path("ro").c_str(), 0700);
}

// A fix that fails removes the files it made, and still fails; one that
// succeeds keeps them.
TEST(FreshName, AFailedFixLeavesNothingBehind) {
  TempDir d;
  const std::string a = d.path("a b"), b = d.path("b");
  const std::string failing = undone_on_failure("echo x > '" + a + "' && echo y > " + b + " && false", {a, b});
  ProgramResult r = runProgram("/bin/sh", {"-c", failing});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE((::access(a.c_str(), F_OK) == 0));
  EXPECT_FALSE((::access(b.c_str(), F_OK) == 0));
  r = runProgram("/bin/sh", {"-c", undone_on_failure("echo x > '" + a + "'", {a})});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE((::access(a.c_str(), F_OK) == 0));
}

}  // namespace
