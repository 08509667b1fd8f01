#pragma once
// Files and folders a run makes for itself and the removal of what it
// made. Every name the run makes for itself comes from makeOwn. A folder
// is made under a name no other process holds, never taken over when one
// of that name exists already (two runs whose pids agree, in containers
// sharing a scratch folder, never share one). A removal goes down from the
// folder the user named without following a symbolic link: a folder the
// run made that was replaced by a link, or by another folder, is left as
// it is, and what the link points at is never listed. Thread-safe; every
// function reports through its return value, never by printing.

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>

// Makes "<parent>/<prefix>XXXXXX" (XXXXXX six unique characters) with mode
// 0700 and returns its path, or "" with errno set. An existing folder is
// never taken. (makeOwn with the prefix and nothing else.)
std::string makeOwnFolder(const std::string& parent, const std::string& prefix);

// A folder as the system knows it.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};
// The folder at `path` itself (not through a link); false when it is none.
bool folderIdOf(const std::string& path, FolderId& id);

// What a removal may go into and must leave.
struct RemovalBounds {
  // Folders the run made, by path: each is gone into only while it is still
  // the folder the run made. The folders on the way to the outermost of
  // them are the user's and are taken as named (links followed); from
  // there down no link is followed. A path under none of them has only its
  // last name removed, in its folder as named.
  std::map<std::string, FolderId> made;
  // Paths left standing, with the folders that lead to them.
  std::set<std::string> kept;
};

// Removes `path`: a file or a link (the link, never what it points at), or
// a folder with what it holds, within `bounds`. Several passes, so that a
// file made meanwhile by a thread still running goes too. Returns 0 when
// nothing of it is left (a name that is gone, a folder of the run's that
// is no longer the run's: left alone, as not the run's to remove), else
// the errno of the last failure (what is left). With no descriptor left
// (EMFILE, ENFILE) a file is still removed by its path, once each folder
// on the way from the outermost the run made is checked to be that folder
// and no link: removing a file needs no descriptor.
// A registered path that is no folder the run made (a file's name) goes
// only as a name: a folder found there now is someone else's and is left
// whole.
int removeOwnTree(const std::string& path, const RemovalBounds& bounds);

// Removes what the folder open at `fd` holds (named `path` in `kept`),
// through the descriptor and following no link: a folder in it goes with
// what it holds, but for the paths of `kept` and the folders that lead to
// them. `fd` stays open. Returns 0 when nothing is left, else the errno of
// the last failure. (For the held folders, base/held_folder.)
int removeAllInFolder(int fd, const std::string& path, const std::set<std::string>& kept);
// True when one of `kept` lies under the folder `path`.
bool leadsToKeptPath(const std::string& path, const std::set<std::string>& kept);

// ------------------------------------------------ names the run makes itself

// A name the run makes for itself, laid out as
//   <prefix><base><infix><mark><suffix>
// <mark> is six characters of [A-Za-z0-9] drawn anew until the whole name
// is free in its folder. `base` is a name the user gave (an output's file
// name, no folder), which may be as long as the file system allows: it is
// shortened from its front, so that its end and extension survive, until
// the whole fits the folder's longest name (NAME_MAX) with `room` bytes to
// spare. A shortened base starts at a UTF-8 character boundary (a cut never
// splits a multi-byte character; it may drop up to three bytes more). The
// other parts are kept whole, and may hold no '/'.
//   {".", "out.vcf.gz", ".parts_", ""}     .out.vcf.gz.parts_Ab3xY9
//   {"", "out", "_", ".vcf.gz", room 8}    out_Ab3xY9.vcf.gz
struct OwnName {
  std::string prefix;
  std::string base;
  std::string infix;
  std::string suffix;
  // Bytes a writer adds to the made name for files of its own beside it
  // (an index's ".tbi", a mapper's ".fq"): those names fit as well.
  size_t room = 0;
};

enum class OwnKind { file, folder };

// What makeOwn made, for its removal.
struct OwnMade {
  std::string path;  // "<folder>/<name>"; "" when nothing was made
  int fd = -1;       // the new file open for reading and writing (keepOpen), else -1
  dev_t dev = 0;     // the file or folder made
  ino_t ino = 0;
};

// Makes `name` (see OwnName) in `folder`, as a new empty file (created
// with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600) or a new folder
// (mode 0700), both less the umask. An existing name is never taken, nor
// a link at the name followed (a dangling link is an existing name): the
// mark is drawn again. The file's descriptor is closed unless `keepOpen`,
// when the caller owns it. Failure: path "" with errno set (the system's;
// ENAMETOOLONG when the parts kept whole leave no place for the name;
// EEXIST when no mark was free after many draws). Thread-safe.
// `marks`, when given, draws the marks instead (six characters, no '/'):
// for tests that must know the name before it is made.
OwnMade makeOwn(OwnKind kind, const std::string& folder, const OwnName& name, bool keepOpen = false,
                const std::function<std::string()>& marks = {});

// "<folder>/<name>" as makeOwn lays it out in `folder`, with "XXXXXX" for
// the mark: what a message names when nothing could be made.
std::string ownNamePattern(const std::string& folder, const OwnName& name);

// Removes what makeOwn made while its name still holds it (the same file
// or folder, seen without following a link): a file's name is unlinked, a
// folder goes with what it holds (removeOwnTree, within it). A name that
// holds anything else now (a link, another user's file or folder) is left
// as it is. Returns 0 when nothing of it is left or the name is no longer
// its own, else the errno of what is left. Does not close `made.fd`.
int removeOwn(const OwnMade& made);

// `name` (a file's name, no folder) shortened from its front, its end and
// so its extension kept, so that `added` more bytes still make a name that
// the file system of `folder` takes (NAME_MAX, 255 when unknown); `name`
// itself when it fits. The cut lies on a UTF-8 character boundary. For the
// run's temporary names made from a name the user gave, which may be as
// long as the file system allows (makeOwn shortens its base so).
std::string fitName(const std::string& name, size_t added, const std::string& folder);
