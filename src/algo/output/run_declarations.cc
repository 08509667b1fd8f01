// The files a run declares it reads and writes, compared as files (device
// and inode) so that an output never lands on an input or on another
// algo's output, and the checks made before anything is written: that
// every output can be created, and that one read back is a regular file.

#include "algo/output/run_declarations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "algo/output/output_names.h"
#include "algo/output/run_files_registry.h"
#include "base/error.h"
#include "base/held_folder.h"
#include "base/path_names.h"
#include "base/replace_check.h"
#include "base/sticky_rules.h"

using run_files_internal::inheritedDescriptor;
using run_files_internal::noteReplacedAtStart;
using run_files_internal::Output;
using run_files_internal::Registry;
using run_files_internal::registry;
using run_files_internal::unwritableOutputFault;
using run_files_internal::writableDescriptor;

namespace {

// A file as the system knows it. `name` is empty for an existing file; for
// one that does not exist yet it is the last path component, and dev/ino
// are those of its directory. Devices and pipes (/dev/null, a FIFO) hold no
// data a write could destroy: they are never inputs.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool special = false;  // neither a regular file nor a directory
  bool device = false;   // a character or block device
  int descriptor = -1;   // the descriptor an output is written through
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino && name == o.name; }
};

bool identify(const std::string& path, FileId& id) {
  struct stat st;
  const int fd = outputDescriptorOf(path);
  // A descriptor the shell did not give names nothing: its number may be
  // one the run opened itself, for an input.
  if (fd >= 0 && !inheritedDescriptor(fd)) return false;
  if (fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(path.c_str(), &st) == 0) {
    id = FileId{st.st_dev, st.st_ino, "", !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode),
                S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode), fd};
    return true;
  }
  std::filesystem::path p(path);
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || ::stat(dir.c_str(), &st) != 0) return false;
  id = FileId{st.st_dev, st.st_ino, name};
  return true;
}

// True when two outputs would reach one reader as one stream, or one file:
// one descriptor, whatever it points at, or one file, pipe or socket
// however it is reached. Names of one device (/dev/null twice) stay apart:
// what a device takes is no file the outputs could share.
bool writtenAsOne(const FileId& a, const FileId& b) {
  if (a.descriptor >= 0 && a.descriptor == b.descriptor) return true;
  return a == b && !a.device;
}

[[noreturn]] void sameAsInput(const std::string& algo, const std::string& out,
                              const std::string& in) {
  throw std::invalid_argument((algo.empty() ? "" : algo + ": ") + "output " + out +
                              " is the same file as input " + in);
}

// Caller holds the mutex.
void checkAgainstInputs(const Registry& r, const std::string& algo, const std::string& path) {
  FileId out;
  // A file that does not exist yet is no input.
  if (!identify(path, out) || !out.name.empty() || out.special) return;
  for (const std::string& in : r.inputs) {
    FileId id;
    if (identify(in, id) && id.name.empty() && id == out) sameAsInput(algo, path, in);
  }
}

}  // namespace

namespace run_files_internal {

void noteReplacedAtStart(Registry& r, const std::string& finalPath) {
  if (!r.replacedAtStart.count(finalPath)) r.replacedAtStart.emplace(finalPath, attributesOf(finalPath));
}

ReplacedAttributes replacedAtStart(const std::string& finalPath) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  noteReplacedAtStart(r, finalPath);
  return r.replacedAtStart.at(finalPath);
}

void forgetReplacedAtStart(const CompleteOutput& o) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.replacedAtStart.erase(o.target);
  for (const auto& index : o.indexes) r.replacedAtStart.erase(index.first);
}

const Output* declarationOf(const Registry& r, const std::string& path) {
  for (const Output& o : r.outputs)
    if (o.path == path) return &o;
  return nullptr;
}

std::string unwritableOutputFault(const std::string& name, const ResolvedOutput& out) {
  if (std::string fault = outputNameFault(name); !fault.empty()) return fault;
  auto cannotOpen = [&](int err) { return "cannot open file " + name + ", " + errno_text(err); };
  if (!out.refusal.empty()) return "cannot open file " + name + ", " + out.refusal;
  if (out.fault != 0) return cannotOpen(out.fault);
  switch (out.form) {
    case ResolvedOutput::Form::descriptor:
      // Written as the shell opened it: it must be open for writing,
      // whatever it points at. One the shell did not give may be a number
      // the run has since opened for an input.
      return writableDescriptor(out.descriptor) ? "" : cannotOpen(EBADF);
    case ResolvedOutput::Form::directory:
      // It would only fail the rename once the whole output is written.
      return cannotOpen(EISDIR);
    case ResolvedOutput::Form::special:
      if (::faccessat(AT_FDCWD, out.path.c_str(), W_OK, AT_EACCESS) != 0) return cannotOpen(errno);
      // A stranger's FIFO in /tmp, which the system protects.
      if (const std::string why = whyNotWrittenInStickyFolder(out.path); !why.empty())
        return "cannot open file " + name + ", " + why;
      return "";
    case ResolvedOutput::Form::regular:
      break;
  }
  struct stat st;
  // The rename would replace a file the user may not write, where a shell
  // redirection fails: refused as it would be.
  if (::stat(out.path.c_str(), &st) == 0 && ::faccessat(AT_FDCWD, out.path.c_str(), W_OK, AT_EACCESS) != 0)
    return cannotOpen(errno);
  const std::string dir = directoryOf(out.path);
  if (::stat(dir.c_str(), &st) != 0) return cannotOpen(errno);
  if (!S_ISDIR(st.st_mode)) return cannotOpen(ENOTDIR);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return cannotOpen(errno);
  // A rename the system will refuse (a file bound into place, another
  // user's file in a sticky folder, an append-only folder, a name too
  // long): refused now, not once the run's work is done.
  if (const std::string why = whyNoRenameOver(out.path); !why.empty()) return "cannot open file " + name + ", " + why;
  // The run's files beside it would be within others' reach, by name.
  if (const std::string why = holdRefusalFor(dir); !why.empty()) return "cannot open file " + name + ", " + why;
  return "";
}

}  // namespace run_files_internal

std::string outputNameFault(const std::string& name) { return name.empty() ? "output name is empty" : ""; }

void checkOutputCreatable(const std::string& algo, const std::string& path) {
  const std::string fault = unwritableOutputFault(path, resolveOutput(path));
  if (!fault.empty()) throw ComponentError(ErrorKind::output, algo, algo + ": " + fault);
}

namespace {

// True when `path` names an index by a name longer than its folder takes.
bool indexNameTooLong(const std::string& path) {
  for (const char* suffix : {".tbi", ".csi", ".idx", ".bai", ".crai"})
    if (path.ends_with(suffix)) return whyNoRenameOver(resolveOutput(path).path) == errno_text(ENAMETOOLONG);
  return false;
}

}  // namespace

void checkReadBackOutput(const std::string& algo, const std::string& option, const std::string& path) {
  const ResolvedOutput out = resolveOutput(path);
  if (out.form != ResolvedOutput::Form::regular)
    throw ComponentError(ErrorKind::usage, algo,
                         algo + ": " + option + " " + path +
                             " is read back by the run and must be a regular file, not " + out.what);
}

void declareRunInput(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.inputs.push_back(path);
}

void declareRunVcfInput(const std::string& path) {
  declareRunInput(path);
  for (const std::string& index : vcfIndexNames(path)) declareRunInput(index);
}

void declareRunAlignmentInput(const std::string& path) {
  declareRunInput(path);
  for (const std::string& index : alignmentIndexNames(path)) declareRunInput(index);
}

void declareRunReferenceInput(const std::string& path) {
  declareRunInput(path);
  declareRunInput(path + ".fai");
  // The reader takes ref.fai for ref.fa when ref.fa.fai is missing.
  const std::string name = baseNameOf(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0)
    declareRunInput(path.substr(0, path.size() - (name.size() - dot)) + ".fai");
}

namespace {

// An output that is no regular file gets no index: the index names
// declared with it are never created, so they are not checked.
bool indexNeverMade(const Registry& r, size_t i) {
  const Output& o = r.outputs[i];
  for (size_t j = 0; j < i; ++j) {
    const Output& main = r.outputs[j];
    if (main.owner == o.owner && o.path.size() > main.path.size() &&
        o.path.compare(0, main.path.size(), main.path) == 0 &&
        resolveOutput(main.path).form != ResolvedOutput::Form::regular)
      return true;
  }
  return false;
}

// Judges output `i` against the inputs and the outputs declared before it;
// `ids` and `known` hold those outputs' identities (known false for one not
// judged) and get output i's. Caller holds the mutex.
void checkDeclaredOutput(Registry& r, size_t i, std::vector<FileId>& ids, std::vector<bool>& known) {
  const Output& o = r.outputs[i];
  checkAgainstInputs(r, o.algo, o.path);
  checkOutputCreatable(o.algo, o.path);
  // What the file it replaces carries, taken now: a file swapped in at the
  // name while the run works gives the new one nothing.
  if (const ResolvedOutput out = resolveOutput(o.path); out.form == ResolvedOutput::Form::regular)
    noteReplacedAtStart(r, out.path);
  known[i] = identify(o.path, ids[i]);
  for (size_t j = 0; j < i; ++j) {
    if (!known[i] || !known[j] || r.outputs[j].owner == o.owner || !writtenAsOne(ids[i], ids[j])) continue;
    // A file the other algo names after its output (an index, a report:
    // the output's name and a suffix) is named with that output, which
    // the user gave.
    std::string its;
    for (size_t k = 0; k < r.outputs.size(); ++k) {
      const std::string& other = r.outputs[k].path;
      if (r.outputs[k].algo == r.outputs[j].algo && other.size() < r.outputs[j].path.size() &&
          other.size() > its.size() && r.outputs[j].path.starts_with(other))
        its = other;
    }
    throw std::invalid_argument(o.algo + ": output " + o.path + " is also written by " + r.outputs[j].algo +
                                (its.empty() ? "" : ", as a file named after its output " + its));
  }
}

}  // namespace

void declareRunOutput(const void* owner, const std::string& algo, const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.outputs.push_back(Output{owner, algo, path});
  if (!r.outputsChecked) return;
  // Declared once the run's files were judged (a scratch file named in
  // init): judged now, so that no output of any algo escapes the checks.
  const size_t i = r.outputs.size() - 1;
  std::vector<FileId> ids(r.outputs.size());
  std::vector<bool> known(r.outputs.size());
  for (size_t j = 0; j < i; ++j) known[j] = !indexNeverMade(r, j) && identify(r.outputs[j].path, ids[j]);
  try {
    if (!indexNeverMade(r, i)) checkDeclaredOutput(r, i, ids, known);
  } catch (...) {
    r.outputs.pop_back();
    throw;
  }
}

void checkRunFiles() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<FileId> ids(r.outputs.size());
  std::vector<bool> known(r.outputs.size());
  // A writer writes one kind of index: an index name too long to make is
  // refused only when every index its output could take is (below).
  std::map<std::string, std::pair<std::string, bool>> indexesOf;  // output: (first index, one fits)
  // An index an output names by its own name and a suffix.
  auto indexOfItsOwn = [&](size_t i) {
    const Output& o = r.outputs[i];
    for (const char* suffix : {".tbi", ".csi", ".idx", ".bai", ".crai"}) {
      if (!o.path.ends_with(suffix)) continue;
      const std::string main = o.path.substr(0, o.path.size() - std::strlen(suffix));
      for (size_t j = 0; j < i; ++j)
        if (r.outputs[j].owner == o.owner && r.outputs[j].path == main) return true;
    }
    return false;
  };
  for (size_t i = 0; i < r.outputs.size(); ++i) {
    const Output& o = r.outputs[i];
    if (indexNeverMade(r, i)) continue;
    if (indexOfItsOwn(i)) {
      auto& [first, fits] = indexesOf[o.path.substr(0, o.path.rfind('.'))];
      if (first.empty()) first = o.path;
      if (indexNameTooLong(o.path)) {
        checkAgainstInputs(r, o.algo, o.path);
        continue;
      }
      fits = true;
    }
    checkDeclaredOutput(r, i, ids, known);
  }
  for (const auto& [output, index] : indexesOf)
    if (!index.second)
      for (const Output& o : r.outputs)
        if (o.path == index.first)
          throw ComponentError(ErrorKind::output, o.algo,
                               o.algo + ": cannot open file " + o.path + ", " + errno_text(ENAMETOOLONG));
  r.outputsChecked = true;
}

void checkOutputAgainstInputs(const std::string& algo, const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  checkAgainstInputs(r, algo, path);
}

void checkOutputAgainstInputs(const std::string& algo, const std::string& path,
                              const std::vector<std::string>& indexPaths) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  checkAgainstInputs(r, algo, path);
  for (const std::string& index : indexPaths) checkAgainstInputs(r, algo, index);
}
