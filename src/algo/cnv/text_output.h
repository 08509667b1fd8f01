#pragma once
// One text file of the copy-number path (the coverage table, the segment
// table, the tangent-normalised ratios, debug dumps), written through stdio
// under OutputFile's temporary name and committed only when every byte
// went out: a failed run leaves the previous file as it was (in a driver
// run the file then waits for the run's other outputs, run_output_set.h). Not
// committed, the temporary file is removed. One thread at a time.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/output/output_file.h"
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
  // Closes the file and commits it; throws ComponentError (output) naming
  // the file when a write, the close or the move failed.
  void commit();

 private:
  [[noreturn]] void fail(int err);

  std::unique_ptr<OutputFile> output_;
  FILE* file_ = nullptr;
};

// Writes `matrix` as text at `path`: `header` and a line feed when not
// empty; then per row its label and a tab (when `labels` is not empty and
// the row's label is not empty) and the values in "%g", tab-separated.
// `labels` is empty or has one entry per row. Throws as TextOutput.
void dumpMatrix(const std::string& path, const linalg::Matrix& matrix, const std::string& header = {},
                const std::vector<std::string>& labels = {});
