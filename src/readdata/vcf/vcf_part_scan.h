#pragma once
// One read of a partial VCF or GVCF file of a sharded run, for a merge.
// The merge copies a part by the byte ranges of its records; those ranges
// come from this read of the part's own bytes, not from an index file
// beside it, so every record the merge copies is one the read has seen
// (and handed to the caller's check), and every record the read has seen
// lies in a range that is copied. An index file that no longer fits its
// part (a block added, a part re-compressed) therefore changes nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "readdata/featidx/genome_index.h"
#include "readdata/stream/io_handle.h"

// What the read of a part gives the copy.
struct VcfPartScan {
  // The part as given to the read, back at its start after it.
  std::unique_ptr<IOHandle> in;
  // Per contig in file order: the byte range of its records (positions of
  // `in`), their count and index entries. A GVCF part's contig that holds
  // only its head block line has an entry without records.
  std::unique_ptr<GenomeIndex> index;
  bool bgzf = false;
};

// Receives the lines of a part as the read meets them.
struct VcfPartLines {
  // Each line of the leading header (those starting with '#', up to the
  // first record or "#FGQB" block line), newline kept.
  std::function<void(const std::string& line)> header;
  // CHROM and 1-based POS of each record line and its 1-based line number
  // in the part, in file order; `contig` lasts for the call only.
  std::function<void(std::string_view contig, int64_t pos, long lineNo)> record;
};

// Reads the part open on `in` (from openIOHandleByContent, at its start;
// `path` names it in messages) once to its end, building the index of its
// records with `options` (a Tabix for block-gzip, a LinearIndex for plain
// text). Throws std::runtime_error: "<name>: <path>: <read error>" (a damaged block,
// a failed checksum); "<name>: partial file <path> " followed by "is cut
// short: ..." or "holds lines after its end line" (the part's end as
// PartEndCheck, readdata/reference/part_end.h, holds it: the end line,
// passed over, or a block-gzip part's end-of-file block), "is cut short
// inside its header: it lacks the #CHROM line", "holds a malformed record
// at line N", "holds a header line among its records at line N", "holds
// <contig>:<pos> after <contig>:<pos> (line N); its records are out of
// order" (also a contig whose records resume after another's), "holds
// <contig>:<pos> after the block line that ends <contig> ...". The order
// of contigs is the caller's to check. The callbacks' exceptions pass
// through.
VcfPartScan scanVcfPart(const std::string& name, const std::string& path, std::unique_ptr<IOHandle> in,
                        const IndexOptions& options, const VcfPartLines& lines);
