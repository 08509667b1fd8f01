/*
 * A parse status of zero or more ends the process; a negative one starts the run.
 */
#include "shuffler/command_line.h"
#include "shuffler/pipe_command.h"
#include "shuffler/run.h"

int main(int argc, char** argv) {
  shuffler::guard_standard_descriptors();
  shuffler::settings s;
  int status = shuffler::parse_command_line(argc, argv, s);
  if (status >= 0) return status;
  return shuffler::run(s);
}
