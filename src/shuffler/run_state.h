#pragma once
// Process-wide run state of the shuffler: the failure flag that decides the
// exit status, and the one way a run-time failure ends the run.

#include <boost/asio/io_context.hpp>

#include <string>

namespace shuffler {

// Set by every run-time failure; never cleared. Exit status 255 when set.
extern bool run_failed;

// The event loop stop_run stops (null: only the flag is set).
void set_run_loop(boost::asio::io_context* loop);

// Sets run_failed and stops the event loop: the loop returns once the
// handler that is running returns; pending operations are abandoned.
void stop_run();

// The shuffler's one road to standard error (it is a program of its own and
// does not use the driver's logger): writes `line` and a newline, flushed,
// so lines of the run and of its children interleave whole.
void report_line(const std::string& line);
// report_line(subject + ": " + text).
void report_line(const std::string& subject, const std::string& text);

}  // namespace shuffler
