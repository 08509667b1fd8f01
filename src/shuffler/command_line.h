#pragma once
// The shuffler's command line: shuffler [OPTION]... [FILE]...

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace shuffler {

struct settings {
  std::vector<std::string> connect;  // HOST:PORT, in command-line order
  std::string listen;                // HOST:PORT, empty: not listening
  int timeout = 60;                  // seconds to the run deadline
  int groupid = -1;                  // negative: sender; N >= 0: receiver of group N
  std::string format;
  std::map<std::string, std::string> options;  // --option KEY=VALUE
  int64_t pool_size = 268435456;               // bytes
  int max_groups = 1024;
  std::vector<std::string> files;
};

// The widest group table: group numbers travel as 16 bits.
inline constexpr int kMaxGroupTable = 65536;

// The usage text: every option with its argument and meaning (no final
// newline).
std::string usage_text(const char* argv0);
// Writes the usage text on standard error.
void print_usage(const char* argv0);

// Parses and checks the command line. Returns -1 when the run may start;
// otherwise the exit status: 0 after --help (the usage text on standard
// output), 1 after a refusal (its messages printed).
int parse_command_line(int argc, char** argv, settings& out);

// Reads a decimal whole number from min to max: digits, with at most a '+'
// before them. Leading zeros are decimal; a hexadecimal or octal prefix, a
// '-', blanks or any other character refuse the text, as does a value out
// of range. False leaves `value` unchanged.
bool read_decimal(const char* text, int64_t min, int64_t max, int64_t* value);

// Reads SIZE[K|M|G], SIZE decimal as read_decimal reads it. False for no
// number, another suffix, characters after it, a value of 0, or one whose
// whole arenas are beyond the machine's memory.
bool parse_pool_size(const char* text, int64_t* bytes);

}  // namespace shuffler
