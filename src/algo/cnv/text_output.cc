/*
 * Sends text through a stdio stream to a temporary path and reports failures as ComponentError. A
 * caller constructs a TextOutput, prints to get() and calls commit() once at the end; dumpMatrix
 * is that sequence for a whole matrix. Print calls go unchecked, because commit() looks at the
 * stream's error state.
 */
#include "algo/cnv/text_output.h"

#include <cerrno>
#include <stdexcept>

#include "base/error.h"

namespace {

constexpr const char* kComponent = "CNV";

void commitOutput(OutputFile& output) {
  try {
    output.commit();
  } catch (const std::runtime_error& e) {
    throw ComponentError(ErrorKind::output, kComponent, e.what());
  }
}

}  // namespace

TextOutput::TextOutput(const std::string& path)
    : output_(std::make_unique<OutputFile>(path, std::vector<std::string>{})) {
  try {
    output_->create();
  } catch (const std::invalid_argument& e) {
    throw ComponentError(ErrorKind::output, kComponent, e.what());
  }
  file_ = std::fopen(output_->writePath().c_str(), "w");
  if (!file_) fail(errno);
}

TextOutput::~TextOutput() {
  if (file_) std::fclose(file_);
}

void TextOutput::commit() {
  // Read before fclose, which ends the stream; errno is saved because fclose may overwrite it.
  const bool bad = std::ferror(file_) != 0;
  const int err = errno;
  const int closed = std::fclose(file_);
  // Cleared before fail() can throw, so the destructor does not close the stream a second time.
  file_ = nullptr;
  if (bad || closed != 0) fail(bad ? err : errno);
  commitOutput(*output_);
}

void TextOutput::fail(int err) {
  throw ComponentError(ErrorKind::output, kComponent,
                       "Cannot write file " + output_->path() + ": " + errno_text(err));
}

void dumpMatrix(const std::string& path, const linalg::Matrix& matrix, const std::string& header,
                const std::vector<std::string>& labels) {
  TextOutput file(path);
  FILE* out = file.get();
  if (!header.empty()) std::fprintf(out, "%s\n", header.c_str());
  for (int r = 0; r < matrix.rows(); ++r) {
    if (!labels.empty() && !labels[static_cast<size_t>(r)].empty())
      std::fprintf(out, "%s\t", labels[static_cast<size_t>(r)].c_str());
    for (int c = 0; c < matrix.cols(); ++c) std::fprintf(out, c + 1 < matrix.cols() ? "%g\t" : "%g", matrix(r, c));
    std::fputc('\n', out);
  }
  file.commit();
}
