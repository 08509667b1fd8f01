#pragma once
// The files one run reads and writes, kept process-wide beside the algo
// registry:
//  - declared inputs and outputs, so that an output never lands on an
//    input or on another algo's output. Files are compared as files
//    (device and inode), so hard links, symbolic links and different
//    spellings of one path are the same file; an output that does not exist
//    yet is known by its directory's identity and its name.
//  - failure scratch: files and directories an output leaves while it is
//    being written (the output under its temporary name, its index, a part
//    directory). A run that fails removes them, so it leaves nothing that
//    looks like an output.
// Every function is thread-safe.

#include <string>

// A file the run reads: -i, -r (and its .fai), --interval files, tables,
// an algo's own inputs. A path that does not exist is ignored.
void declareRunInput(const std::string& path);
// An indexed VCF the run reads: the file and every index file a reader
// would take beside it, so that an output never replaces the index either.
void declareRunVcfInput(const std::string& path);

// A file `algo` writes (its name, for messages). `owner` tells the
// declarations of one output object apart, so an output and its own index
// never clash with each other.
void declareRunOutput(const void* owner, const std::string& algo, const std::string& path);

// Throws std::invalid_argument
//   "<algo>: output <path> is the same file as input <input>" or
//   "<algo>: output <path> is also written by <other algo>",
// or the ComponentError of checkOutputCreatable (output_file.h),
// for the first fault among the declarations, in declaration order. Opens
// and creates nothing: the driver calls it before any algo's init, so an
// output that cannot be written ends the run before the traversal.
void checkRunFiles();

// The input check for one path alone; throws as checkRunFiles.
void checkOutputAgainstInputs(const std::string& algo, const std::string& path);

// Forgets every declaration and all failure scratch without removing it.
void clearRunFiles();

// Registers a file or directory (removed with what it holds) to remove when
// the run fails; dropFailureScratch forgets it once it is gone or has been
// moved into place.
void addFailureScratch(const std::string& path);
void dropFailureScratch(const std::string& path);

// Removes every registered scratch path and forgets it. Runs by itself when
// a stage failure ends the process through quick_exit; the driver's other
// failure exits call it.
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
  // Leaves the directory where it is, on success and on failure.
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
// it is set; else beside the output, which has room for data of its size,
// unless the output is no regular file (a device, a pipe): its directory
// is not the run's to fill, and the system's temp dir takes them.
std::string scratchParentFor(const std::string& runTempDir, const std::string& output);
