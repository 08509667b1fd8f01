#pragma once
// What stands in the way, foreseeably, of renaming a new file over a name
// or of removing the file there: the checks a run makes before its work, so
// that it never fails after it with a set half replaced. Looks only (lstat,
// statx); thread-safe.

#include <string>

// Why a file cannot be renamed into place at `path` (a name in a folder,
// not through a link: the end of a chain of links), nor an existing file
// there removed; "" when nothing foreseeable stops it. The reason reads
// after the name, as "cannot open file <path>, <reason>":
// - "File name too long" (the name is longer than its folder's file
//   system takes),
// - "it is a mount point (a file bound into place), which no rename can
//   replace",
// - "it belongs to another user in the sticky folder <dir>, where only its
//   owner may replace it" (the process has no right to override that),
//   or, where the system protects such files from being written even by
//   root, whyNotWrittenInStickyFolder's reason (a shell's ">" into it is
//   refused),
// - "its folder <dir> is append-only, so no file can be renamed into it"
//   (or "immutable"), "it is append-only, so no rename can replace it"
//   (or "immutable").
// A missing name is judged by its folder only; a folder that cannot be
// looked at gives "" (the run's own checks say why).
std::string whyNoRenameOver(const std::string& path);
