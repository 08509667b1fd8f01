#include "shuffler/command_line.h"

#include "base/parse.h"
#include "shuffler/run_state.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace shuffler {

namespace {

const option kOptions[] = {
    {"connect", required_argument, nullptr, 'c'},
    {"listen", required_argument, nullptr, 'l'},
    {"timeout", required_argument, nullptr, 't'},
    {"groupid", required_argument, nullptr, 'g'},
    {"format", required_argument, nullptr, 'f'},
    {"option", required_argument, nullptr, 'O'},
    {"pool_size", required_argument, nullptr, 'S'},
    {"max_groups", required_argument, nullptr, 'G'},
    {nullptr, 0, nullptr, 0},
};

std::string short_options() {
  std::string s;
  for (const option* o = kOptions; o->name; ++o) {
    if (o->val == 0) continue;
    s += static_cast<char>(o->val);
    if (o->has_arg != no_argument) s += ':';
  }
  return s;
}

int usage_error(const char* text, const char* argv0) {
  report_line(text);
  print_usage(argv0);
  return 1;
}

}  // namespace

void print_usage(const char* argv0) {
  std::string text = "Usage: " + std::string(argv0) + " [OPTION]... [FILE]... \n\nOptions:";
  for (const option* o = kOptions; o->name; ++o) {
    text += o->val ? std::string("\n  -") + static_cast<char>(o->val) + ", --" : "\n      --";
    text += o->name;
  }
  report_line(text);
}

bool parse_pool_size(const char* text, int64_t* bytes) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 0);
  if (end == text || errno == ERANGE || v <= 0) return false;
  int64_t mult = 1;
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': mult = INT64_C(1) << 10; ++end; break;
    case 'M': case 'm': mult = INT64_C(1) << 20; ++end; break;
    case 'G': case 'g': mult = INT64_C(1) << 30; ++end; break;
    default: return false;
  }
  if (*end != '\0' || v > INT64_MAX / mult) return false;
  int64_t size = v * mult;
  // The pool is allocated whole at start-up: more than the machine holds can
  // only fail later, or be killed.
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0 && size > static_cast<int64_t>(pages) * page) return false;
  *bytes = size;
  return true;
}

int parse_command_line(int argc, char** argv, settings& out) {
  std::string shorts = short_options();
  optind = 0;  // full re-initialisation, so the parser can run again
  int c;
  while ((c = getopt_long(argc, argv, shorts.c_str(), kOptions, nullptr)) != -1) {
    switch (c) {
      case 'c': out.connect.push_back(optarg); break;
      case 'l': out.listen = optarg; break;
      case 't':
        if (parse_whole_int(optarg, &out.timeout) != 0) {
          report_line("Bad timeout " + std::string(optarg));
          return 1;
        }
        break;
      case 'g':
        if (parse_whole_int(optarg, &out.groupid) != 0) {
          report_line("Bad group id " + std::string(optarg));
          return 1;
        }
        break;
      case 'f': out.format = optarg; break;
      case 'O': {
        std::string kv = optarg;
        size_t eq = kv.find('=');
        if (eq == std::string::npos) out.options[kv] = "";
        else out.options[kv.substr(0, eq)] = kv.substr(eq + 1);
        break;
      }
      case 'S':
        if (!parse_pool_size(optarg, &out.pool_size)) {
          report_line("Bad pool size " + std::string(optarg));
          return 1;
        }
        break;
      case 'G':
        if (parse_whole_int(optarg, &out.max_groups, 1, kMaxGroupTable) != 0) {
          report_line("Bad max groups " + std::string(optarg) + " (1 to " +
                      std::to_string(kMaxGroupTable) + ")");
          return 1;
        }
        break;
      default: return usage_error("Unknown option", argv[0]);
    }
  }
  for (int i = optind; i < argc; ++i) out.files.push_back(argv[i]);
  if (!out.listen.empty() && !out.connect.empty())
    return usage_error("Both listen and connect options are specified", argv[0]);
  if (out.listen.empty() && out.connect.empty())
    return usage_error("No listen or connect option is specified", argv[0]);
  if (out.groupid >= out.max_groups) return usage_error("Group id exceeds maximum", argv[0]);
  return -1;
}

}  // namespace shuffler
