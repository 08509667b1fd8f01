/*
 * Reports a fatal end in two linked stages. terminate_handler names the escaped exception and
 * calls abort(), which raises SIGABRT and so enters abort_signal_handler for the backtrace; a
 * direct abort() gives the backtrace alone.
 */
#include "base/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <typeinfo>

#include "base/error.h"
#include "base/message.h"

namespace {

void abort_signal_handler(int) {
  void* frames[256];
  int n = backtrace(frames, 256);
  if (n > 0) {
    // Only async-signal-safe calls here: no stdio, no allocation.
    static const char kHeader[] = "Backtrace:\n";
    // The - 1 leaves out the string's closing NUL.
    ssize_t w = write(STDERR_FILENO, kHeader, sizeof kHeader - 1);
    (void)w;
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
}

void terminate_handler() {
  std::exception_ptr current = std::current_exception();
  if (!current) std::abort();
  std::string message;
  const char* mangled = "";
  // Rethrowing is how the type and text are recovered from the exception_ptr. The system_error
  // clause must stay ahead of std::exception, its base, or it would never be reached.
  try {
    std::rethrow_exception(current);
  } catch (const std::system_error& e) {
    message = e.what();
    if (message.empty()) message = e.code().category().message(e.code().value());
    mangled = typeid(e).name();
  } catch (const std::exception& e) {
    message = error_line(e);
    mangled = typeid(e).name();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type) mangled = type->name();
  }
  // A leading '*' is a compiler marker, not part of the mangled name, and the demangler would
  // reject it.
  if (*mangled == '*') ++mangled;
  int status = -1;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  print_message("Uncaught exception \"%s\": %s\n",
               status == 0 && demangled ? demangled : mangled, message.c_str());
  // abort() does not promise to flush stdio buffers, so the line could be lost without this.
  std::fflush(message_stream());
  std::abort();
}

}  // namespace

void install_crash_handlers() {
  // The first backtrace() loads the unwinder, which allocates; do it now
  // rather than inside the signal handler.
  void* warm[1];
  backtrace(warm, 1);
  std::signal(SIGABRT, abort_signal_handler);
  std::set_terminate(terminate_handler);
}
