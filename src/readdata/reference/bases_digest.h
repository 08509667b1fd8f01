#pragma once
// A digest of a reference's bases, for the stamp of a --shard part
// (part_stamp.h): two references with the same contig names and lengths
// whose bases differ (a masked and an unmasked build of one assembly) give
// other records, so the parts of one run must come from one sequence. The
// bases are read as the run reads them, upper-cased and without line ends,
// so a copy, a re-wrapped file or one in lower case digests alike.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reference/contig.h"

class FASTAHandle;

// 16 hex digits over every base of `contigs` (names of `fasta`, in list
// order), read with up to `threads` threads (each through its own copy of
// the handle). Any change of a base changes the digest; the cost is one
// read of the reference. Throws std::runtime_error "Failed to read the
// bases of contig <name> from FASTA file <path>" when a fetch fails.
std::string referenceBasesDigest(const FASTAHandle& fasta, const std::vector<Contig>& contigs, int32_t threads);
