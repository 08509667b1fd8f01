#pragma once
// What an input path is, looked at before its reader opens it. A path is
// only looked at (stat), never opened here: opening a FIFO for reading
// waits until some process opens it for writing, which may be never. A
// reader that seeks, or reads its file more than once, cannot take a FIFO
// or a device at all; one that streams its file once from start to end
// can. A directory is no input of any kind. Every reader of an input kind
// calls checkInputFile with how it reads, so that these are refused in the
// same words for every kind, naming the file and what it is, instead of
// hanging or blaming the content.

#include <string>

// How a reader reads its file.
enum class InputRead {
  seeks,    // by position, or more than once (indexed data, indexes)
  streams,  // once, from start to end
};

// What a path is, by stat (links followed): the one place that tells the
// kinds apart. `none` for a path that cannot be looked at (its open names
// why).
enum class FileKind { none, regular, directory, fifo, character_device, block_device, socket, special };
FileKind fileKindOf(const std::string& path);

// "a directory", "a FIFO", "a character device", "a block device", "a
// socket" or "a special file"; empty for a regular file, or a path that
// cannot be looked at (whose open names why).
std::string nonRegularFileKind(const std::string& path);

// Checks `path`, an input of the kind `what` ("BAM or CRAM file", "BED
// file"; the message starts with it, so it is capitalised), before its
// reader opens it. Throws a ComponentError (input) from `component`:
//   "<what> <path> is a directory, not a file";
//   for a reader that seeks: "<what> <path> is a FIFO, not a regular
//   file: its reader seeks in it or reads it again, so give it as a
//   regular file";
//   for a reader that streams: "<what> <path> is a socket, which cannot be
//   opened as a file", while a FIFO or device is read, a FIFO after the line "Reading <what> <path> from a FIFO: the
//   run waits until a process writes to it" (through the message road).
// A regular file, or a path that cannot be looked at, passes.
void checkInputFile(const std::string& component, const std::string& what, const std::string& path, InputRead how);

// The same check for a reader that reports rather than throws: the
// message, or empty when the path passes.
std::string inputFileFault(const std::string& what, const std::string& path, InputRead how);

// "<what> <path> is empty" for a regular file without a byte, else empty.
// Where no byte is no input of the kind (a list of intervals or genes, a
// table), an empty file is a mistake (a command that failed before writing
// it, a wrong name) that should not pass as a run over nothing.
std::string emptyInputFault(const std::string& what, const std::string& path);

// Why `path` cannot be read at all, judged by stat and access alone (a
// FIFO is never opened): "<what> <path>: No such file or directory", a
// link that leads nowhere "<what> <path>: No such file or directory (a
// link to <target>, which does not exist)", links in a loop "<what>
// <path>: Too many levels of symbolic links (its links lead round in a
// loop)", "<what> <path>: Permission denied", or the system's words for
// any other reason. Empty for a path that can be looked at and read.
std::string unreadableInputFault(const std::string& what, const std::string& path);

// The descriptor `path` names by its spelling: 0 for /dev/stdin, N for
// /dev/fd/N, /proc/self/fd/N and /proc/thread-self/fd/N; -1 for any other
// path. Such a name reopens what the descriptor holds, with no index
// beside it, even where that is a regular file.
int descriptorNamedBy(const std::string& path);

// The check of a file an option names (`what`: "--dbsnp"), before its
// reader opens it and before the run; the fault, or empty when it passes:
//   unreadableInputFault's, for a path that cannot be read at all;
//   for a reader that seeks, a descriptor name or "-": "<what> /dev/stdin
//   is standard input, not a regular file: <tail>", "<what> /dev/fd/3 is
//   descriptor 3, not a regular file: <tail>", and a FIFO, device or
//   socket "<what> <path> is a FIFO, not a regular file: <tail>", where
//   <tail> is "this option reads it by position, so it needs a regular
//   file, with its index beside it where its format has one";
//   otherwise inputFileFault's (a directory; a socket where the reader
//   streams; the line said before a FIFO is read);
//   emptyInputFault's, unless `emptyIsNone`.
// "-" where the reader streams is standard input and passes.
std::string optionInputFault(const std::string& what, const std::string& path, InputRead how, bool emptyIsNone);
