#include <malloc.h>

#include "algo/output/output_descriptors.h"
#include "base/interrupt.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
  // Before anything is opened: /dev/fd/N names only what the shell gave.
  noteInheritedDescriptors();
#ifdef __GLIBC__
  // Buffers of a few MB (a container's blocks, a compressor's tables, a
  // batch of records) come and go on every engine thread. By default the
  // allocator maps each one afresh and gives freed memory back to the
  // kernel (unmapped, or trimmed off an arena's top), so the next one
  // faults in every page again (over 10 us a page on a VM). It raises both
  // limits by itself, but only to the size of the first mapped block
  // freed, which depends on the data; fixed at the top of that range,
  // freed memory stays for reuse.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  int status = driverMain(argc, argv);
  // A run stopped by a signal ends with the signal's status, not this one.
  await_interrupt_end();
  return status;
}
