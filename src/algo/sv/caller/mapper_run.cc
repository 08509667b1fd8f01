/*
 * Runs the external read mapper through the shell and checks that its output is complete.
 * runMapper builds the command line, waits for the exit status and compares the primary SAM
 * records with the number of sequences the caller passes in. Any failure goes through fail, which
 * throws with the command and the last line of the log.
 */
#include "algo/sv/caller/mapper_run.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/shell_quote.h"

namespace {

const char kComponent[] = "SV realignment";

// The last non-empty line of a text file, or "".
std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

[[noreturn]] void fail(const MapperRun& run, const std::string& what) {
  std::string text = "Read mapper failed: " + what + ": " + run.command;
  if (!run.logPath.empty()) {
    // A log that is missing or empty yields "", and the message then goes without the mapper's
    // words.
    std::string last = lastLine(run.logPath);
    if (!last.empty()) text += "\nmapper said: " + last;
  }
  throw ComponentError(ErrorKind::input, kComponent, text);
}

// Primary records (neither secondary nor supplementary) of a SAM file; -1
// when it cannot be opened or read. Lines are not checked here: the reader
// does that.
int64_t countPrimaryRecords(const std::string& path) {
  std::ifstream in(path);
  if (!in) return -1;
  int64_t n = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '@') continue;
    size_t a = line.find('\t');
    if (a == std::string::npos) continue;
    unsigned long flag = std::strtoul(line.c_str() + a + 1, nullptr, 10);
    // In SAM flags 0x100 marks secondary and 0x800 supplementary records: 2064 (0x810) is skipped,
    // while 16 and the unmapped 4 count.
    if ((flag & 0x900) == 0) ++n;
  }
  return in.bad() ? -1 : n;
}

}  // namespace

std::string mapperCommandLine(const MapperRun& run) {
  // The command is inserted as it is, so it can carry its own options; only the paths are quoted.
  std::string line = run.command + " " + shell_quote(run.referencePath) + " < " + shell_quote(run.fastqPath) +
                     " > " + shell_quote(run.samPath);
  if (!run.logPath.empty()) line += " 2> " + shell_quote(run.logPath);
  return line;
}

int64_t countFastqRecords(const std::string& path) {
  std::ifstream in(path);
  if (!in) return -1;
  int64_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return in.bad() ? -1 : lines / 4;
}

void runMapper(const MapperRun& run, int64_t fastqRecords) {
  const std::string line = mapperCommandLine(run);
  // Pushes buffered stdio output to its files before the shell starts.
  std::fflush(nullptr);
  const int status = run_shell_command(line);
  if (status == -1) fail(run, "cannot start the shell");
  // This sees the death of the shell itself; a mapper killed beneath it usually shows up as exit
  // status 128 plus the signal number.
  if (WIFSIGNALED(status)) fail(run, "killed by signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status)) fail(run, "status " + std::to_string(status));
  const int code = WEXITSTATUS(status);
  if (code == 127) fail(run, "command not found (exit status 127)");
  if (code != 0) fail(run, "exit status " + std::to_string(code));
  const int64_t primary = countPrimaryRecords(run.samPath);
  if (primary < 0) fail(run, "no SAM output " + run.samPath);
  if (primary < fastqRecords)
    fail(run, "SAM output " + run.samPath + " holds " + std::to_string(primary) + " primary records for " +
                  std::to_string(fastqRecords) + " sequences");
}
