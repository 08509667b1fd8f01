#pragma once
// The line a part file of a --shard run carries so that a merge can place
// it without trusting the order of its command line: the algo that wrote
// the part, a digest of the reference's contig list and the shard's
// regions. One text line, in the header of a VCF-shaped or text part (the
// binary QualCal part keeps it after its checksum):
//
//   ##korvantaPart=algo=NAME reference=HEX16 bases=HEX16
//     regions=I/CONTIG:BEGIN-END,... kind=KIND samples=S1,S2
//     inputs=HEX16,... options=HEX16 settings=NAME:V1;V2,NAME@HEX16,...
//     intervals=HEX16|all interval_span=N,BASES[,CONTIG:BEGIN-END...]
//     version=N
//
// I is the contig's place in the reference (the pseudo-contig of unplaced
// reads, written "I/NO_COOR" without a range, comes after every contig),
// BEGIN-END 1-based and inclusive, clipped to the contig. Contig names
// never hold a comma or a blank, so neither needs quoting. The fields after
// the regions say what makes parts one run's pieces: the output's kind
// (VCF, GVCF, call-stats, ...), the samples in their order, the content
// fingerprint of each -i input (base/file_fingerprint.h) in command-line
// order, and every option that changes records with its value as parsed,
// defaults filled in, in the order of the option tables (values whose
// order changes no record sorted), then the environment's settings that
// change records: an input file option (NAME@) by the content fingerprint
// of each file, never its path, so that parts of one job whose inputs sit
// at other paths, options typed another way or in another order are still
// one run's. Then a digest of
// the --interval list as padded and clipped to the contigs ("all" without
// one), so that shard ∩ intervals, the region a part traversed, is the
// same cut for every part, and what the list covers (interval_span: its
// regions and bases, and the regions themselves when there are few) so
// that a refusal can say how two lists differ. `bases` is a digest of the
// reference's bases (referenceBasesDigest), absent without a reference:
// two references of the same contig list whose bases differ give other
// records, the same bases in another layout the same.
// Names and values write '%', ',', ':', ';', '@', blanks and bytes outside
// printable ASCII as %XX. `options` is a digest of the inputs and settings,
// for readers that compare that alone. `version` says what the writer
// promises of the part's bytes (kPartStampVersion); a stamp without it
// comes from a writer before the field, which promised nothing more. A
// field appears once: a reader refuses a line that repeats one (or a
// setting inside settings=) as damaged, and skips fields it does not know.
//
// Two older forms: without any field after the regions (the first), and
// with kind, samples, a digest of the options as typed (options=) and the
// intervals (the previous). Merges drop the line: the joined output is that
// of one run.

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

// One option that changes records, as a part records it: its name as the
// command line writes it ("--call_conf", "-q") and its values as parsed
// ("30" for 30.0 too), defaults filled in; an input file's values are
// content fingerprints, each optionally followed by ',' and what the run
// sets of that file ("0123456789abcdef,indel=false"). A name that does not
// start with '-' is an environment variable that changes records ("phmm"),
// recorded only where it does.
struct PartSetting {
  std::string name;
  bool file = false;
  std::vector<std::string> values;
  bool operator==(const PartSetting&) const = default;
};

// The stamp's form: the first had no run fields, the previous compared
// options as typed, the current compares them as parsed.
enum class PartStampForm { first, previous, current };

// The version this build writes. 1: a text part (VCF-shaped or a table,
// plain or block-gzip) ends with the part end line (part_end.h), and
// settings are recorded as in effect once an algo's rules have settled
// them. 2: also read filters and option lists whose order changes no
// record as sets, recalibration tables with what a filter sets of them,
// the settings of a detector that is off at their defaults, and the
// environment's settings that change records. A merge takes parts of
// different versions whose settings read the same; where they differ, the
// earlier version is named, since it may record one setting otherwise.
// 3: also the reference's bases and what the --interval list covers
// (clipped to the contigs: a whole contig however it is written), file
// lists taken in any order as sets (a file given twice is given once), and
// only the driver's settings an algo uses. A merge refuses a part of a
// later version: its promises are unknown to this build.
inline constexpr int32_t kPartStampVersion = 3;

// A file value whose fingerprint could not be taken.
inline constexpr const char* kUnreadableFile = "unreadable";
// A file value that is no regular file (a pipe, FIFO or device): it is
// read once, by the run, so its content is never fingerprinted.
inline constexpr const char* kStreamFile = "stream";

// The values of a setting as a refusal shows them.
std::string settingText(const PartSetting& setting);

// The fingerprint of a file value, without what the run sets of the file.
std::string fileValueFingerprint(const std::string& value);

// What a --interval list covers once padded, merged and clipped to the
// contigs, as a part records it beside the list's digest.
struct IntervalSpan {
  bool known = false;  // false: a stamp without the field (or without a list)
  uint64_t count = 0;  // regions
  uint64_t bases = 0;
  // The regions as CONTIG:BEGIN-END (1-based, inclusive), when there are
  // at most kSpanRegionsListed of them; none otherwise.
  std::vector<std::string> regions;
  bool operator==(const IntervalSpan&) const = default;
};
inline constexpr size_t kSpanRegionsListed = 4;

// What a refusal says of a span: "all" for none, else its regions or their
// number, and the bases ("c1:1-5000 (5000 bases)", "12 regions of 50000
// bases").
std::string intervalSpanText(const IntervalSpan& span);

struct PartStamp {
  std::string algo;
  std::string reference;            // referenceDigest of the run's contigs
  std::string bases;                // referenceBasesDigest; empty when not recorded
  std::vector<PartRegion> regions;  // in genome order, disjoint
  // What makes the part one run's piece; all empty in a stamp of the
  // first form.
  PartStampForm form = PartStampForm::first;
  std::string kind;
  std::vector<std::string> samples;
  std::vector<std::string> inputs;     // content fingerprints (current form)
  std::string options;                 // 16 hex digits
  std::vector<PartSetting> settings;   // current form
  std::string intervals;               // 16 hex digits, or "all"
  IntervalSpan intervalSpan;           // current form, when the writer recorded it
  int32_t version = 0;                 // 0: written before the field (current form only)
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
// prefix; throws std::invalid_argument "malformed part line: <what>" for
// one that does but cannot be read, naming the field (or the setting of
// settings=) at fault: "field <key> appears twice", "setting <name>
// appears twice in settings=", "field <key>=<value> cannot be read", "it
// lacks <fields>"; or regions no shard has: "regions= is not in genome
// order (...)", "regions= gives contig <name> two indexes (...)",
// "regions= gives the index <i> to two contigs (...)". A value read from the line is shown cut and printable
// (shown_excerpt, base/one_line_text.h).
bool parsePartStampLine(const std::string& line, PartStamp& out);

// The line a merge keeps in an output that a later step of the same job
// reads with settings of its own (Mutaris's joined evidence, which
// --sv_solver reads): the algo that wrote the parts, the settings they
// record and their stamp version, in the stamp's encoding:
//
//   ##korvantaSettings=algo=NAME settings=NAME:V1;V2,NAME@HEX16,... version=N
//
// Unlike the part line it says nothing of regions: the output is whole.
inline constexpr const char* kRunSettingsPrefix = "##korvantaSettings=";

// The whole line for the parts of `stamp`'s run, newline included.
std::string runSettingsLine(const PartStamp& stamp);

// Reads a settings line into `out` (algo, settings, version; form
// current). False for a line that does not start with the prefix; throws
// std::invalid_argument "malformed settings line: <what>" for one that
// does but cannot be read, in the words of parsePartStampLine.
bool parseRunSettingsLine(const std::string& line, PartStamp& out);
