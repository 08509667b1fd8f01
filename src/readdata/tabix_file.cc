// The BGZF layer of the .tbi file. Interim: the BGZF streams are not in this
// tree yet, so files cannot be read or written.
#include "readdata/tabix.h"

bool Tabix::save(const char* path) {
  fprintf(stderr, "Failed to create tabix file %s.tbi: %s\n", path, "BGZF streams unavailable");
  return false;
}

bool Tabix::load(const char* path) {
  fprintf(stderr, "Failed to open tabix file %s.tbi: %s\n", path, "BGZF streams unavailable");
  return false;
}
