#pragma once
// Failure scratch: files and directories an output leaves while it is
// being written (the output under its temporary name, its index, a part
// directory) and a run's scratch directories. A run that fails removes
// them, so it leaves nothing that looks like an output. Process-wide and
// thread-safe.

#include <functional>
#include <string>
#include <system_error>

#include "base/own_files.h"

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

// Removes the scratch file or directory `path` with what it holds (a
// folder only when the run made it: a folder found at a file's name is
// someone else's and stays whole; a private folder of the run's through
// its descriptor, wherever it lies now); a
// symbolic link goes itself, never what it points at, and no link is
// followed on the way down from the folder the user named: a folder the
// run made is entered only while it is still that folder (one replaced by
// a link or another folder is left, with what it holds), and folders kept
// on purpose stay with those leading to them (removeOwnTree). With no
// descriptor left a file still goes by its name. Passes again while
// something is left: an engine still creating files in a directory while
// it is removed leaves it standing, and once it is gone nothing can be
// created in it any more. Returns the last failure's error when something
// of `path` is left, else none; whether that is said is the caller's
// choice. Forgets nothing: a registered path stays failure scratch.
std::error_code removeScratchTree(const std::string& path);

// Removes every registered scratch path (of one that holds a directory
// kept on purpose, everything but that directory), then prints the failure
// notes and
// a line naming each path it could not remove, with the system's reason
// ("<path> is left behind: <error>", once per path);
// from then on a path registered (by a thread still running while the
// process ends) is removed at once and createFailureScratch creates
// nothing. A second call removes the paths again. Runs by itself when a
// stage failure ends the process through quick_exit; the driver's other
// failure exits and its stop signals call it.
void removeFailureScratch();

// Makes the scratch folder `name` in `parent` (laid out as makeOwn lays it
// out) and registers it as failure scratch in one step. Where others could
// rename it and put something else at its name (holdNeedOf: `parent` is
// written or owned by someone else), it is held open and the path
// returned reaches it through the descriptor, in a form a child process
// reaches too, so such a swap leads the run nowhere; its removal goes
// wherever it lies now and never into what lies at its name. Where it
// must be held and no /proc lets it be, nothing is made. "" with errno
// set and `why` saying what was found.
std::string createScratchFolder(const std::string& parent, const OwnName& name, std::string& why);
// Where `path` (a scratch folder, a file in one) lies as made: what a
// message names, never a name through /proc.
std::string scratchRealPath(const std::string& path);
// Removes the scratch folder `path` when it is empty and still the one
// made, and forgets it as failure scratch; false when it stays.
bool removeEmptyScratchFolder(const std::string& path);
// Lets go of the descriptor a held scratch folder is reached through, once
// the run is done with it (removed or kept); nothing for one not held.
void releaseScratchFolder(const std::string& path);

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

  // Makes "<parent>/.<name>.tmp_XXXXXX" (makeOwn: `name` shortened from
  // its front to fit). Throws a ComponentError (output)
  // "<component>: Failed to create temporary directory <path>: <error>".
  void create(const std::string& component, const std::string& parent, const std::string& name);
  // Leaves the directory where it is, on success and on failure. Files
  // committed into it go into place at once: they are intermediate files
  // kept for a look, not outputs of the run's set.
  void keep();
  // Removes it now (a later removal is a no-op).
  void remove();
  // Empty before create(). Through its descriptor when it is held
  // (createScratchFolder).
  const std::string& path() const { return path_; }
  // Where it was made: what a message names.
  std::string realPath() const;

 private:
  std::string path_;
  bool kept_ = false;
};

// The run's directory for scratch files of outputs that are no regular file
// (the run's temp dir); the system's temporary directory when unset or
// gone. Process-wide.
void setOutputScratchDir(const std::string& dir);

// Where the scratch files of a run writing `output` go: `runTempDir` when
// it is set; else beside the file the output replaces (the end of its
// links), which has room for data of its size,
// unless the output is no regular file (a device, a pipe): its directory
// is not the run's to fill, and the system's temp dir takes them.
std::string scratchParentFor(const std::string& runTempDir, const std::string& output);
