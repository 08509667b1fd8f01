// The BGZF layer of the .tbi file: the index is encoded and decoded in
// memory (it is small) and passes through one BGZF stream.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/input_file.h"
#include "base/message.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/featidx/tabix.h"

bool Tabix::save(const char* path) {
  std::string indexPath = std::string(path) + ".tbi";
  std::string head, body, trailer;
  encode(path, head, body, trailer);
  bool ok;
  {
    BGZFHandle out;
    if (out.openFile(indexPath.c_str(), "w") != 0) {
      saveFailure_ = format_text("Failed to create tabix file %s: %s", indexPath.c_str(), strerror(errno));
      return false;
    }
    auto reason = [&]() { return out.error() ? out.error_string() : "file truncated"; };
    auto put = [&](const std::string& bytes, const char* what) {
      if (out.write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size())) return true;
      saveFailure_ = format_text("Failed to save %s to tabix file %s: %s", what, indexPath.c_str(), reason());
      return false;
    };
    if (!put(head, "header") || !put(body, "indices") || !put(trailer, "trailer")) return false;
    // Closing writes the last block; a failure there loses the index.
    ok = out.close() == 0;
    if (!ok) {
      saveFailure_ = format_text("Failed to save trailer to tabix file %s: %s", indexPath.c_str(), reason());
    }
  }
  // An .idx left beside an earlier file of this name no longer describes it,
  // and readers look for .idx first.
  if (ok) unlink((std::string(path) + ".idx").c_str());
  return ok;
}

bool Tabix::load(const char* path) {
  std::string indexPath = std::string(path) + ".tbi";
  const std::string fault = inputFileFault("Tabix index", indexPath, InputRead::seeks);
  if (!fault.empty()) {
    print_message("%s\n", fault.c_str());
    return false;
  }
  BGZFHandle in;
  if (in.openFile(indexPath.c_str(), "r") != 0) {
    print_message("Failed to open tabix file %s: %s\n", indexPath.c_str(), strerror(errno));
    return false;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    int64_t n = in.read(buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  std::string ioError;
  if (in.error()) ioError = in.error_string();
  return decode(bytes, indexPath, path, in.error() ? ioError.c_str() : nullptr);
}
