#include "base/shell_quote.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

// The quoted form of each name, and what a shell makes of it: one word
// naming the same file, whatever the name holds; a relative name starting
// with '-' comes back as "./" and the name, which no command reads as an
// option.
TEST(ShellQuote, EveryNameComesBackFromTheShellAsOneWord) {
  struct Case {
    std::string name, quoted;
  } cases[] = {
      {"ref.fa", "ref.fa"},  // plain names stay readable
      {"/data/run_7/NA12878-1.2+b,c:d@e%f.bam", "/data/run_7/NA12878-1.2+b,c:d@e%f.bam"},
      {"", "''"},
      {"my data/my sample.bam", "'my data/my sample.bam'"},
      {"it's.fa", "'it'\\''s.fa'"},
      {"''", "''\\'''\\'''"},
      {"$HOME/x", "'$HOME/x'"},
      {"`id`.bam", "'`id`.bam'"},
      {"a\"b\\c", "'a\"b\\c'"},
      {"a;b&c|d>e<f(g)", "'a;b&c|d>e<f(g)'"},
      {"*.bam", "'*.bam'"},
      {"~/ref.fa", "'~/ref.fa'"},
      {"x=y", "'x=y'"},
      {"#1", "'#1'"},
      {"tab\there", "'tab\there'"},
      {"line\nbreak", "'line\nbreak'"},
      {"caf\xc3\xa9.fa", "'caf\xc3\xa9.fa'"},
      {"r\xe9" "f\xff.fa", "'r\xe9" "f\xff.fa'"},  // no UTF-8
      {"-o.fa", "./-o.fa"},
      {"-", "./-"},
      {"--", "./--"},
      {"-o my.fa", "'./-o my.fa'"},
      {"-r\xff.fa", "'./-r\xff.fa'"},
      {"a/-o.fa", "a/-o.fa"},
      {"/tmp/-o.fa", "/tmp/-o.fa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_quote(c.name), c.quoted) << c.name;
    for (const char* sh : {"/bin/sh", "/bin/bash"}) {
      if (::access(sh, X_OK) != 0) continue;
      // Two words after the name: a name split by the shell shows as more.
      ProgramResult r = runProgram(sh, {"-c", "printf '[%s]' " + shell_quote(c.name) + " end"});
      EXPECT_EQ(r.exit_code, 0) << sh << " on " << c.name << ": " << r.err;
      const std::string word = c.name.starts_with('-') ? "./" + c.name : c.name;
      EXPECT_EQ(r.out, "[" + word + "][end]") << sh << " on " << c.name;
    }
  }
}

// A printed command's new files go under names nothing holds: the wanted
// name when it and every name made after it are free, else the first
// "-<n>" before the extension whose names are all free. A file, a folder,
// a link and a dangling link each take a name.
TEST(ShellQuote, UnusedFileNamesAreFreeWhateverTakesTheWantedOne) {
  TempDir d;
  auto at = [&](const std::string& name) { return d.path(name); };
  d.write("ref.fa", ">c1\nA\n");
  d.write("ref-2.fa.fai", "");
  ASSERT_EQ(::symlink("ref.fa", at("ref-3.fa").c_str()), 0);
  ASSERT_EQ(::symlink("none", at("ref-4.fa.fai").c_str()), 0);
  ASSERT_EQ(::mkdir(at("ref-5.fa").c_str(), 0700), 0);
  EXPECT_EQ(unused_file_name(at("ref.fa"), {".fai"}), at("ref-6.fa"));
  EXPECT_EQ(unused_file_name(at("new.fa"), {".fai"}), at("new.fa"));
  d.write("x.vcf.gz.tbi", "");
  EXPECT_EQ(unused_file_name(at("x.vcf.gz"), {".tbi"}), at("x-2.vcf.gz"));
  d.write("plain", "");
  EXPECT_EQ(unused_file_name(at("plain"), {}), at("plain-2"));
  d.write(".hidden", "");
  EXPECT_EQ(unused_file_name(at(".hidden"), {}), at(".hidden-2"));
  EXPECT_EQ(unused_file_stem(at("reordered"), {".fa", ".header.sam"}), at("reordered"));
  d.write("reordered.header.sam", "");
  EXPECT_EQ(unused_file_stem(at("reordered"), {".fa", ".header.sam"}), at("reordered-2"));
  // A dot in a folder's name is no extension.
  ASSERT_EQ(::mkdir(at("v1.2").c_str(), 0700), 0);
  d.write("v1.2/ref", "");
  EXPECT_EQ(unused_file_name(at("v1.2/ref"), {}), at("v1.2/ref-2"));
}
