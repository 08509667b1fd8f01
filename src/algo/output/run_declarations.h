#pragma once
// The files a run declares, kept process-wide so that an output never lands
// on an input or on another algo's output, and the checks made on them
// before anything is written. Files are compared as files (device and
// inode), so hard links, symbolic links and different spellings of one path
// are the same file; an output that does not exist yet is known by its
// directory's identity and its name. Thread-safe.

#include <string>
#include <vector>

// A file the run reads: -i, -r (and its .fai), --interval files, tables,
// an algo's own inputs. A path that does not exist is ignored.
void declareRunInput(const std::string& path);
// An indexed VCF the run reads: the file and every index file a reader
// would take beside it, so that an output never replaces the index either.
// Also for the parts of a merge.
void declareRunVcfInput(const std::string& path);
// An alignment file (BAM or CRAM) the run reads, with every index beside it
// a reader takes or a user keeps: <path>.bai, <path>.csi, <path>.crai and,
// for a .bam, <path less .bam>.bai.
void declareRunAlignmentInput(const std::string& path);
// A FASTA reference with its index under both names a reader takes:
// <path>.fai and <path less its extension>.fai.
void declareRunReferenceInput(const std::string& path);

// A file `algo` writes (its name, for messages). `owner` tells the
// declarations of one output object apart, so an output and its own index
// never clash with each other.
void declareRunOutput(const void* owner, const std::string& algo, const std::string& path);

// Throws std::invalid_argument
//   "<algo>: output <path> is the same file as input <input>" or
//   "<algo>: output <path> is also written by <other algo>" (followed by
//   ", as a file named after its output <output>" when the other algo
//   names it by adding a suffix to an output of its own),
// or the ComponentError of checkOutputCreatable,
// for the first fault among the declarations, in declaration order. Two
// outputs are one file when they are written through one descriptor,
// whatever it points at, or reach one file, pipe or socket (two
// descriptors of one pipe, a FIFO by its name and through a descriptor);
// names of one device stay apart. Opens and creates nothing: the driver
// calls it before any algo's init, so an output that cannot be written
// ends the run before the traversal.
void checkRunFiles();

// The input check for one path alone; throws as checkRunFiles, without an
// algo's name for "".
void checkOutputAgainstInputs(const std::string& algo, const std::string& path);
// The input check for an output and its index files, for outputs written
// before the driver's check (a merge writes while its options are read),
// and by OutputFile::create() for every output.
void checkOutputAgainstInputs(const std::string& algo, const std::string& path,
                              const std::vector<std::string>& indexPaths);

// What is wrong with an output's name as spelled, before any look at the
// file system: "output name is empty" for "" (an unset variable's empty
// word: the run would fail only once all its work is done), else "".
std::string outputNameFault(const std::string& name);

// Refuses, before anything is written, an output path that create() or
// commit() would fail on: its directory is missing, no directory or not
// writable, the path is a directory, a loop of links or a socket
// (resolveOutput's fault); an existing output (a file, or a device
// written in place) must be writable by the user, a descriptor open for
// writing. Creates and truncates nothing, so an earlier output stays as it
// is until the run commits a new one. Throws a ComponentError (output)
// "<algo>: cannot open file <path>, <error>", or "<algo>: output name is
// empty" for "". OutputFile::create() judges the name alike.
void checkOutputCreatable(const std::string& algo, const std::string& path);

// Refuses, before anything is written, an output that the run reads back
// after writing it (an intermediate file an option names) when it is no
// regular file (isRegularFileOutput): a device gives nothing back, a FIFO's
// reader takes the bytes away and the read back would wait for ever.
// Throws a ComponentError (usage) "<algo>: <option> <path> is read back by
// the run and must be a regular file, not <what it is>".
void checkReadBackOutput(const std::string& algo, const std::string& option, const std::string& path);

// Forgets every declaration, all failure scratch (without removing it),
// every failure note and the gathered outputs, and ends the gathering: the
// run's files of every room as a new process finds them.
void clearRunFiles();
