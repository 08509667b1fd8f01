#include "shuffler/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

namespace shuffler {
namespace {

// The program of the same build: beside this test binary's folder, so the
// test runs from any directory.
std::string shuffler_bin() {
  if (const char* dir = std::getenv("KORV_BUILD_DIR")) return std::string(dir) + "/src/shuffler";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "shuffler")
      .string();
}

TEST(ShufflerCommandLine, HelpGivesEveryOptionItsArgumentAndMeaning) {
  std::string bin = shuffler_bin();
  ProgramResult res = runProgram(bin, {"--help"});
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.out.rfind("Usage: " + bin + " [OPTION]... [FILE]... \n", 0), 0u) << res.out;
  // Each option with its argument, then an indented line of its meaning.
  for (const char* row : {"  -c, --connect HOST:PORT\n        connect",
                          "  -l, --listen HOST:PORT\n        accept",
                          "  -t, --timeout SECONDS\n        the run deadline",
                          "  -g, --groupid N\n        receive group N",
                          "  -f, --format NAME\n        sender input",
                          "  -O, --option KEY=VALUE\n        sender options",
                          "  -S, --pool_size SIZE[K|M|G]\n        message memory",
                          "  -G, --max_groups N\n        groups 0 to N-1",
                          "      --help\n        print this text"})
    EXPECT_NE(res.out.find(row), std::string::npos) << row;
}

TEST(ShufflerCommandLine, RefusedBeforeAnythingStarts) {
  std::string bin = shuffler_bin();
  // A refusal that shows the usage shows the text of --help.
  std::string usage = runProgram(bin, {"--help"}).out;
  struct Row {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
  } rows[] = {
      {{"-l", ":9000", "-c", "h:1"}, "Both listen and connect options are specified\n" + usage},
      {{}, "No listen or connect option is specified\n" + usage},
      {{"-h"}, bin + ": invalid option -- 'h'\nUnknown option\n" + usage},
      {{"-l", ":1", "-t"}, bin + ": option requires an argument -- 't'\nUnknown option\n" + usage},
      {{"-l", ":1", "-g", "1024"}, "Group id exceeds maximum\n" + usage},
      {{"-l", ":1", "-g", "4", "-G", "4"}, "Group id exceeds maximum\n" + usage},
  };
  for (const Row& r : rows) {
    ProgramResult res = runProgram(bin, r.args);
    std::string shown;
    for (const auto& a : r.args) shown += a + " ";
    EXPECT_EQ(res.exit_code, 1) << shown;
    EXPECT_EQ(res.err, r.err) << shown;
    EXPECT_EQ(res.out, "") << shown;
  }
}

// Every number is decimal and means something where it is taken: a value
// out of its range, a sign where none fits, hexadecimal (which C reads in
// base 0) or text around the digits is refused before the run, naming the
// option and the text.
TEST(ShufflerCommandLine, RefusesNumbersThatMeanNothing) {
  std::string bin = shuffler_bin();
  const std::string t = " (-t: whole seconds, 0 to 2147483647)\n";
  const std::string g = " (-g: 0 to 65535)\n";
  const std::string S = " (-S: decimal bytes, K, M or G, from 1 to the machine's memory)\n";
  const std::string G = " (-G: 1 to 65536)\n";
  const std::string port = " is neither a number from 1 to 65535 nor a known service\n";
  struct Row {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
  } rows[] = {
      {{"-l", ":1", "-t", "abc"}, "Bad timeout abc" + t},
      {{"-l", ":1", "-t", "5s"}, "Bad timeout 5s" + t},
      {{"-l", ":1", "-t", "-1"}, "Bad timeout -1" + t},
      {{"-l", ":1", "-t", "-0"}, "Bad timeout -0" + t},
      {{"-l", ":1", "-t", "2147483648"}, "Bad timeout 2147483648" + t},
      {{"-l", ":1", "-t", "99999999999999999999"}, "Bad timeout 99999999999999999999" + t},
      {{"-l", ":1", "-t", "0x10"}, "Bad timeout 0x10" + t},
      {{"-l", ":1", "-t", " 5"}, "Bad timeout  5" + t},
      {{"-l", ":1", "-t", ""}, "Bad timeout " + t},
      {{"-l", ":1", "-t", "1e3"}, "Bad timeout 1e3" + t},
      {{"-l", ":1", "-g", "abc"}, "Bad group id abc" + g},
      // A negative group made the receiver a sender of its output path.
      {{"-l", ":1", "-g", "-1"}, "Bad group id -1" + g},
      {{"-l", ":1", "-g", "65536"}, "Bad group id 65536" + g},
      {{"-l", ":1", "-g", "0x1"}, "Bad group id 0x1" + g},
      {{"-l", ":1", "-g", "+-1"}, "Bad group id +-1" + g},
      {{"-l", ":1", "-S", "1x"}, "Bad pool size 1x" + S},
      {{"-l", ":1", "-S", "1KB"}, "Bad pool size 1KB" + S},
      {{"-l", ":1", "-S", "0"}, "Bad pool size 0" + S},
      {{"-l", ":1", "-S", "0M"}, "Bad pool size 0M" + S},
      {{"-l", ":1", "-S", "-1"}, "Bad pool size -1" + S},
      {{"-l", ":1", "-S", "M"}, "Bad pool size M" + S},
      {{"-l", ":1", "-S", "1.5G"}, "Bad pool size 1.5G" + S},
      {{"-l", ":1", "-S", "0x10M"}, "Bad pool size 0x10M" + S},
      {{"-l", ":1", "-S", "0x400"}, "Bad pool size 0x400" + S},
      {{"-l", ":1", "-S", "99999999999G"}, "Bad pool size 99999999999G" + S},
      {{"-l", ":1", "-S", "1125899906842624"}, "Bad pool size 1125899906842624" + S},
      {{"-l", ":1", "-G", "0"}, "Bad max groups 0" + G},
      {{"-l", ":1", "-G", "65537"}, "Bad max groups 65537" + G},
      {{"-l", ":1", "-G", "x"}, "Bad max groups x" + G},
      {{"-l", ":1", "-G", "0x10"}, "Bad max groups 0x10" + G},
      {{"-l", ":1", "-G", "-4"}, "Bad max groups -4" + G},
      {{"-c", "h:0x1F90", "-g", "0"}, "h:0x1F90: port 0x1F90" + port},
      {{"-c", "h:-1", "-g", "0"}, "h:-1: port -1" + port},
      {{"-l", "h:80k"}, "h:80k: port 80k" + port},
      {{"-l", "h:+80"}, "h:+80: port +80" + port},
      // 16-bit group numbers on the wire: group 65536 does not alias 0.
      {{"-l", ":1", "-g", "65536", "-G", "65536"}, "Bad group id 65536" + g},
  };
  for (const Row& r : rows) {
    ProgramResult res = runProgram(bin, r.args);
    std::string shown;
    for (const auto& a : r.args) shown += a + " ";
    EXPECT_EQ(res.exit_code, 1) << shown;
    EXPECT_EQ(res.err, r.err) << shown;
    EXPECT_EQ(res.out, "") << shown;
  }
}

settings parse(std::vector<std::string> args, int* status = nullptr) {
  args.insert(args.begin(), "shuffler");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  settings s;
  int rc = parse_command_line(static_cast<int>(args.size()), argv.data(), s);
  if (status) *status = rc;
  return s;
}

TEST(ShufflerCommandLine, AcceptedValues) {
  int rc;
  settings s = parse({"a.fq", "-l", "127.0.0.1:9000", "-t", "60", "-S", "512M", "-G", "4",
                      "-O", "blksize", "-O", "s1=chr1:1-10=x", "b.fq", "-O", "s1=chr2"},
                     &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(s.pool_size, 536870912);
  EXPECT_EQ(s.max_groups, 4);
  EXPECT_EQ(s.listen, "127.0.0.1:9000");
  EXPECT_EQ(s.files, (std::vector<std::string>{"a.fq", "b.fq"}));
  EXPECT_EQ(s.options.at("blksize"), "");
  EXPECT_EQ(s.options.at("s1"), "chr2");  // a repeated key keeps the last value
  s = parse({"-c", "h:1", "-c", "h:2", "-g", "1023", "-S", "1024", "-t", "0"}, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(s.groupid, 1023);
  EXPECT_EQ(s.pool_size, 1024);
  EXPECT_EQ(s.timeout, 0);
  EXPECT_EQ(s.connect, (std::vector<std::string>{"h:1", "h:2"}));
  // Leading zeros and a plus sign are decimal, as everywhere in the tree.
  s = parse({"-l", ":1", "-S", "010k", "-g", "065535", "-G", "+65536", "-t", "2147483647"}, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(s.pool_size, 10 * 1024);
  EXPECT_EQ(s.groupid, 65535);
  EXPECT_EQ(s.max_groups, 65536);
  EXPECT_EQ(s.timeout, 2147483647);
}

}  // namespace
}  // namespace shuffler
