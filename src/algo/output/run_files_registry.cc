// The registry the rooms of a run's files share, and clearRunFiles, which
// empties every room of it at once.

#include "algo/output/run_files_registry.h"

#include <utility>

#include "algo/output/run_declarations.h"

namespace run_files_internal {

Registry& registry() {
  // Never destroyed: the exit hook may run while static destructors do.
  static Registry* r = new Registry;
  return *r;
}

std::string realPathOf(const Registry& r, const std::string& written) {
  static const std::string kProc = "/proc/self/fd/";
  if (!written.starts_with(kProc)) return written;
  const size_t slash = written.find('/', kProc.size());
  if (slash == std::string::npos) return written;
  const std::string number = written.substr(kProc.size(), slash - kProc.size());
  for (const auto& [path, held] : r.heldFolders)
    if (std::to_string(held.fd) == number) return path + written.substr(slash);
  return written;
}

}  // namespace run_files_internal

void clearRunFiles() {
  run_files_internal::Registry& r = run_files_internal::registry();
  // Let go of once the lock is: the private folders of the outputs
  // gathered take it as they go.
  run_files_internal::RunFiles old;
  std::lock_guard<std::mutex> lock(r.mutex);
  old = std::exchange(static_cast<run_files_internal::RunFiles&>(r), run_files_internal::RunFiles());
}
