#pragma once
// The system's rules for names in a sticky folder others may write (/tmp):
// a symbolic link there is followed only when it is the process's own or
// the folder owner's, and an existing file there (a regular file or a
// FIFO) that is neither is not opened to be written. The kernel applies
// them when the switches fs.protected_symlinks, fs.protected_regular and
// fs.protected_fifos are on, to root too. A run that follows links itself
// or renames a new file over an old one never meets the kernel's check, so
// it asks here, and refuses what a shell's ">" would be refused. Looks
// only (lstat, stat, the switches under /proc/sys/fs); thread-safe.

#include <string>

// Why the kernel would not let this process follow the symbolic link at
// `link` (not followed itself); "" when it would, or `link` is no link.
// The reason reads after "is a link ", as: "owned by <user> in the sticky
// folder <dir>, which the system does not let this run follow
// (fs.protected_symlinks)".
std::string whyLinkNotFollowed(const std::string& link);

// Why the kernel would refuse this process an open with O_CREAT of the
// file at `path` (not followed) as it is now; "" when it would not, or no
// regular file or FIFO lies there. The reason reads after the name:
// "it belongs to <user> in the sticky folder <dir>, where the system does
// not let this run write another user's file (fs.protected_regular)" (or a
// FIFO, fs.protected_fifos). A switch at 2 takes in sticky folders only
// their group may write too.
std::string whyNotWrittenInStickyFolder(const std::string& path);
