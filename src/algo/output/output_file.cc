// One output: OutputFile's temporary names (in a private folder of the
// run's beside the file the output replaces, or in the run's scratch for an
// output that is no regular file), its commit, with the links to the new
// index beside each link of its name, and its discard. Where the run's outputs are gathered, commit
// hands the output to the run's set (run_output_set.cc).

#include "algo/output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "algo/output/failure_scratch.h"
#include "algo/output/output_messages.h"
#include "algo/output/run_declarations.h"
#include "algo/output/run_files_registry.h"
#include "base/error.h"
#include "base/own_files.h"
#include "base/path_names.h"
#include "base/replace_check.h"

using run_files_internal::checkPutInPlace;
using run_files_internal::PrivateFolder;
using run_files_internal::commitMutex;
using run_files_internal::CommitOrder;
using run_files_internal::CompleteOutput;
using run_files_internal::copyToDescriptor;
using run_files_internal::forgetInTempFolder;
using run_files_internal::gather;
using run_files_internal::insideFailureScratch;
using run_files_internal::insideKeptScratch;
using run_files_internal::isWritten;
using run_files_internal::keepReplacedAttributes;
using run_files_internal::noteInTempFolder;
using run_files_internal::outputScratchDir;
using run_files_internal::putInPlace;
using run_files_internal::replacedAtStart;
using run_files_internal::StopHold;
using run_files_internal::unwritableOutputFault;


OutputFile::OutputFile(std::string path, std::vector<std::string> indexPaths)
    : path_(std::move(path)), indexPaths_(std::move(indexPaths)), writePath_(path_) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::create() {
  // Named as the user wrote it: a temporary name means nothing to them.
  auto refuseAs = [&](const std::string& name, const std::string& why) {
    open_ = false;
    throw std::invalid_argument("cannot open file " + name + ", " + why);
  };
  auto refuse = [&](int err) { refuseAs(path_, errno_text(err)); };
  resolved_ = resolveOutput(path_);
  form_ = resolved_.form;
  descriptor_ = resolved_.descriptor;
  writePath_ = target_ = path_;
  // Judged as before the run, again: the file may have changed since, and
  // an output no algo declared was never judged.
  if (const std::string fault = unwritableOutputFault(path_, resolved_); !fault.empty()) {
    open_ = false;
    throw std::invalid_argument(fault);
  }
  // Also for outputs no algo declared: whatever the mode, an output never
  // replaces a file the run reads.
  checkOutputAgainstInputs("", path_, indexPaths_);
  open_ = true;
  // A descriptor output is written to a scratch file and copied through the
  // descriptor once the run's set is in place: a regular file behind it is
  // appended to or written at the shell's offset, never truncated or
  // replaced, and its index (which nothing could find beside a descriptor)
  // goes with the scratch. A device or FIFO is written in place, through a
  // link in the run's scratch: writers put their index beside the name they
  // open, and that must never be beside the device.
  // Every temporary name lies in a private folder of the run's: in the
  // run's scratch for an output that is no regular file, else beside the
  // file the data replaces (one mount, so the rename is one step).
  std::string parent, linkTarget, base;
  if (form_ != Form::regular) {
    parent = outputScratchDir();
    base = baseNameOf(path_);
    std::error_code ec;
    linkTarget = std::filesystem::absolute(resolved_.path, ec).string();
  } else {
    // A symbolic link stays a link: the end of its chain is what gets
    // replaced, made when it does not exist yet.
    target_ = resolved_.path;
    // Its index files too (an output written before the driver's check
    // was never judged); an index name too long only when no index the
    // output takes can be named (a writer writes one kind).
    std::string tooLong;
    bool indexFits = false;
    for (const std::string& index : indexPaths_) {
      const std::string why = whyNoRenameOver(finalPathOf(index));
      if (why == errno_text(ENAMETOOLONG) && namedByOutput(index)) {
        if (tooLong.empty()) tooLong = index;
        continue;
      }
      if (!why.empty()) refuseAs(index, why);
      indexFits = indexFits || namedByOutput(index);
    }
    if (!tooLong.empty() && !indexFits) refuseAs(tooLong, errno_text(ENAMETOOLONG));
    // What the files replaced carried as the run began: the commit gives
    // that, whatever lies at their names by then.
    replaced_ = replacedAtStart(target_);
    indexReplaced_.clear();
    for (const std::string& index : indexPaths_) indexReplaced_.push_back(replacedAtStart(finalPathOf(index)));
    parent = directoryOf(target_);
    base = baseNameOf(target_);
  }
  // In its own folder a file keeps the output's name, with room for what a
  // writer adds to it (an index's suffix).
  size_t added = 0;
  for (const std::string& index : indexPaths_)
    if (namedByOutput(index)) added = std::max(added, index.size() - path_.size());
  // What was found is said, never the fault of a name that is not the
  // output's (an "exists" of the private folder's).
  std::string why;
  folder_ = PrivateFolder::make(parent, why);
  if (!folder_) refuseAs(path_, why);
  name_ = fitName(base, added, parent);
  const int dirFd = folder_->fd();
  if (form_ == Form::special) {
    if (::symlinkat(linkTarget.c_str(), dirFd, name_.c_str()) != 0) refuse(errno);
  } else {
    // No one else can enter the folder; O_EXCL and O_NOFOLLOW all the same.
    const mode_t mode = form_ == Form::descriptor ? 0600 : 0666;
    const int fd = ::openat(dirFd, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) refuse(errno);
    // What the umask (or the folder's default ACL, which the private folder
    // took from its own) made of 0666: the mode of an output that replaces
    // no file.
    struct stat made;
    if (::fstat(fd, &made) == 0) {
      freshMode_ = made.st_mode & 0777;
      madeDev_ = made.st_dev;
      madeIno_ = made.st_ino;
    }
    ::close(fd);
  }
  writePath_ = folder_->writePathOf(name_);
  // A writer that names a descriptor output as given (not its scratch)
  // wrote into the temp folder all the same.
  if (form_ == Form::descriptor) noteInTempFolder(path_, parent);
  // Messages name the output as given, never the run's temporary names,
  // whether reached through the folder's descriptor or its path.
  addOutputAlias(writePath_, path_);
  addOutputAlias(folder_->path() + "/" + name_, path_);
  for (const std::string& index : indexPaths_) {
    addOutputAlias(writePathOf(index), index);
    addOutputAlias(folder_->path() + "/" + baseNameOf(writePathOf(index)), index);
  }
  addOutputAlias(folder_->path(), path_, true);
}

bool OutputFile::namedByOutput(const std::string& indexPath) const {
  return indexPath.size() > path_.size() && indexPath.compare(0, path_.size(), path_) == 0;
}

std::string OutputFile::writePathOf(const std::string& indexPath) const {
  if (writePath_ == path_) return indexPath;
  if (namedByOutput(indexPath)) return writePath_ + indexPath.substr(path_.size());
  // Any other index in the output's private folder too.
  return folder_->writePathOf(fitName(baseNameOf(indexPath), 0, folder_->path()));
}

std::string OutputFile::finalPathOf(const std::string& indexPath) const {
  // Beside the file the data replaces: the index renamed within the same
  // directory, so on the same filesystem, and never apart from its data.
  if (namedByOutput(indexPath) && target_ != path_) return target_ + indexPath.substr(path_.size());
  return indexPath;
}

namespace {

// True when `path` names the same file as `other` does or will (a link to
// it, or `other` itself).
bool sameFileAs(const std::string& path, const std::string& other) {
  std::error_code ec;
  const std::filesystem::path a = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path b = std::filesystem::weakly_canonical(other, ec);
  return !ec && a == b;
}

// The index `index` of the output `from` named by its stem (out.bai for
// out.bam, out.crai for out.cram) as the output `to` would have it; "" when
// it is no such index or `to` has no such name.
std::string stemIndexFor(const std::string& index, const std::string& from, const std::string& to) {
  for (const auto& [extension, suffix] : {std::pair<const char*, const char*>{".bam", ".bai"}, {".cram", ".crai"}}) {
    const std::string stem = stemOf(from, extension);
    if (stem.empty() || index != stem + suffix) continue;
    const std::string toStem = stemOf(to, extension);
    return toStem.empty() ? "" : toStem + suffix;
  }
  return "";
}

}  // namespace

void OutputFile::commit() {
  if (!open_) return;
  if (writePath_ == path_) {
    open_ = false;
    return;
  }
  if (form_ == Form::special) {
    // Written in place already; only the scratch link and indexes go.
    discard();
    return;
  }
  CompleteOutput complete;
  complete.path = path_;
  complete.writePath = writePath_;
  complete.folder = folder_;
  complete.name = name_;
  complete.madeDev = madeDev_;
  complete.madeIno = madeIno_;
  if (form_ == Form::descriptor) {
    // Its index lies in the scratch, where nothing could find it; it goes
    // with the private folder.
    complete.target = path_;
    complete.descriptor = descriptor_;
    // Sent once the rest of the set is in place: a run that fails or is
    // stopped before then sends nothing.
    if (!insideKeptScratch(writePath_) && gather(std::move(complete))) {
      open_ = false;
      folder_.reset();
      return;
    }
    forgetInTempFolder(path_);
    const int err = copyToDescriptor(writePath_, descriptor_);
    discard();
    if (err != 0) throw std::runtime_error("Failed to write to " + path_ + ": " + errno_text(err));
    return;
  }
  complete.target = target_;
  complete.freshMode = freshMode_;
  complete.replaced = replaced_;
  complete.indexReplaced = indexReplaced_;
  for (const std::string& index : indexPaths_) complete.indexes.emplace_back(finalPathOf(index), writePathOf(index));
  // Beside every link of the chain, where a reader of that name looks: a
  // link to each new index, and no index of another kind.
  std::map<std::string, std::shared_ptr<PrivateFolder>> linkFolders;
  for (const std::string& link : resolved_.links) {
    for (size_t i = 0; i < indexPaths_.size(); ++i) {
      const std::string& index = indexPaths_[i];
      if (!namedByOutput(index)) continue;
      const std::string beside = link + index.substr(path_.size());
      const std::string& final = complete.indexes[i].first;
      if (beside == final || sameFileAs(beside, final)) continue;
      if (!isWritten(complete.indexes[i].second)) {
        complete.stale.push_back(beside);
        continue;
      }
      // Relative beside a relative link, like the link it sits beside (it
      // leads to the index beside the link's next name): the pair survives
      // a move or a copy of its folder.
      std::string text = final;
      std::vector<char> linkText(4096);
      const ssize_t n = ::readlink(link.c_str(), linkText.data(), linkText.size());
      if (n > 0 && static_cast<size_t>(n) < linkText.size() && linkText[0] != '/')
        text = std::string(linkText.data(), static_cast<size_t>(n)) + index.substr(path_.size());
      // Made now, in a private folder beside the link, so that putting it
      // in place is a rename within that mount like the others.
      const std::string dir = directoryOf(beside);
      std::shared_ptr<PrivateFolder>& folder = linkFolders[dir];
      std::string why;
      if (!folder) folder = PrivateFolder::make(dir, why);
      const std::string name = baseNameOf(beside);
      if (folder && ::symlinkat(text.c_str(), folder->fd(), name.c_str()) != 0) why = errno_text(errno);
      if (!why.empty()) {
        discard();
        throw std::runtime_error("Failed to create " + beside + ": " + why);
      }
      complete.indexLinks.push_back({beside, folder, name});
    }
  }
  // An index named by the output's stem (out.bai beside out.bam) goes
  // stale beside every other name of the chain too.
  for (const std::string& index : indexPaths_) {
    if (namedByOutput(index)) continue;
    std::vector<std::string> names = resolved_.links;
    names.push_back(target_);
    for (const std::string& name : names) {
      const std::string other = stemIndexFor(index, path_, name);
      if (!other.empty() && other != index) complete.stale.push_back(other);
    }
  }
  // A file moved into the run's own scratch (an algo's intermediate file)
  // is no output: it goes now, and a stop still removes it at once. So do
  // the files of a scratch directory kept on purpose, which a failed run
  // leaves for a look.
  const bool scratch = insideFailureScratch(target_);
  if (!scratch && !insideKeptScratch(target_) && gather(CompleteOutput(complete))) {
    open_ = false;  // the run's set has it now
    folder_.reset();
    return;
  }
  try {
    checkPutInPlace(complete);
    keepReplacedAttributes(complete);
    std::optional<CommitOrder> order;
    std::optional<StopHold> hold;
    if (!scratch) {
      order.emplace();
      hold.emplace();
      if (!hold->taken()) throw std::runtime_error("Stopped before " + path_ + " was put in place");
    }
    std::lock_guard<std::mutex> whole(commitMutex());
    putInPlace(complete);
  } catch (...) {
    discard();
    throw;
  }
  open_ = false;
  folder_.reset();
}

void OutputFile::discard() {
  if (!open_) return;
  open_ = false;
  // Never the output itself: a device or FIFO is reached through a link of
  // the run's, which is all that goes, with the folder it lies in.
  folder_.reset();
}
