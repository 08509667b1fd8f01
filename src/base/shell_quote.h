#pragma once
// A file name as one word of a POSIX shell command line, for the commands
// messages print for a user to run (and for the commands the program runs
// through /bin/sh itself). Every command a message prints names its files
// through shell_quote, so that it runs as printed whatever the names hold.

#include <string>
#include <string_view>

// `name` as one shell word naming the same file. A relative name starting
// with '-' gets "./" before it, so that no command takes it for an option
// ("samtools faidx -o.fa" would make nothing and succeed). The result is
// unchanged when every character is one no shell treats specially (letters,
// digits and _ - . / + , : @ %), so plain names stay readable; otherwise the
// whole word is in single quotes, a quote inside written as '\''. Any byte,
// a newline or one that is no UTF-8 included, survives quoting; "" becomes
// ''.
std::string shell_quote(std::string_view name);
