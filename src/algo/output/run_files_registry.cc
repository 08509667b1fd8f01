// The registry the rooms of a run's files share, and clearRunFiles, which
// empties every room of it at once.

#include "algo/output/run_files_registry.h"

#include "algo/output/run_declarations.h"

namespace run_files_internal {

Registry& registry() {
  // Never destroyed: the exit hook may run while static destructors do.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace run_files_internal

void clearRunFiles() {
  run_files_internal::Registry& r = run_files_internal::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.inputs.clear();
  r.outputs.clear();
  r.scratch.clear();
  r.notes.clear();
  r.scratchRemoved = false;
  r.gathering = false;
  r.gathered.clear();
  r.kept.clear();
  r.aliases.clear();
  r.leftReported.clear();
  r.inTempFolder.clear();
}
