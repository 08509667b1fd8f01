#pragma once
// The merged header of all alignment inputs of a run: one contig list, the
// translation between each input's contig numbering and the merged one, the
// read groups with their samples, and the header lines an output carries.
//
// Construction is strict: every inconsistency of every input is collected,
// then construction throws one ComponentError (base/error.h) whose detail
// lists them, a line each, and ends in the line "Invalid input BAM files",
// which is also its what(). Afterwards the header is read-only except for one
// checkReference() before any read is fetched, so threads holding pointers
// into it need no lock.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/align/bam_record.h"
#include "readdata/reference/contig.h"

class BAMHandle;
class InputHeader;

// One accepted @RG line of one input. Every pointer points into maps of the
// InputHeader that holds the group (id: the input's readGroupIds key;
// sample: the samples key; the others: values in `tags`), so it lives as
// long as that header.
struct ReadGroup {
  const char* id = nullptr;
  std::map<std::string, std::string> tags;  // every tag of the line
  const char* sample = nullptr;        // SM; null when absent
  const char* platform = nullptr;      // PL
  const char* center = nullptr;        // CN
  const char* library = nullptr;       // LB
  const char* platformUnit = nullptr;  // PU
  int32_t index = -1;                  // position in readGroups
  int32_t sampleIndex = -1;            // -1 without SM
  InputHeader* header = nullptr;       // the header holding this group
};

class InputHeader {
 public:
  // Merges the headers of `inputs` (borrowed, command-line order), reading
  // a header first where a handle has none. Throws as described above; an
  // empty list gives an empty header.
  explicit InputHeader(const std::vector<BAMHandle*>& inputs);
  // Copies every member; the copy's names and read-group header pointers
  // still point into the source, so the copy is valid only while it lives.
  InputHeader(const InputHeader&) = default;
  InputHeader& operator=(const InputHeader&) = delete;
  ~InputHeader() = default;

  // The record's read group (inputIndex: the input it came from). Throws
  // std::runtime_error when the record has no RG string tag or one its
  // input does not declare. rgOffset: where the record's reader found its
  // first RG field (see bam_record_check), kAuxUnknown to look for it.
  ReadGroup* getReadGroup(const BamRecord& rec, int inputIndex, int32_t rgOffset = kAuxUnknown);

  // Checks the merged contigs against the reference list (reference order)
  // and renumbers the header in reference order. Returns 0, or -1 after
  // printing the problems: one line per input and kind of fault, naming
  // the input, the reference (`referencePath`) and the contigs.
  int checkReference(const std::vector<Contig>& reference, const std::string& referencePath);
  // The first half of checkReference on a contig list alone: every contig
  // must be in the reference with the same length; on success `merged` is
  // replaced by its contigs in reference order. -1 leaves it unchanged.
  static int checkContigs(std::vector<Contig>& merged, const std::vector<Contig>& reference);

  // The merged index of the contig named `name`; -1 for null or a name the
  // header does not list.
  int32_t getContigIndex(const char* name) const;

  std::vector<BAMHandle*> inputs;
  // Per input: merged contig index -> the input's contig index, -1 where
  // the input lacks the contig.
  std::vector<std::vector<int32_t>> tidMaps;
  // Per input: the input's contig index -> name (a contigIndex key).
  std::vector<std::vector<const char*>> inputContigNames;
  std::map<std::string, int32_t> contigIndex;  // name -> merged index
  std::vector<Contig> contigs;                 // names are contigIndex keys
  std::map<std::string, std::string> sqM5;     // first M5 per contig
  // Contig -> (first @SQ line, union of the tags of its @SQ lines; the first
  // value of a tag is kept).
  std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> sqEntries;
  std::vector<std::map<std::string, int32_t>> readGroupIds;  // per input: ID -> readGroups index
  std::vector<ReadGroup> readGroups;
  std::vector<std::string> rgLines;  // first line of each distinct ID
  std::vector<std::string> pgLines;
  std::vector<std::string> coLines;
  std::vector<std::string> otherLines;
  std::map<std::string, int32_t> samples;  // SM -> sample index, first seen first
  std::vector<const char*> sampleNames;    // samples keys, by index

 private:
  void merge();

  // Per input: the ID and readGroups index the last lookup found; the reads
  // of one group come in long runs.
  std::vector<std::pair<std::string, int32_t>> lastGroup_;
};
