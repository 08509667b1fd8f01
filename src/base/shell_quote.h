#pragma once
// A file name as one word of a POSIX shell command line, for the commands
// messages print for a user to run (and for the commands the program runs
// through /bin/sh itself).

#include <string>
#include <string_view>

// `word` unchanged when every character is one no shell treats specially
// (letters, digits and _ - . / + , : @ %), so plain names stay readable;
// otherwise the whole word in single quotes, a quote inside written as
// '\''. Any byte, a newline included, survives quoting; "" becomes ''.
std::string shell_quote(std::string_view word);
