#pragma once
// The files one run reads and writes.
//
// OutputFile: one file an algo writes, with the index files that belong
// beside it. The file is written under a temporary name in its own
// directory and only moved into place by commit(), once the writer has
// written its end and its index: a reader never sees half an output, two
// runs writing one path cannot interleave their bytes, and a failed run
// leaves the previous output as it was. Index files move with it; a stale
// index of any kind named for the output is removed, so it never lies
// beside a new output. An output reached through symbolic links replaces
// the end of the chain (made when the last link dangles), with the index
// beside it; beside each link of the chain lies a link to the new index
// and no index of another kind. What the name is comes from resolveOutput,
// once, at create(). Outputs that are not regular files are written
// in place, with no index: a device or FIFO through its path, and a
// descriptor ("-", /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N)
// through the descriptor itself, whatever it points at, as a shell
// redirection writes it. One thread at a time.
//
// A run's outputs are one set (gatherRunOutputs): while the driver gathers
// them, commit() only hands the complete output over, and every output
// goes into place together once the whole run is complete. A stop or a
// failure before that leaves every output old.
//
// The run's registry, kept process-wide beside the algo registry
// (every function below OutputFile is thread-safe):
//  - declared inputs and outputs, so that an output never lands on an
//    input or on another algo's output. Files are compared as files
//    (device and inode), so hard links, symbolic links and different
//    spellings of one path are the same file; an output that does not exist
//    yet is known by its directory's identity and its name.
//  - failure scratch: files and directories an output leaves while it is
//    being written (the output under its temporary name, its index, a part
//    directory). A run that fails removes them, so it leaves nothing that
//    looks like an output.

#include <functional>
#include <string>
#include <vector>

// ------------------------------------------------------------ what a name is

// What an output name resolves to, decided once and read by every step
// that checks, creates, indexes, commits or names the output.
struct ResolvedOutput {
  enum class Form {
    regular,     // a file of the run's own, renamed into place (also new)
    special,     // a device, FIFO or socket, written in place through its path
    descriptor,  // a descriptor of the process, written through it
    directory,   // no output can be written there
  };
  Form form = Form::regular;
  // regular: the file the output replaces, the end of the chain of links
  // (which need not exist yet: a dangling link's target is made); the name
  // itself when it is no link. special: the file at the chain's end.
  // descriptor: the name as given.
  std::string path;
  int descriptor = -1;  // descriptor: its number
  // The symbolic links followed from the name, the name itself first.
  std::vector<std::string> links;
  // For messages: "" for regular, else "standard output", "a standard
  // stream", "a file descriptor", "a device", "a FIFO", "a socket", "a
  // directory" or "a special file".
  std::string what;
};

// Resolves `name`: "-" is standard output; /dev/stdout, /dev/stderr,
// /dev/stdin, /dev/fd/N and /proc/self/fd/N (also reached through links)
// are the process's descriptors; every other link is followed to its end,
// a missing end being a new regular file. Looks at the file system only
// (creates nothing); thread-safe.
ResolvedOutput resolveOutput(const std::string& name);

// The names a reader of the file `path` takes for its index, stale ones
// included: for a VCF (also block-gzip) <path>.tbi, <path>.csi, <path>.idx.
std::vector<std::string> vcfIndexNames(const std::string& path);
// For BAM and CRAM: <path>.bai, <path>.csi, <path>.crai and the name less
// its .bam (.cram) plus .bai (.crai).
std::vector<std::string> alignmentIndexNames(const std::string& path);

class OutputFile {
 public:
  // `indexPaths`: every index file that belongs to the output, also kinds
  // the writer will not write (they are removed as stale).
  OutputFile(std::string path, std::vector<std::string> indexPaths);
  // An output neither committed nor discarded is discarded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file (empty, mode 0666 less the umask) and
  // registers it and the index names as failure scratch. Throws
  // std::invalid_argument "cannot open file <path>, <error>" (the final
  // path) when the file cannot be created, or when an existing output is
  // one the user may not write (commit would replace it all the same), and
  // "output <path> is the same file as input <input>" when the output or
  // one of its index files is a declared input.
  void create();

  const std::string& path() const { return path_; }
  // Where the output is written until commit(); path() before create().
  // Always a name of the run's own after create(): for a device or FIFO a
  // symbolic link to it in the run's scratch directory, for a descriptor a
  // scratch file whose bytes commit() writes through the descriptor.
  const std::string& writePath() const { return writePath_; }
  // Where index file `indexPath` is written until commit(). An index named
  // by the output's path plus a suffix gets writePath() plus the suffix, as
  // writers name their index; any other goes under a temporary name in its
  // own directory, or in the scratch of an output that is no regular file
  // (such an index is never put in place).
  std::string writePathOf(const std::string& indexPath) const;
  // Where index file `indexPath` goes on commit(): beside a symbolic link's
  // target for an index named by the output's path plus a suffix.
  std::string finalPathOf(const std::string& indexPath) const;
  const std::vector<std::string>& indexPaths() const { return indexPaths_; }

  // Moves the output into place: every final index is removed first, then
  // the output is renamed, then the written index files. Holds a lock on
  // the output's directory meanwhile, so two runs committing one path leave
  // one run's output with that run's index, and the process-wide lock of
  // removeFailureScratch and a hold of the stop signals
  // (hold_stop_signals), so a run stopped meanwhile leaves the output all
  // old or all new; after a stop began it puts nothing in place and throws
  // std::runtime_error. While the run's outputs are gathered, an output
  // that is not the run's own scratch is not moved but handed to the run's
  // set, complete under its temporary name (still failure scratch), and
  // goes into place with the others in putRunOutputsInPlace; so does a
  // descriptor output, written through its descriptor there once every
  // other output is in place (at once when no set is gathered). Throws
  // std::runtime_error "Failed to rename <from> to <to>: <error>",
  // "Failed to remove <path>: <error>" (checked before any rename is made)
  // or "Failed to write to <path>: <error>" (a descriptor).
  void commit();
  // Removes the temporary output and index files. Never throws.
  void discard();

 private:
  using Form = ResolvedOutput::Form;
  bool namedByOutput(const std::string& indexPath) const;

  std::string path_;
  std::vector<std::string> indexPaths_;
  std::string writePath_;
  std::string target_;  // the file replaced on commit (a symbolic link's target)
  std::string token_;   // the unique part of the temporary names
  ResolvedOutput resolved_;  // what path_ is, as create() found it
  Form form_ = Form::regular;
  int descriptor_ = -1;
  bool open_ = false;
};

// ------------------------------------------------------------ the run's set

// From now on OutputFile::commit() gathers the run's outputs instead of
// putting them in place (the driver, before any algo is made: a merge
// writes while its options are read). Files in the run's own scratch (an
// algo's intermediate files) still go into place at once.
void gatherRunOutputs();
// Puts every gathered output in place, in the order they were committed,
// and ends the gathering; then writes the descriptor outputs through their
// descriptors. The stop signals are held across the renames only: a signal
// that arrives meanwhile is honoured once the last output is in place (the
// hold ends before this returns or throws), so a stopped run has its
// outputs all old or all new, and sends nothing through a descriptor.
// Returns false when a stop is under way: before the renames, putting
// nothing in place (the signal's clean-up removes them), or after them,
// sending nothing. Throws std::runtime_error as commit() for a failed
// rename or write; what is not yet in place stays failure scratch.
bool putRunOutputsInPlace();
// Removes the gathered outputs' temporary files and ends the gathering:
// for a run that ends before its stages (a merge whose run is refused
// after it wrote).
void discardRunOutputs();
// Where the complete output at `path` can be read while it waits to go
// into place (its temporary name; an index named by the output's path plus
// a suffix lies at that name plus the suffix); `path` itself otherwise.
// For an algo that reads back what another part of it wrote in this run.
std::string completedOutputPath(const std::string& path);

// The test hook of KORVANTA_TEST_SIGNAL_AT_COMMIT: throws
// std::invalid_argument naming the variable when it is set to anything
// but the number of a stop signal this process honours (a signal that
// would never arrive would hold the run for ever).
void checkCommitSignalHook();

// Refuses, before anything is written, an output path that create() or
// commit() would fail on: its directory is missing, no directory or not
// writable, or the path is a directory; an existing output (a file, or a
// device written in place) must be writable by the user, a descriptor open
// for writing. Creates and truncates nothing, so an
// earlier output stays as it is until the run commits a new one. Throws a
// ComponentError (output) "<algo>: cannot open file <path>, <error>".
void checkOutputCreatable(const std::string& algo, const std::string& path);

// True when the run writes `path` as a regular file of its own
// (resolveOutput's regular form): the path does not exist yet, or it is,
// or a chain of links leads to, a regular file or a name that does not
// exist yet. False for "-", the names of the process's descriptors
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, also through links), devices,
// FIFOs, sockets and directories.
bool isRegularFileOutput(const std::string& path);

// Refuses, before anything is written, an output that the run reads back
// after writing it (an intermediate file an option names) when it is no
// regular file (isRegularFileOutput): a device gives nothing back, a FIFO's
// reader takes the bytes away and the read back would wait for ever.
// Throws a ComponentError (usage) "<algo>: <option> <path> is read back by
// the run and must be a regular file, not <what it is>".
void checkReadBackOutput(const std::string& algo, const std::string& option, const std::string& path);

// The descriptor an output path names (resolveOutput), as users of shell
// tools name one: "-" and /dev/stdout are 1, /dev/stderr is 2, /dev/fd/N
// and /proc/self/fd/N are N, also through links; -1 for any other path.
int outputDescriptorOf(const std::string& path);

// Notes the descriptors the process was started with, so that an output
// named /dev/fd/N is refused unless N is one of them (never a descriptor
// the run opened itself). Once, first thing in main; without it any open
// descriptor is taken.
void noteInheritedDescriptors();

// The run's directory for scratch files of outputs that are no regular file
// (the run's temp dir); the system's temporary directory when unset or
// gone. Process-wide.
void setOutputScratchDir(const std::string& dir);

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path);
// The part of `path` after its last '/'.
std::string baseNameOf(const std::string& path);

// ------------------------------------------------------------ messages

// Registers a file the run writes for the output `output` under another
// name (its temporary name, an index's, a part), or with `directory` every
// file under a directory of such files (a part or scratch directory), so
// that messages name the output as the user gave it. Thread-safe.
void addOutputAlias(const std::string& written, const std::string& output, bool directory = false);

// `message` with every file registered by addOutputAlias named as its
// output, and then, when it named one that an algo declared and does not
// begin with that algo's name, with "<algo>: " put first; so is a message
// that names a declared output (or index) as given. A registered name is
// found whole whatever it holds (blanks, commas, colons, parentheses). A
// file in the temp folder is named as its output followed by "(written
// first in the temp folder <dir>)". A file is left as
// it is in a message that also names its output (a failed rename). The
// driver's report filter (set_report_filter): every failure a run prints
// names its outputs as given. Thread-safe.
std::string withOutputsAsGiven(const std::string& message);

// ------------------------------------------------------------ the registry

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
//   "<algo>: output <path> is also written by <other algo>",
// or the ComponentError of checkOutputCreatable,
// for the first fault among the declarations, in declaration order. Opens
// and creates nothing: the driver calls it before any algo's init, so an
// output that cannot be written ends the run before the traversal.
void checkRunFiles();

// The input check for one path alone; throws as checkRunFiles.
void checkOutputAgainstInputs(const std::string& algo, const std::string& path);
// The input check for an output and its index files, for outputs written
// before the driver's check (a merge writes while its options are read).
void checkOutputAgainstInputs(const std::string& algo, const std::string& path,
                              const std::vector<std::string>& indexPaths);

// Forgets every declaration, all failure scratch (without removing it),
// every failure note and the gathered outputs, and ends the gathering.
void clearRunFiles();

// Registers a file or directory (removed with what it holds) to remove when
// the run fails; dropFailureScratch forgets it once it is gone or has been
// moved into place. For a name that is created later (an index); what is
// created now goes through createFailureScratch.
void addFailureScratch(const std::string& path);
// Creates a scratch file or directory and registers it in one step, so
// that a run stopped at any moment never leaves one unregistered: `make`
// creates it while the registry is locked and returns its path, or "" with
// errno set. Once the scratch was removed (the process is ending) nothing
// is created: "" with errno ECANCELED.
std::string createFailureScratch(const std::function<std::string()>& make);
void dropFailureScratch(const std::string& path);

// Registers a whole line (ending in '\n') that a failing run prints after
// removing its scratch: for what it leaves behind on purpose, such as a
// kept scratch directory. dropFailureNote forgets it (once it has been
// said on success).
void addFailureNote(const std::string& line);
void dropFailureNote(const std::string& line);

// Removes every registered scratch path, then prints the failure notes and
// a line naming each path it could not remove, with the system's reason
// ("<path> is left behind: <error>", once per path);
// from then on a path registered (by a thread still running while the
// process ends) is removed at once and createFailureScratch creates
// nothing. A second call removes the paths again. Runs by itself when a
// stage failure ends the process through quick_exit; the driver's other
// failure exits and its stop signals call it.
void removeFailureScratch();

// A directory for one run's scratch files, made under a unique name and
// removed with what it holds when the object goes. Registered as failure
// scratch while it exists, so a run that fails removes it too, unless
// keep() was called.
class ScratchDir {
 public:
  ScratchDir() = default;
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Makes "<parent>/.<name>.tmp_XXXXXX". Throws a ComponentError (output)
  // "<component>: Failed to create temporary directory <path>: <error>".
  void create(const std::string& component, const std::string& parent, const std::string& name);
  // Leaves the directory where it is, on success and on failure. Files
  // committed into it go into place at once: they are intermediate files
  // kept for a look, not outputs of the run's set.
  void keep();
  // Removes it now (a later removal is a no-op).
  void remove();
  // Empty before create().
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Where the scratch files of a run writing `output` go: `runTempDir` when
// it is set; else beside the file the output replaces (the end of its
// links), which has room for data of its size,
// unless the output is no regular file (a device, a pipe): its directory
// is not the run's to fill, and the system's temp dir takes them.
std::string scratchParentFor(const std::string& runTempDir, const std::string& output);
