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
  std::string path = written;
  // A held folder may lie in another (a part's private folder in a held
  // scratch folder): mapped until the name leads through none.
  for (int depth = 0; depth < 8 && spelledThroughProc(path); ++depth) {
    bool mapped = false;
    for (const auto& [made, held] : r.heldFolders)
      if ((mapped = asMadeThroughHeld(held, path))) break;
    if (!mapped) break;
  }
  return path;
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
