#pragma once
// Held folders: folders the run makes for its own files, kept open so that
// what is in them is reached through the descriptor, whatever is done
// meanwhile to the name they were made under. This room alone decides, for
// a folder the run makes its own in, whether what it makes there must be
// held (someone other than the run's user or root could rename it and put
// something of theirs at its name) and whether it can be (a /proc that
// shows this process, so that a name can lead through the descriptor),
// and it alone spells and reads back the names through /proc. Thread-safe;
// every function reports through its return value, never by printing.

#include <set>
#include <string>

#include "base/own_files.h"

// Whether the run's own files in `folder` must be held, and why.
struct HoldNeed {
  bool must = false;
  // What lets others at them: "<folder> is writable by other users",
  // "<folder> is owned by <user>", "<folder> lies in <parent>, which ...".
  std::string why;
};
// Must be held when anyone but the run's (effective) user or root owns
// `folder` or the folder holding it, or may write either without its
// sticky bit (group or other write bits, which an ACL's mask shows too).
// A folder named through /proc (a held one) is reached whatever is done to
// its name: only its own owner and mode count.
// Nothing is needed of a folder that cannot be looked at: nothing can be
// made in it either.
HoldNeed holdNeedOf(const std::string& folder);

// "/proc/<pid>/fd/<fd>": a name of the descriptor `fd` of this process
// that this process and its children reach alike, when a /proc shows this
// process (found through /proc/self, whichever pid namespace /proc
// belongs to) and that name leads to the very file open at `fd` (same
// device and inode); "" otherwise.
std::string procPathOf(int fd);

// Why the run cannot keep what it makes in `folder` out of others' reach
// (it must be held and cannot be), as a whole sentence naming the folder
// and what to do: "<folder> is writable by other users and /proc is not
// mounted: the run cannot keep its files out of their reach; mount /proc
// or write into a folder of your own". "" when it can, or need not.
std::string holdRefusalFor(const std::string& folder);

// A folder of the run's own, made for its temporary files and held open.
// Only its owner may enter it (0700).
struct HeldFolder {
  int fd = -1;       // open on the folder (O_DIRECTORY)
  std::string path;  // where it was made (through a parent's /proc name, as that was given)
  std::string madeAt;  // where it was made, as a user finds it (never through /proc)
  FolderId id;         // what mkdir made there, as open() found it
  // "/proc/<pid>/fd/<fd>" while names lead through the descriptor, "" when
  // they go by `path` (a folder that need not be held, where no /proc
  // shows this process).
  std::string through;
};

// How names in a held folder go when it need not be held.
enum class HeldReach {
  throughWhenCan,  // through the descriptor wherever /proc allows
  byNameWhenSafe,  // by the path it was made at
};

// Makes "<parent>/<name laid out as makeOwn lays it out>", opens it without
// following a link and checks it is the folder made: the one mkdir made
// there (device and inode), which shows the owner a file made in it shows
// (a file system that gives new files another owner, such as root squash
// or a forced user, is no swap). Sets its mode to 0700 when it is not so
// already (a setgid bit kept, so files in it take the folder's group as
// they would beside it), so that an ACL it inherited grants nobody entry;
// a file system that cannot change modes is taken as it is where the
// folder need not be held or grants nobody else anything already. Where
// it must be held and cannot be, nothing is made. Returns false with
// `why` saying what was found (and what is left behind, when what was
// made could not be removed); nothing else is left.
bool makeHeldFolder(const std::string& parent, const OwnName& name, HeldReach reach, HeldFolder& folder,
                    std::string& why);

// The name of `name` in the held folder (the folder itself for ""), for
// this process and its children alike: through the descriptor, or by its
// path.
std::string heldPathOf(const HeldFolder& folder, const std::string& name);
// True when `name` lies in the held folder, by either of its names.
bool liesInHeld(const HeldFolder& folder, const std::string& name);
// `name` as the folder's path names it when it leads through the
// folder's descriptor; false (and `name` untouched) otherwise.
bool asMadeThroughHeld(const HeldFolder& folder, std::string& name);
// True when `name` is spelled through /proc (it might lead through a held
// folder's descriptor).
bool spelledThroughProc(const std::string& name);

// Where the held folder lies now: its path as made, or where a rename took
// it when that can be told (through /proc, or its name in the folder it
// lay in); "" when it is gone.
std::string whereHeldFolderLies(const HeldFolder& folder);

// Removes what the held folder holds, through its descriptor and following
// no link (paths of `kept`, named under folder.path, stay with the folders
// that lead to them), then the folder itself, wherever it lies now, while
// that name still holds the folder made. Keeps the descriptor open.
// Returns 0 when nothing is left, else the errno of the last failure.
int removeHeldFolder(const HeldFolder& folder, const std::set<std::string>& kept);
// Removes the held folder, wherever it lies now, when it is empty and its
// name there still holds the folder made; 0 when it is gone or no longer
// the run's, else the errno (ENOTEMPTY when something is in it).
int removeEmptyHeldFolder(const HeldFolder& folder);
// What to say of a held folder left behind (named by madeAt): "<path> is
// left behind: <error>",
// or, when it was moved, "<path> was moved to <where> and is left there:
// <error>" ("... was moved and is left where it lies now" when where is
// not known).
std::string heldFolderLeftText(const HeldFolder& folder, int err);
