#pragma once
// One text file of the copy-number path (the coverage table, the segment
// table, the tangent-normalised ratios, debug dumps), written through stdio
// under OutputFile's temporary name and moved into place by commit() only
// when every byte went out: a failed run leaves the previous file as it was.
// Not committed, the temporary file is removed. One thread at a time.
//
// A run that writes several files holds them in an OutputBatch: while the
// batch is open on a thread, commit() there leaves the file complete under
// its temporary name (registered failure scratch), and the batch moves
// them all into place at the end, so a run that fails halfway leaves
// none of them behind.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/run_files.h"
#include "base/linalg.h"

class TextOutput {
 public:
  // Throws ComponentError (output) "Cannot write file <path>: <error>" (or
  // OutputFile's "cannot open file" text) when the file cannot be created.
  explicit TextOutput(const std::string& path);
  ~TextOutput();
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  FILE* get() { return file_; }
  // Closes the file and moves it into place (or hands it to the open
  // batch); throws ComponentError (output) naming the file when a write,
  // the close or the move failed.
  void commit();

 private:
  [[noreturn]] void fail(int err);

  std::unique_ptr<OutputFile> output_;
  FILE* file_ = nullptr;
};

// Text outputs written and closed, waiting to be moved into place
// together. Those never committed are removed when the batch goes.
class OutputBatch {
 public:
  OutputBatch() = default;
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  // Opens `batch` on this thread for the scope's life (scopes nest).
  class Scope {
   public:
    explicit Scope(OutputBatch& batch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    OutputBatch* previous_;
  };

  // Moves every held output into place: the one at `first` (the run's
  // main output, when the batch holds it) before the rest, which follow in
  // the order they were written. Throws ComponentError (output) naming the
  // file when a move fails.
  void commit(const std::string& first = {});

 private:
  friend class TextOutput;
  std::vector<std::unique_ptr<OutputFile>> held_;
};

// Writes `matrix` as text at `path`: `header` and a line feed when not
// empty; then per row its label and a tab (when `labels` is not empty and
// the row's label is not empty) and the values in "%g", tab-separated.
// `labels` is empty or has one entry per row. Throws as TextOutput.
void dumpMatrix(const std::string& path, const linalg::Matrix& matrix, const std::string& header = {},
                const std::vector<std::string>& labels = {});
