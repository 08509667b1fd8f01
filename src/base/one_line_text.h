#pragma once
// A text recorded inside a file whose records are lines of tab-separated
// fields: an output header's command line (the SAM @PG CL tag, a VCF
// header value), a path a header names.

#include <string>
#include <string_view>

// `text` with every control character (a tab, a newline, a carriage
// return, any byte below 0x20, and 0x7f) made a blank, so that a word
// holding one (a file name, an option's value) keeps the record one line
// and one field. Every other byte is kept as it is.
std::string one_line_text(std::string_view text);

// `text` as a message shows a value read from a file it cannot trust (a
// field of a part's stamp line): every byte that is no printable ASCII and
// not part of a whole UTF-8 character written \xNN, and a text of more
// than `limit` bytes cut to its first `limit`, followed by "... (N bytes)",
// so that a damaged megabyte field neither floods a terminal nor writes
// raw bytes to it.
std::string shown_excerpt(std::string_view text, size_t limit = 120);
