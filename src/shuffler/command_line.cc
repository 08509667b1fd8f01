/*
 * Turns the command line into a settings object and builds the usage text. One option table drives
 * getopt_long, the short option string and the help, so the three agree on names and letters.
 * parse_command_line checks each numeric value as it is read, and checks that involve several
 * options wait until all have been seen. It returns -1 when the run should go on; other results
 * are exit codes, 0 after help and 1 after an error. After an error the settings may already hold
 * the earlier options.
 */
#include "shuffler/command_line.h"

#include "base/parse.h"
#include "shuffler/buffer_pool.h"
#include "shuffler/run_state.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace shuffler {

namespace {

// Long-only options take a value beyond every character.
constexpr int kHelp = 256;

// A value below kHelp is also the option's short letter. The all-null entry ends the table for
// getopt_long and for the loops below. kOptionHelp is read with the same index, so a new option
// needs its entry at the same position in both.
const option kOptions[] = {
    {"connect", required_argument, nullptr, 'c'},
    {"listen", required_argument, nullptr, 'l'},
    {"timeout", required_argument, nullptr, 't'},
    {"groupid", required_argument, nullptr, 'g'},
    {"format", required_argument, nullptr, 'f'},
    {"option", required_argument, nullptr, 'O'},
    {"pool_size", required_argument, nullptr, 'S'},
    {"max_groups", required_argument, nullptr, 'G'},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// The argument and the meaning of each option, in the order of kOptions;
// meanings are shown on lines of their own below the option.
const char* const kOptionHelp[][2] = {
    {"HOST:PORT", "connect to a peer (repeatable); retried once a second until the deadline"},
    {"HOST:PORT", "accept peers until the deadline (an empty HOST is localhost)"},
    {"SECONDS", "the run deadline, 0 to 2147483647 (default 60); also how long a peer\n"
                "may stay silent and a write to a receiver, or to a receiver's output,\n"
                "may make no progress"},
    {"N", "receive group N (0 to 65535, below -G) and write it to FILE or standard\n"
          "output; without -g the process is a sender"},
    {"NAME", "sender input: message, gzip, fastq or sam (default: from the FILEs);\n"
             "receiver output: text, fastq or sam (default text)"},
    {"KEY=VALUE", "sender options: blksize=N bases per FASTQ block (default 10000000);\n"
                  "sK=REGIONS sends the SAM records there to group K (K >= 1)"},
    {"SIZE[K|M|G]", "message memory, whole 256 MiB arenas of 4 MiB chunks (default 256M)"},
    {"N", "groups 0 to N-1, N from 1 to 65536 (default 1024)"},
    {"", "print this text on standard output and exit"},
};

// Derives getopt's short option string from kOptions, a colon marking an option that takes an
// argument. The present table gives "c:l:t:g:f:O:S:G:"; help has no letter and is skipped.
std::string short_options() {
  std::string s;
  for (const option* o = kOptions; o->name; ++o) {
    if (o->val == 0 || o->val >= kHelp) continue;
    s += static_cast<char>(o->val);
    if (o->has_arg != no_argument) s += ':';
  }
  return s;
}

// Returns the exit code 1 so that callers can report and return in one statement.
int usage_error(const char* text, const char* argv0) {
  report_line(text);
  print_usage(argv0);
  return 1;
}

}  // namespace

std::string usage_text(const char* argv0) {
  std::string text = "Usage: " + std::string(argv0) + " [OPTION]... [FILE]... \n\n"
                     "A sender reads the FILEs (or standard input) and queues their records\n"
                     "in groups; a receiver (-g) writes what it is sent of one group.\n\n"
                     "Options:";
  for (size_t i = 0; kOptions[i].name; ++i) {
    const option& o = kOptions[i];
    // The six spaces before a long-only name match the width of "  -c, ", which keeps the long
    // names in one column.
    text += o.val < kHelp ? std::string("\n  -") + static_cast<char>(o.val) + ", --"
                          : std::string("\n      --");
    text += o.name;
    if (*kOptionHelp[i][0]) text += std::string(" ") + kOptionHelp[i][0];
    std::string meaning = kOptionHelp[i][1];
    // Each line of the meaning gets its own indent. The last line has no newline, so nl becomes
    // the size and start passes it, which ends the loop.
    for (size_t start = 0; start <= meaning.size();) {
      size_t nl = meaning.find('\n', start);
      if (nl == std::string::npos) nl = meaning.size();
      text += "\n        " + meaning.substr(start, nl - start);
      start = nl + 1;
    }
  }
  return text;
}

void print_usage(const char* argv0) { report_line(usage_text(argv0)); }

// Accepts one optional plus sign followed by digits only, and leaves *value untouched on failure.
bool read_decimal(const char* text, int64_t min, int64_t max, int64_t* value) {
  const char* digits = *text == '+' ? text + 1 : text;
  // Checking the characters first refuses "", "+", "-5", " 5" and "0x10" before the number parser
  // sees them.
  if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) return false;
  int64_t v = 0;
  if (parse_whole_long(digits, &v, min, max) != 0) return false;
  *value = v;
  return true;
}

bool parse_pool_size(const char* text, int64_t* bytes) {
  std::string number = text;
  int64_t mult = 1;
  switch (number.empty() ? '\0' : number.back()) {
    case 'K': case 'k': mult = INT64_C(1) << 10; break;
    case 'M': case 'm': mult = INT64_C(1) << 20; break;
    case 'G': case 'g': mult = INT64_C(1) << 30; break;
    default: break;
  }
  // A multiplier above 1 also tells that a suffix was present. A lone "K" leaves an empty number,
  // which read_decimal refuses.
  if (mult > 1) number.pop_back();
  int64_t v = 0;
  // Dividing the limit by the multiplier keeps the product below from overflowing.
  if (!read_decimal(number.c_str(), 1, INT64_MAX / mult, &v)) return false;
  int64_t size = v * mult;
  // The pool is allocated whole, in arenas, at start-up: more than the
  // machine holds can only fail later, or be killed.
  uint64_t arenas = (static_cast<uint64_t>(size) + kArenaSize - 1) / kArenaSize;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  // Compares whole arenas: "300M" needs two, so the machine must have at least 512 MiB. The memory
  // size is rounded down, and the check is skipped when sysconf cannot tell. The caller gets the
  // size as asked, not rounded up to arenas.
  if (pages > 0 && page > 0 &&
      arenas > static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / kArenaSize)
    return false;
  *bytes = size;
  return true;
}

int parse_command_line(int argc, char** argv, settings& out) {
  std::string shorts = short_options();
  optind = 0;  // full re-initialisation, so the parser can run again
  int c;
  int64_t number = 0;
  // getopt_long moves operands behind the options unless POSIXLY_CORRECT is set, so files may
  // stand between options; optind then marks the first of them.
  while ((c = getopt_long(argc, argv, shorts.c_str(), kOptions, nullptr)) != -1) {
    switch (c) {
      case 'c': out.connect.push_back(optarg); break;
      case 'l': out.listen = optarg; break;
      case 't':
        if (!read_decimal(optarg, 0, INT32_MAX, &number)) {
          report_line("Bad timeout " + std::string(optarg) + " (-t: whole seconds, 0 to " +
                      std::to_string(INT32_MAX) + ")");
          return 1;
        }
        out.timeout = static_cast<int>(number);
        break;
      case 'g':
        // A negative number would make the process a sender.
        if (!read_decimal(optarg, 0, kMaxGroupTable - 1, &number)) {
          report_line("Bad group id " + std::string(optarg) + " (-g: 0 to " +
                      std::to_string(kMaxGroupTable - 1) + ")");
          return 1;
        }
        out.groupid = static_cast<int>(number);
        break;
      case 'f': out.format = optarg; break;
      case 'O': {
        std::string kv = optarg;
        // Only the first equals sign splits, so "a=b=c" stores "b=c" under "a". A key without one
        // gets an empty value, and a repeated key keeps its last value.
        size_t eq = kv.find('=');
        if (eq == std::string::npos) out.options[kv] = "";
        else out.options[kv.substr(0, eq)] = kv.substr(eq + 1);
        break;
      }
      case 'S':
        if (!parse_pool_size(optarg, &out.pool_size)) {
          report_line("Bad pool size " + std::string(optarg) +
                      " (-S: decimal bytes, K, M or G, from 1 to the machine's memory)");
          return 1;
        }
        break;
      case 'G':
        if (!read_decimal(optarg, 1, kMaxGroupTable, &number)) {
          report_line("Bad max groups " + std::string(optarg) + " (-G: 1 to " +
                      std::to_string(kMaxGroupTable) + ")");
          return 1;
        }
        out.max_groups = static_cast<int>(number);
        break;
      // Help ends the parse at once, so later options are not checked; an earlier bad value has
      // already returned 1.
      case kHelp:
        std::cout << usage_text(argv[0]) << std::endl;
        return 0;
      // getopt_long returns '?' for an unknown option and also for a missing argument, so both end
      // here.
      default: return usage_error("Unknown option", argv[0]);
    }
  }
  for (int i = optind; i < argc; ++i) out.files.push_back(argv[i]);
  // Exactly one of the two roles must be chosen. An empty argument to -l counts as not given.
  if (!out.listen.empty() && !out.connect.empty())
    return usage_error("Both listen and connect options are specified", argv[0]);
  if (out.listen.empty() && out.connect.empty())
    return usage_error("No listen or connect option is specified", argv[0]);
  // Checked after the loop because -G may follow -g: "-g 5 -G 4" is refused in either order, as
  // group ids run from 0 to max_groups - 1.
  if (out.groupid >= out.max_groups) return usage_error("Group id exceeds maximum", argv[0]);
  return -1;
}

}  // namespace shuffler
