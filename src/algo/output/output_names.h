#pragma once
// What an output's name is: a regular file (new or old, also at the end of
// a chain of symbolic links), a device, FIFO or socket, a descriptor of the
// process, or a directory; and the names of the index files a reader takes
// beside a file. Pure look-ups of the file system: nothing here creates,
// opens for writing or registers anything; thread-safe.

#include <string>
#include <vector>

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
  // For messages: "" for regular, else "standard input", "standard
  // output", "standard error", "descriptor N", "a device", "a FIFO", "a
  // socket", "a directory" or "a special file".
  std::string what;
  // The error every open of the name fails with, 0 when none is known:
  // ELOOP for a loop of links (or a chain longer than the system follows),
  // ENXIO for a socket (reached by connecting, never opened).
  int fault = 0;
  // Why the system would not let this process follow a link of the chain
  // (a stranger's link in a sticky folder anyone may write), as read after
  // "cannot open file <name>, "; "" when every link may be followed. The
  // chain ends at that link (path), with fault EACCES.
  std::string refusal;
};

// Resolves `name`: "-" is standard output; /dev/stdout, /dev/stderr,
// /dev/stdin, /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N and the
// fd folder of the process or one of its threads however spelled
// (/proc/<pid>/fd/N, /proc/<pid>/task/<tid>/fd/N), also reached through
// links, are the process's descriptors; every other link is followed to its end,
// a missing end being a new regular file, as far as the system lets this
// process follow it (whyLinkNotFollowed: then `refusal` says why). Looks at the file system only
// (creates nothing); thread-safe.
ResolvedOutput resolveOutput(const std::string& name);

// True when the run writes `path` as a regular file of its own
// (resolveOutput's regular form): the path does not exist yet, or it is,
// or a chain of links leads to, a regular file or a name that does not
// exist yet. False for "-", the names of the process's descriptors
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, also through links), devices,
// FIFOs, sockets and directories.
bool isRegularFileOutput(const std::string& path);

// The descriptor an output path names (resolveOutput), as users of shell
// tools name one: "-" and /dev/stdout are 1, /dev/stderr is 2, /dev/fd/N
// and /proc/self/fd/N are N, also through links; -1 for any other path.
int outputDescriptorOf(const std::string& path);

// The names a reader of the file `path` takes for its index, stale ones
// included: for a VCF (also block-gzip) <path>.tbi, <path>.csi, <path>.idx.
std::vector<std::string> vcfIndexNames(const std::string& path);
// For BAM and CRAM: <path>.bai, <path>.csi, <path>.crai and the name less
// its .bam (.cram) plus .bai (.crai).
std::vector<std::string> alignmentIndexNames(const std::string& path);
