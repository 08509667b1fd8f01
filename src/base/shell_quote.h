#pragma once
// A file name as one word of a POSIX shell command line, for the commands
// messages print for a user to run (and for the commands the program runs
// through /bin/sh itself). Every command a message prints names its files
// through shell_quote, so that it runs as printed whatever the names hold.

#include <string>
#include <string_view>
#include <vector>

// `name` as one shell word naming the same file. A relative name starting
// with '-' gets "./" before it, so that no command takes it for an option
// ("samtools faidx -o.fa" would make nothing and succeed). The result is
// unchanged when every character is one no shell treats specially (letters,
// digits and _ - . / + , : @ %), so plain names stay readable; otherwise the
// whole word is in single quotes, a quote inside written as '\''. Any byte,
// a newline or one that is no UTF-8 included, survives quoting; "" becomes
// ''.
std::string shell_quote(std::string_view name);

// The stem of the files a printed command makes, chosen when it is printed
// so that the command replaces nothing: `stem` when no `stem` + suffix (of
// `suffixes`, ".fa", ".fa.fai") exists in any form (a file, a folder, a
// link, a dangling one included), else the first free of "<stem>-2",
// "<stem>-3", ... A command that writes only such names writes no file the
// user has, no input, and nothing through a link.
std::string unused_file_stem(const std::string& stem, const std::vector<std::string>& suffixes);

// As unused_file_stem, for one file named `wanted` and the files a command
// names after it (`wanted` + each of `besides`, ".fai"): "-<n>" goes before
// the extension of its last component ("ref-2.fa" for "ref.fa", "x-2.vcf.gz"
// for "x.vcf.gz", "x-2" for "x").
std::string unused_file_name(const std::string& wanted, const std::vector<std::string>& besides);
