#include "algo/output/output_descriptors.h"
#include "base/interrupt.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
  // Before anything is opened: /dev/fd/N names only what the shell gave.
  noteInheritedDescriptors();
  int status = driverMain(argc, argv);
  // A run stopped by a signal ends with the signal's status, not this one.
  await_interrupt_end();
  return status;
}
