#pragma once
// Internal to src/algo/output: the registry the rooms of a run's files
// share (output_names, output_descriptors, output_file, run_output_set,
// run_declarations, failure_scratch, output_messages), and the helpers one
// room lends another. Callers outside the folder include the narrow
// headers of the rooms.
//
// The registry is process-wide and never destroyed: the exit hook of
// failure_scratch may run while static destructors do. Its `mutex` guards
// every field. A commit's renames and the failure clean-up exclude each
// other through `commitMutex`, which is taken before `mutex` (never while
// `mutex` is held), so a run stopped meanwhile leaves each output either
// all old or all new.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/held_folder.h"
#include "base/keep_attributes.h"
#include "base/own_files.h"

struct ResolvedOutput;

namespace run_files_internal {

// A file an algo writes, as declared (declareRunOutput).
struct Output {
  const void* owner;
  std::string algo;
  std::string path;
};

// A folder of the run's own, beside the files it will be renamed to (one
// mount, so a rename is one step), where the run makes its temporary
// files: made 0700 and held open (base/held_folder), so no other user can
// read or pre-make a name in it, and writers reach it through the
// descriptor where /proc shows this process; by its path where it does
// not and the folder beside it is the user's alone (a folder others may
// write or own refuses the output before the run). Registered as failure scratch while it exists;
// the last holder's release removes it with what it holds, and forgets
// every name of the run's that lay in it. Thread-safe.
class PrivateFolder {
 public:
  // Makes one in `parent`; nullptr with errno set and `why` saying what
  // was found when it cannot be made (makeHeldFolder).
  static std::shared_ptr<PrivateFolder> make(const std::string& parent, std::string& why);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  int fd() const { return held_.fd; }
  // Where it was made.
  const std::string& path() const { return held_.path; }
  // The name a writer (or a child) opens for the file `name` in it
  // (heldPathOf).
  std::string writePathOf(const std::string& name) const;

 private:
  PrivateFolder() = default;
  HeldFolder held_;
};

// An output complete under its temporary name, with where it goes.
struct CompleteOutput {
  std::string path;    // as the user named it
  std::string target;  // the file replaced (a symbolic link's target)
  std::string writePath;
  // Where writePath lies, its name there, and the file the run made at
  // that name (a name that holds another file now is not put in place).
  std::shared_ptr<PrivateFolder> folder;
  std::string name;
  dev_t madeDev = 0;
  ino_t madeIno = 0;
  // A descriptor output's number: its bytes at writePath are written
  // through it once every other output of the set is in place.
  int descriptor = -1;
  mode_t freshMode = 0666;  // the mode of a file that replaces none
  // What the file replaced carried when the run began (replacedAtStart).
  ReplacedAttributes replaced;
  std::vector<std::pair<std::string, std::string>> indexes;  // final, written
  std::vector<ReplacedAttributes> indexReplaced;  // as `replaced`, by index
  // Index names beside a symbolic link whose indexes go beside its target:
  // whatever lies there is stale once the new output is in place.
  std::vector<std::string> stale;
  // Readers look for an index beside the name they open, the link: a link
  // to the new index goes there, made in a private folder beside it.
  struct IndexLink {
    std::string final;
    std::shared_ptr<PrivateFolder> folder;
    std::string name;
  };
  std::vector<IndexLink> indexLinks;
};

// What one run registers; clearRunFiles resets it as a whole.
struct RunFiles {
  std::vector<std::string> inputs;
  std::vector<Output> outputs;
  // Set once checkRunFiles judged the outputs: one declared later is
  // judged as it is declared.
  bool outputsChecked = false;
  std::set<std::string> scratch;
  std::vector<std::string> notes;  // failure notes, in the order added
  // Set once the scratch is removed: the process is ending, and whatever a
  // still running thread registers after that goes at once.
  bool scratchRemoved = false;
  // The run's set: outputs complete under their temporary names, in the
  // order committed, while the run gathers them.
  bool gathering = false;
  std::vector<CompleteOutput> gathered;
  std::set<std::string> kept;  // scratch directories kept on purpose
  // The scratch folders the run made, as made: a removal enters only these.
  std::map<std::string, FolderId> madeFolders;
  // Files written for an output under another name (addOutputAlias).
  struct Alias {
    std::string written;
    std::string output;
    bool directory;
  };
  std::vector<Alias> aliases;
  std::set<std::string> leftReported;  // scratch paths said to be left behind
  // Descriptor outputs whose bytes lie in a temp folder until they are
  // sent, with the folder (noteInTempFolder).
  std::map<std::string, std::string> inTempFolder;
  // What each file an output replaces carried when the run began, by the
  // path it is replaced at (noteReplacedAtStart).
  std::map<std::string, ReplacedAttributes> replacedAtStart;
};

// The run's files and what outlives a run: the locks, the exit hook and
// the private folders still held by live objects.
struct Registry : RunFiles {
  std::mutex mutex;
  // Held across the renames of a commit and by removeFailureScratch, so a
  // run stopped meanwhile leaves each output either all old or all new.
  std::mutex commitMutex;
  bool exitHookInstalled = false;
  // Held from the first scratch on for the clean-up alone, which lists a
  // folder of the run's through descriptors: a run out of descriptors
  // still removes what it made.
  int spareDescriptors[2] = {-1, -1};
  // The private folders and held scratch folders the run holds open, by
  // the path they were made at: removed through their descriptors.
  std::map<std::string, HeldFolder> heldFolders;
};

// The one registry (run_files_registry.cc).
Registry& registry();

// Where the file `written` lies: a name reached through a held folder's
// descriptor (heldPathOf) as the folder's path names it, `written` itself
// otherwise. Caller holds the mutex.
std::string realPathOf(const Registry& r, const std::string& written);

// ------------------------------------------------ names (output_names.cc)

// The number in "<prefix>N" when `path` is exactly that, else -1.
int numberAfter(const std::string& path, const std::string& prefix);

// ------------------------------------ descriptors (output_descriptors.cc)

// Writes all of the file at `from` to descriptor `fd`, from its current
// offset as the shell left it (appending when it was opened so). Returns 0
// or the errno of the failed read or write. Waits on a descriptor left
// non-blocking; a reader gone is EPIPE, never SIGPIPE.
int copyToDescriptor(const std::string& from, int fd);
// True when `fd` is one the process was given (any, when they were not
// noted).
bool inheritedDescriptor(int fd);
// True when `fd` is one the process was given and is open for writing:
// never one the run opened itself, such as an input.
bool writableDescriptor(int fd);

// ------------------------------------------ the run's set (run_output_set.cc)

// The lock a commit holds against removeFailureScratch (see Registry).
std::mutex& commitMutex();
// True when a file of any kind (a link too, not followed) lies at the
// temporary name `tempPath`: its writer wrote it. An index its writer did
// not write is no index of the output.
bool isWritten(const std::string& tempPath);
// Refuses, before any rename of the set is made, what putInPlace would
// fail on: a temporary file that is not the one the run made, a rename
// across mounts, a destination folder the run may not write, and what the
// check before the run refuses; throws std::runtime_error as putInPlace
// would. Changes nothing.
void checkPutInPlace(const CompleteOutput& o);
// Gives each file of `o` under its temporary name what the user set on the
// file it replaces: owner and group where the run may, extended attributes
// and the ACL, permission bits (freshMode for one that replaces none), after
// checkPutInPlace and before putInPlace; throws std::runtime_error "Failed
// to set the mode of <file>: <error>". Nothing for a descriptor output.
void keepReplacedAttributes(const CompleteOutput& o);
// Caller holds commitMutex. The old index goes before the new output
// arrives: a new output may lack its index for a moment, but never sits
// beside a stale one. Each rename goes from the private folder's
// descriptor, checked once more to hold the file the run made.
void putInPlace(const CompleteOutput& o);
// Hands `o` to the run's set; false when the run gathers no outputs.
bool gather(CompleteOutput&& o);
// Orders one user's commits, so two runs committing one path leave one
// run's output with that run's index: a lock no other user can take,
// awaited for at most 10 seconds (a stop ends the wait), taken before the
// stop signals are held. Without it (none to be had, or held too long)
// the commit goes on unordered.
class CommitOrder {
 public:
  CommitOrder();
  ~CommitOrder();
  CommitOrder(const CommitOrder&) = delete;
  CommitOrder& operator=(const CommitOrder&) = delete;

 private:
  int fd_ = -1;
};

// A hold of the stop signals for one scope; taken() is false when a stop
// is under way already.
class StopHold {
 public:
  StopHold() : taken_(hold_stop_signals()) {}
  ~StopHold() {
    if (taken_) release_stop_signals();
  }
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

// ------------------------------- declared files (run_declarations.cc)

// Why the output named `name`, resolved as `out` (resolveOutput), cannot be
// written; "" when nothing is known against it. outputNameFault's text, or
// "cannot open file <name>, <error>" for the fault every open of the name
// meets (a loop of links, a socket), a descriptor not given for writing, a
// directory, a device or FIFO the user may not write, an existing file the
// user may not write (the rename would replace it where a shell's ">"
// fails), or a directory of the file that is missing, no directory or not
// writable. Looks only: creates nothing. The one judge of an output's name:
// the check before the run (checkOutputCreatable) and create(), which looks
// again, as the file may have changed since or was never declared.
std::string unwritableOutputFault(const std::string& name, const ResolvedOutput& out);

// Takes what the file at `finalPath` (where an output or index of the run
// is renamed to) carries, unless taken already: the check before the run
// takes it for every output declared by then. Caller holds the mutex.
void noteReplacedAtStart(Registry& r, const std::string& finalPath);
// What the file at `finalPath` carried when the run began: as the check
// before the run took it, else as it is now (taken and kept). The commit
// gives the new file that, whatever lies at the name by then: a file
// another user swapped in or removed meanwhile hands the run's data
// neither their owner nor their bits.
ReplacedAttributes replacedAtStart(const std::string& finalPath);
// Forgets what was taken for the files of `o`, once they are in place: a
// later output at the name replaces the file the run made.
void forgetReplacedAtStart(const CompleteOutput& o);

// The first declaration of the output `path` as given (declareRunOutput),
// nullptr when no algo declared it: which algo a message about it names,
// and its place among the outputs. Caller holds the mutex.
const Output* declarationOf(const Registry& r, const std::string& path);


// -------------------------------------- failure scratch (failure_scratch.cc)

// Where outputs that are no regular file keep their scratch (see
// setOutputScratchDir); the system's temporary directory when unset.
std::string& outputScratchDirSetting();
// The setting when it names a directory, else the system's temporary one.
std::string outputScratchDir();

// True when `path` lies in a scratch directory the run removes when it
// fails: a file moved there is no output of the run.
bool insideFailureScratch(const std::string& path);
// True when `path` lies in a scratch directory kept on purpose
// (ScratchDir::keep): its files are intermediate files, not the run's set.
bool insideKeptScratch(const std::string& path);

// ---------------------------------------- messages (output_messages.cc)

// Notes that the bytes of the descriptor output `output` lie in the temp
// folder `folder` until they are sent, for messages about want of room.
void noteInTempFolder(const std::string& output, const std::string& folder);
// Forgets that note once the sending began: a failure from then on is
// about the descriptor itself.
void forgetInTempFolder(const std::string& output);

}  // namespace run_files_internal
