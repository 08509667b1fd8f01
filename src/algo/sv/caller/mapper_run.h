#pragma once
// One run of the external read mapper. The mapper is a shell command taken
// as the user wrote it; the reference path follows it as its argument, the
// FASTQ file comes on standard input and the SAM text goes to standard
// output: `<command> <ref> < <fq> > <sam>`. Paths are quoted as shell
// words, so spaces and shell characters in them are safe, and the line is
// never cut. The mapper must write at least one primary record (mapped or not)
// for every FASTQ record, in input order, as SAM mappers do.

#include <cstdint>
#include <string>

struct MapperRun {
  std::string command;        // shell text, used as is
  std::string referencePath;
  std::string fastqPath;
  std::string samPath;
  // The mapper's standard error goes to this file when set (the caller
  // keeps its last line for the error message), else to the caller's.
  std::string logPath;
};

// The shell line of one run.
std::string mapperCommandLine(const MapperRun& run);

// Runs the mapper and checks its work: a command that cannot be started,
// ends by a signal or with a non-zero status (127: not found), a SAM file
// that is missing or cannot be read, and one with fewer primary records
// than `fastqRecords` each throw a ComponentError (kind input, component
// "SV realignment") naming the command and what went wrong, with the last
// line the mapper wrote on its log when there is one.
void runMapper(const MapperRun& run, int64_t fastqRecords);

// The number of FASTQ records (four lines each) in a file; -1 when it
// cannot be read.
int64_t countFastqRecords(const std::string& path);
