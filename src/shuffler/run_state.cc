/*
 * Keeps the failure flag and a borrowed loop pointer; stop_run sets the flag before testing the
 * pointer, so a failure counts without a loop.
 */
#include "shuffler/run_state.h"

#include <iostream>

namespace shuffler {

bool run_failed = false;

namespace {
boost::asio::io_context* g_loop = nullptr;
}

void set_run_loop(boost::asio::io_context* loop) { g_loop = loop; }

void stop_run() {
  run_failed = true;
  if (g_loop) g_loop->stop();
}

void report_line(const std::string& line) { std::cerr << line << std::endl; }

void report_line(const std::string& subject, const std::string& text) {
  report_line(subject + ": " + text);
}

}  // namespace shuffler
