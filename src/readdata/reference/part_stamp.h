#pragma once
// The line a part file of a --shard run carries so that a merge can place
// it without trusting the order of its command line: the algo that wrote
// the part, a digest of the reference's contig list and the shard's
// regions. One text line, in the header of a VCF-shaped or text part (the
// binary QualCal part keeps it after its checksum):
//
//   ##korvantaPart=algo=NAME reference=HEX16 regions=I/CONTIG:BEGIN-END,...
//     kind=KIND samples=S1,S2 options=HEX16 intervals=HEX16|all
//
// I is the contig's place in the reference (the pseudo-contig of unplaced
// reads, written "I/NO_COOR" without a range, comes after every contig),
// BEGIN-END 1-based and inclusive, clipped to the contig. Contig names
// never hold a comma or a blank, so neither needs quoting. The fields after
// the regions say what makes parts one run's pieces: the output's kind
// (VCF, GVCF, call-stats, ...), the samples in their order (each with '%',
// ',', blanks and bytes outside printable ASCII written %XX), a digest of the
// options that change records, and a digest of the --interval list as
// padded ("all" without one), so that shard ∩ intervals, the region a part
// traversed, is the same cut for every part. Parts written before these
// fields existed carry none of them. Merges drop the line: the joined
// output is that of one run.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reference/contig.h"
#include "readdata/reference/region.h"

inline constexpr const char* kPartStampPrefix = "##korvantaPart=";

// One region of a shard: 0-based begin, exclusive end.
struct PartRegion {
  int32_t contigIndex = 0;
  std::string contig;
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct PartStamp {
  std::string algo;
  std::string reference;            // referenceDigest of the run's contigs
  std::vector<PartRegion> regions;  // in genome order, disjoint
  // What makes the part one run's piece; all empty (and `run` false) in a
  // stamp of the older form.
  bool run = false;
  std::string kind;
  std::vector<std::string> samples;
  std::string options;    // 16 hex digits
  std::string intervals;  // 16 hex digits, or "all"
};

// 16 hex digits of a 64-bit FNV-1a hash of `text`.
std::string textDigest(const std::string& text);

// 16 hex digits of a 64-bit FNV-1a hash over "name\tlength\n" of every
// contig, in order: equal for the same contig list, whatever the file.
std::string referenceDigest(const std::vector<Contig>& contigs);

// The shard regions of `shards` (--shard texts, not yet normalized) on
// `contigs`: joined where they overlap or touch, clipped to their contig,
// in reference order; regions of contigs not in the list are left out.
std::vector<PartRegion> resolveShardRegions(const std::vector<Contig>& contigs, const IntervalMap& shards);

// The whole line, newline included.
std::string partStampLine(const PartStamp& stamp);

// True when `line` (with or without its newline) starts with the prefix.
bool isPartStampLine(const char* line, size_t length);
inline bool isPartStampLine(const std::string& line) { return isPartStampLine(line.data(), line.size()); }

// Reads a stamp line. False for a line that does not start with the
// prefix; throws std::invalid_argument "malformed part line" for one that
// does but cannot be read.
bool parsePartStampLine(const std::string& line, PartStamp& out);
