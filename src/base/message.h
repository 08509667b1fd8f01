#pragma once
// Plain lines on standard error whose exact text users and tests rely on:
// the notes and counts an algo prints while it runs or when it ends, its
// usage text, and the diagnostic dumps that an environment switch turns on
// (dbgloc, dbglevel, debugDump, QualCal_print_max_error). They carry no time
// or tag header. Warnings that are not part of that interface go through a
// Logger (base/logging.h) instead.
//
// It is the face of the logger's plain-line road (log_plain, base/logging.h):
// with the levelled loggers, the program's only road to standard error.
// scripts/check-diagnostics refuses any other use of stderr under src (the
// usage printers of the option road are the listed exception).

#include <cstdio>

// printf to standard error. One call is one write of the stream; a line
// built from several calls may interleave with other threads' lines, which
// only the single-threaded dumps do.
void print_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The stream behind print_message, for dumpers that write to a FILE*.
FILE* message_stream();
