#pragma once
// The checks a SAM reader makes of one line of SAM text. The SAM splitter
// routes only lines that pass them: a line a worker's reader refuses would
// fail the worker after the sender reported success, and a misread POS
// would route the record to the wrong shard.

#include <cstdint>
#include <string>
#include <string_view>

namespace shuffler {

// What the splitter routes a record by.
struct sam_record_key {
  std::string_view rname;
  int64_t pos = 0;  // 1-based; 0 for an unplaced record
};

// Why `line` (a record, without its newline; carriage returns at its end
// are ignored) is not a SAM record a reader takes, or an empty text. Checks
// 11 tab-separated fields with their characters and integer ranges (FLAG
// 0-65535, POS and PNEXT 0-2147483647, MAPQ 0-255, TLEN within 32 bits),
// CIGAR operations whose query length matches SEQ, QUAL "*" or as long as
// SEQ, and every optional field TAG:TYPE:VALUE with a value of its type
// (A; c, C, i, I within their ranges, i from -2^31 to 2^32-1; f; Z; H; B
// arrays of c/C/s/S/i/I/f). Fills `key` when the line passes.
std::string sam_record_fault(std::string_view line, sam_record_key* key);

// Why `line` (starting with '@', without its newline) is not a SAM header
// line: @HD, @SQ, @RG, @PG or @CO; for @CO any text without a NUL;
// otherwise tab-separated TAG:VALUE fields without control bytes, @SQ with
// SN and an LN of 1 to 2^63-1, @RG and @PG with ID. Empty when it is one;
// `sequence` is then the SN of an @SQ line (empty for other lines), whose
// uniqueness the caller checks.
std::string sam_header_fault(std::string_view line, std::string_view* sequence);

}  // namespace shuffler
