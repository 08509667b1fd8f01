/*
 * Writes text to a file through stdio and turns a failed open, write or close into an exception
 * that carries the path and the errno text.
 */
#include "algo/sv/caller/text_sink.h"

#include <cerrno>

#include "base/error.h"
#include "base/error_format.h"

namespace {

[[noreturn]] void fileError(const char* what, const std::string& path) {
  throw ComponentError(ErrorKind::output, "SV caller",
                       KORV_ERROR_MESSAGE("Failed to %s file %s: %s", what, path.c_str(), errno_text(errno).c_str()));
}

}  // namespace

CheckedTextFile::CheckedTextFile(const std::string& path) : path_(path) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) fileError("open", path_);
}

CheckedTextFile::~CheckedTextFile() {
  if (file_) std::fclose(file_);
}

void CheckedTextFile::write(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fileError("write", path_);
}

void CheckedTextFile::close() {
  FILE* f = file_;
  // Cleared before anything below can throw, so the destructor cannot close the same handle again
  // and a second close() returns at once.
  file_ = nullptr;
  if (!f) return;
  errno = 0;
  bool failed = std::ferror(f) != 0;
  failed = std::fclose(f) != 0 || failed;
  if (failed) fileError("close", path_);
}
