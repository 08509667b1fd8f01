#pragma once
// An index is used only when it fits its data file, whatever their dates.
// Dates tell little: an index copied after its file, or made in the same
// second as records appended to it, is no older than the file, yet its
// offsets stop short of the new records, which every region read would then
// leave out without a word. So each reader looks, cheaply (about one seek
// and one read), whether the index fits its file: its records end where the
// file's do, its contigs are the file's. One that does not fit is refused.
// An index older than its file that fits (cp of the index and then of its
// file can cross a second) is used, with a warning.

#include <functional>
#include <stdexcept>
#include <string>

#include "base/fresh_name.h"

// A reader's refusal of an index that does not fit its file (judge_index's
// text), told apart from the reader's other faults so that a check made
// before the run can say it then and leave the rest to the run's open.
class StaleIndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the file at `index` was last modified in an earlier second
// than the file at `data` (modification times compared in whole seconds,
// so an index copied just before its file in the same second is not
// older); false when either cannot be looked at.
bool index_older_than(const std::string& index, const std::string& data);

// How a reader's index is to be judged against its data file.
struct IndexJudgement {
  std::string kind;    // the data file's kind in messages: "bam", "vcf", ...
  std::string remake;  // the command that remakes the index
  // Says why the index does not fit the data (empty: it fits).
  std::function<std::string()> misfit;
  // Asked after a misfit, when set: non-empty when the data file is not
  // sorted by coordinate ("its header says SO:queryname"), which no index
  // can fit; `sort`, asked then, gives the command that sorts it into a
  // new file and indexes that, and the note said before it.
  std::function<std::string()> unsorted{};
  std::function<IndexCommand()> sort{};
  // The index name `remake` writes, when not the index judged (a .bai found
  // as x.bai is remade as x.bam.bai). A link there is removed first (see
  // index_command).
  std::string writes{};
  // The words before `remake` in a refusal or warning.
  std::string lead = "remake it with: ";
};

// Judges `index` against `data` whatever their dates: `j.misfit` is asked
// unless this process found this pair, unchanged since (device, inode,
// size and times of both), to fit before. A misfit gives the refusal,
// returned for the caller to throw as its own error:
//   "Stale index for KIND file DATA: INDEX is older than the file and does
//    not fit it (WHY); remake it with: REMAKE", or, for an index no older
//   than its file, "... INDEX does not fit the file (WHY) ..."; where the
//   name REMAKE writes is a link, the message says so before "remake it
//   with" (`j.lead`), and REMAKE removes the link first (index_command);
//   with `j.unsorted`: "Input file DATA is not sorted by coordinate
//    (UNSORTED), so its index INDEX cannot fit it (WHY); sort it by
//    coordinate into a new file and index that: SORT" (its note before
//    "sort it").
// A fit returns "". An older index that fits prints, once per pair through
// the message road, "Warning: index INDEX is older than DATA but fits it,
// so it is used; if DATA changed after the index was made, remake it with:
// REMAKE" (with the note of a link, or of what stops REMAKE, before
// "remake it with").
std::string judge_index(const std::string& index, const std::string& data, const IndexJudgement& j);
