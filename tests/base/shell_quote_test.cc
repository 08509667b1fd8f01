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
