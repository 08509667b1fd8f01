#pragma once
// Last-resort reports of how the process died, installed by main before
// anything else:
// - SIGABRT: "Backtrace:\n" and the symbolic frames of the aborting thread
//   on descriptor 2; the handler then returns, and an abort() ends the
//   process by the signal's default action.
// - std::terminate: for an escaped exception, one line
//   Uncaught exception "<demangled type>": <what()>
//   (an empty message for types not derived from std::exception; for a
//   std::system_error with an empty what(), its category's message), then
//   abort(). With no active exception it aborts at once, printing nothing.
void install_crash_handlers();
