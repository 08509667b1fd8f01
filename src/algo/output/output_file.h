#pragma once
// OutputFile: one file an algo writes, with the index files that belong
// beside it. The file is written in a private folder of the run's beside
// the file it replaces (made 0700 and held open: no other user can read it
// or make a name in it) and only moved into
// place by commit(), once the writer has written its end and its index: a
// reader never sees half an output, two runs writing one path cannot
// interleave their bytes, and a failed run leaves the previous output as
// it was. Where a /proc shows this process the writer reaches the folder
// through its descriptor, whatever is done to the folder's own name; where
// none does, by its path, which is safe only where no one but the user
// (or root) owns or may write the output's folder or the folder holding
// it: elsewhere the output is refused before the run (base/held_folder).
// A rename of the private folder by whoever may still do so (root) leaves
// it where it was taken, and that is said. Index files move with it; a stale index of any kind named for
// the output is removed, so it never lies beside a new output. An output
// reached through symbolic links replaces the end of the chain (made when
// the last link dangles), with the index beside it; beside each link of
// the chain lies a link to the new index and no index of another kind.
// What the name is comes from resolveOutput, once, at create(). Outputs
// that are not regular files are written in place, with no index: a
// device or FIFO through its path, and a descriptor ("-", /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N) through the descriptor itself,
// whatever it points at, as a shell redirection writes it. One thread at a
// time.
//
// While the driver gathers the run's outputs (run_output_set.h), commit()
// only hands the complete output over to the run's set.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/output/output_names.h"
#include "base/keep_attributes.h"

namespace run_files_internal {
class PrivateFolder;
}

class OutputFile {
 public:
  // `indexPaths`: every index file that belongs to the output, also kinds
  // the writer will not write (they are removed as stale).
  OutputFile(std::string path, std::vector<std::string> indexPaths);
  // An output neither committed nor discarded is discarded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the run's private folder beside the file the output replaces
  // (in the run's scratch for an output that is no regular file) and the
  // temporary file in it (empty, mode 0666 less the umask, or what the
  // output folder's default ACL gives), under the output's own name.
  // Judges the name again as the check before the run does
  // (checkOutputCreatable): throws std::invalid_argument "cannot open file
  // <path>, <error>" (the final path) for a name that cannot be written (a
  // loop of links, a socket, a directory, an existing output the user may
  // not write: commit would replace it all the same), a folder where the
  // run's files cannot be kept out of other users' reach (holdRefusalFor),
  // or a file that cannot be created (what was found: "cannot open file
  // <path>, the new folder <dir>/.korv_XXXXXX shows owner <user>: ..."),
  // "output name is empty" for "", and "output <path> is the
  // same file as input <input>" when the output or one of its index files
  // is a declared input.
  void create();

  const std::string& path() const { return path_; }
  // Where the output is written until commit(); path() before create().
  // After create() a name in the run's private folder, reached through the
  // folder's descriptor where /proc allows ("/proc/<pid>/fd/<n>/<name>"),
  // else by the folder's path: for a device or FIFO
  // a symbolic link to it, for a descriptor a scratch file whose bytes
  // commit() writes through the descriptor. Valid while the output is
  // neither committed nor discarded, and while the run's set holds it.
  const std::string& writePath() const { return writePath_; }
  // Where index file `indexPath` is written until commit(). An index named
  // by the output's path plus a suffix gets writePath() plus the suffix, as
  // writers name their index; any other its own name in the private folder
  // (renamed from there, so it must lie on the output's mount).
  std::string writePathOf(const std::string& indexPath) const;
  // Where index file `indexPath` goes on commit(): beside a symbolic link's
  // target for an index named by the output's path plus a suffix.
  std::string finalPathOf(const std::string& indexPath) const;
  const std::vector<std::string>& indexPaths() const { return indexPaths_; }

  // Moves the output into place: every final index is removed first, then the
  // output is renamed, then the written index files. The output and each index
  // take the permission bits of the file they replace (the end of a chain of
  // links) as it was when the run began, as a shell's ">" into it keeps
  // them (a file another user swapped in or removed since gives nothing);
  // one that replaced none then gets 0666 less the umask, whatever mode its
  // writer left; all through descriptors, never a name. Each rename goes from the private folder's
  // descriptor, once the name there is checked to hold the file the run
  // made. Takes the user's commit order (CommitOrder) before the stop
  // signals are held, so two runs committing one path leave one run's
  // output with that run's index, and the process-wide lock of
  // removeFailureScratch and a hold of the stop signals (hold_stop_signals),
  // so a run stopped meanwhile leaves the output all old or all new; after a
  // stop began it puts nothing in place and throws std::runtime_error. While
  // the run's outputs are gathered, an output that is not the run's own
  // scratch is not moved but handed to the run's set, complete under its
  // temporary name (still failure scratch), and goes into place with the
  // others in putRunOutputsInPlace; so does a descriptor output, written
  // through its descriptor there once every other output is in place (at once
  // when no set is gathered). Throws std::runtime_error "Failed to put
  // <path> in place: <error>" (a failed rename, the output or index as
  // given), "Failed to remove <path>: <error>" or "Failed to
  // set the mode of <path>: <error>" (checked or set before any rename is
  // made), "Failed to put <path> in place: its temporary file is not the
  // one the run made", or "Failed to write to <path>: <error>" (a
  // descriptor).
  void commit();
  // Removes the private folder with the temporary output and index files
  // (once the run's set no longer holds it). Never throws.
  void discard();

 private:
  using Form = ResolvedOutput::Form;
  bool namedByOutput(const std::string& indexPath) const;

  std::string path_;
  std::vector<std::string> indexPaths_;
  std::string writePath_;
  std::string target_;  // the file replaced on commit (a symbolic link's target)
  // The run's private folder the temporary names lie in, and the output's
  // name there; the file made at that name.
  std::shared_ptr<run_files_internal::PrivateFolder> folder_;
  std::string name_;
  dev_t madeDev_ = 0;
  ino_t madeIno_ = 0;
  ResolvedOutput resolved_;  // what path_ is, as create() found it
  Form form_ = Form::regular;
  int descriptor_ = -1;
  mode_t freshMode_ = 0666;  // 0666 less the umask, as create() found it
  // What the file replaced and each final index name carried when the run
  // began (taken by the check before the run, else at create()).
  ReplacedAttributes replaced_;
  std::vector<ReplacedAttributes> indexReplaced_;
  bool open_ = false;
};
