#pragma once
// The driver's command line: cutting argv into the driver words and the
// --algo groups, the driver option table, and parsing it into settings.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/options.h"
#include "driver/driver_settings.h"

// Words [first, last) of argv; argv[first] is "--algo".
struct AlgoGroup {
  int first;
  int last;
  int wordCount() const { return last - first; }
};

struct WordGroups {
  int driver_words = 0;  // words after argv[0] before the first "--algo"
  std::vector<AlgoGroup> groups;
};

WordGroups splitWordGroups(int argc, char** argv);

// The largest --thread_count taken. Each thread walks shards of its own;
// far beyond the cores of any machine the run only spends its time
// starting and switching threads.
constexpr int kMaxThreadCount = 1024;

// The driver option table, ended by a row with a null name.
extern const OptionEntry kDriverOptions[];

// Writes the usage text on stderr.
void printUsage(const char* program, const OptionParser& parser);

// The input check of the driver's own file rows (-r, -i, -q and the
// tables of QualCalFilter; an --interval file is checked as it is read),
// before any reader opens them and before the run log: a file that is not
// there or cannot be read is named with its option ("driver: --input
// x.bam: No such file or directory"), and so is standard input or a name
// of a descriptor where the reader seeks and takes an index beside its
// file. What a file that is there is (a FIFO, a directory) its reader
// names. "-" is left to the reader that takes it. True once a refusal is
// printed.
bool refuseDriverInputs(const DriverSettings& s);

// Parses the driver words (argv[1 .. driver_words]) into `settings`, whose
// defaults must already be set, then decides the run mode. Returns -1 when
// the run goes on, otherwise the exit status (0 after --version and the
// listings, 1 after an error, whose message is printed).
int parseDriverOptions(OptionParser& parser, int argc, char** argv,
                       int driver_words, DriverSettings& settings);

// "name[,options]": looks the filter up and creates it. An unknown name
// prints "Unknown ReadFilter name %s\n" and returns null with *unknown set;
// refused options return null with *unknown clear. QualCalFilter, while
// not registered, is refused with a message of its own, as unknown.
ReadFilter* createReadFilter(const char* text, bool* unknown);
