#pragma once
// What a user set on a file, carried over to the file that replaces it, as
// a shell's ">" into the file keeps it: owner and group, extended
// attributes (the access ACL among them) and permission bits. Where one
// cannot be carried over, the new file is made no wider than the old.
// Thread-safe.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// What a replaced file carries over, as it was when the run began: a file
// swapped or removed at the name while the run works hands the new file
// nothing of its own (a shell's ">" opens the old file at the start, so a
// later swap gets the stranger nothing either).
struct ReplacedAttributes {
  bool regular = false;  // a regular file lay there (links followed)
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // its permission bits (0777)
  // Every extended attribute the process could read, by name.
  std::vector<std::pair<std::string, std::vector<char>>> attributes;
  bool aclUnread = false;  // it had an access ACL the process could not read
};

// Opens `replaced` without reading it (O_PATH, links followed: a device is
// never opened) and takes what it carries; regular false when it is none
// or no regular file.
ReplacedAttributes attributesOf(const std::string& replaced);

// Gives the file open at `fd` (the process's own, about to replace the
// file `replaced` was taken from; changed through the descriptor only,
// never a name) what that file carried, when it was a regular file:
// - its owner and group where the process may set them (root: both; a
//   user: a group of its own), else the file stays the process's: the
//   owner's bits then take no more than the process had on the old file,
//   and the group's no more than both the old group and everyone else had;
// - every extended attribute the process can read and set (the access
//   ACL, system.posix_acl_access, among them); an ACL the old file lacks is
//   taken off the new one (one a folder's default ACL gave it). Where the
//   ACL cannot be set, the group's bits take no more than the ACL gave the
//   owning group;
// - its permission bits (0777).
// When it was no regular file (none yet), the bits `fresh`.
// Returns 0, or the errno of a failed change of the mode that leaves the
// file wider open than it should be (a file system of one mode for every
// file that is no wider is taken as it is).
int keepAttributesOf(int fd, const ReplacedAttributes& replaced, mode_t fresh);
// As above, with what `replaced` carries now.
int keepAttributesOf(int fd, const std::string& replaced, mode_t fresh);
