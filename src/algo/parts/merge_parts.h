#pragma once
// What every merge mode checks of the part files it is given before it
// joins any of them. A part of a --shard run records the algo that wrote
// it, its reference and its shard's regions (readdata/reference/
// part_stamp.h); the merge puts the parts in genome order by those regions
// whatever order the command line gave (a shell glob sorts part10 before
// part2), and refuses what would give anything but the one-run output: a
// part given twice, parts whose regions overlap, parts of another algo or
// another reference, parts of another run (another output kind, samples,
// -i inputs, options or --interval list: options as parsed, input files by
// content), and, for merges that append parts, parts
// whose regions interleave; a part that is no regular file is refused
// before anything opens it, and each record of a stamped part is held to
// the part's regions as it is merged. Regions missing between parts (a
// gap) are allowed: the output holds the shards that exist.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_split.h"
#include "readdata/reference/part_stamp.h"
#include "readdata/vcf/vcf_part_scan.h"

class Algo;

// What a merge knows of one part file.
struct MergePart {
  std::string path;
  bool stamped = false;  // the part records its shard
  PartStamp stamp;
  // The contig table the part carries: the name and length of each of its
  // header's contig lines, in order; empty for a part without them.
  std::vector<std::pair<std::string, uint64_t>> contigs;
};

// How a merge joins its parts.
enum class PartJoin {
  appended,  // one after the other (VCF, tables, tracks): genome order matters
  combined,  // interleaved by position or added up: only repeats and overlaps
};

// The stamp line the parts of `algo`'s output of `kind` ("VCF", "GVCF",
// "call-stats", ...) over `samples` (in the output's order) carry; empty
// outside a sharded traversal.
std::string partStampFor(const Algo& algo, const std::string& kind, const std::vector<std::string>& samples);
// As above, with the samples of the run's read groups, first seen first.
std::string partStampFor(const Algo& algo, const std::string& kind);

// Refuses a part that is not a regular file, before anything opens it: a
// pipe, FIFO or terminal cannot be read twice (its stamp, then its
// records), and opening a FIFO whose writer is gone would wait for ever.
// Throws std::invalid_argument with the input check's words
// (inputFileFault for a reader that seeks, what: "<name>: partial file").
// A path that does not exist is left to the open that follows.
void checkRegularPart(const std::string& name, const std::string& path);

// Checks the records of a stamped part, as the merge reads them, against
// the part's regions: a record outside them would land out of genome order
// in the joined output, or be lost. Records come in the part's order.
class PartRecordCheck {
 public:
  // A check that passes everything for a part without a stamp.
  PartRecordCheck(const std::string& name, const MergePart& part);
  // `contig` and 1-based `pos` of one record. Returns the place of the
  // record's contig in the reference (its region's), -1 for a part without
  // a stamp. Throws std::runtime_error "<name>: partial file <path> holds a
  // record at <contig>:<pos>, outside its regions <regions>; ...".
  int32_t at(std::string_view contig, int64_t pos);
  // Where a record belongs: its contig and 1-based position, from the
  // line as read (newline included); `file` names the part for errors.
  using Place = std::function<void(const std::string& line, const std::string& file, std::string& contig,
                                   int64_t& pos)>;
  // The records of a VCF part (plain or block-gzip), read through once;
  // each placed by its CHROM and POS, or by `place` when one is given; and,
  // also of a part without a stamp, the part's end (PartEndCheck,
  // readdata/reference/part_end.h), its header (whole, up to its #CHROM
  // line, and before every record) and the order of its records by CHROM
  // and POS, contigs in the order of its contig lines (PartRecordOrder).
  // Throws std::runtime_error "<name>: partial file <path> is cut short
  // inside its header: it lacks the #CHROM line" besides those.
  void vcfRecords(const Place& place = nullptr);

 private:
  std::string name_;
  const MergePart* part_;
  std::string lastContig_;
  std::vector<const PartRegion*> regions_;  // of lastContig_
  const PartRegion* lastRegion_ = nullptr;  // of regions_, held the last record
};

// Holds the records of one part to genome order as a merge reads them:
// within a contig no position before the last one's (equal positions in
// any order), each contig's records together, contigs of known place in
// reference order; and the part's header lines before its records. Rows
// out of order would come out of order in the joined output, whose index
// would then miss them. The words are those of the VCF part read
// (readdata/vcf/vcf_part_scan.h).
class PartRecordOrder {
 public:
  PartRecordOrder(std::string name, std::string path);
  // A record at `contig`, 1-based `pos`, on line `lineNo` of the part;
  // `rank` is its contig's place in the reference, or -1 where the part
  // does not tell it. Throws std::runtime_error "<name>: partial file
  // <path> holds <contig>:<pos> after <contig>:<pos> (line N); its records
  // are out of order".
  void record(std::string_view contig, int32_t rank, int64_t pos, long lineNo) {
    // Most records follow one of the same contig, which a known place
    // tells without comparing names.
    if (any_ && pos >= lastPos_ && (rank >= 0 ? rank == lastRank_ : sameText(contig, lastContig_))) {
      lastPos_ = pos;
      return;
    }
    next(contig, rank, pos, lineNo);
  }
  // A header line on line `lineNo`. Throws std::runtime_error "<name>:
  // partial file <path> holds a header line among its records at line N"
  // once a record was read.
  void headerLine(long lineNo) const;
  // Whether a record was read.
  bool any() const { return any_; }

 private:
  void next(std::string_view contig, int32_t rank, int64_t pos, long lineNo);
  [[noreturn]] void refuse(const std::string& what) const;

  std::string name_, path_;
  bool any_ = false;
  std::string lastContig_;
  int64_t lastPos_ = 0;
  int32_t lastRank_ = -1;                 // of lastContig_
  int32_t topRank_ = -1;                  // the highest known place read
  std::set<std::string, std::less<>> seen_;  // contigs read before lastContig_'s
};

// Refuses a part compressed in a form the merge does not read, by its
// first bytes: gzip that is not block-gzip (a part compressed again with
// gzip), bzip2, xz or zstd; with `binary` (a part read as its run wrote
// it, uncompressed), block-gzip too. Throws std::invalid_argument "<name>:
// partial file <path> is gzip-compressed but not block-gzip (BGZF); ..."
// or "... is <form>-compressed; ...". A part that cannot be read is left
// to the reader.
void checkPartCompression(const std::string& name, const std::string& path, bool binary = false);

// Reads a VCF or GVCF part, open on `in` at its start (as
// readTextPartStamp keeps it), once to its end (scanVcfPart), holding each
// record to the regions of `part`'s stamp as it is read (PartRecordCheck),
// so the ranges the merge then copies from the returned scan are the
// records checked.
VcfPartScan readVcfPart(const std::string& name, const MergePart& part, std::unique_ptr<IOHandle> in,
                        const IndexOptions& options);

// The same file: the same path, or the same device and inode.
bool samePartFile(const std::string& a, const std::string& b);

// Reads the stamp of a text part, plain or block-gzip by its bytes, among
// its leading lines that start with '#' or "track " (a wiggle track line).
// A part that is not a regular file is refused first (checkRegularPart),
// then one compressed otherwise (checkPartCompression). With `keep`, the
// part stays open there, back at its start, for one read of the rest.
// Throws std::runtime_error "Failed to open file <path>: <error>" when the
// file cannot be opened, "<name>: <path>: ..." when it cannot be read or
// its stamp line is malformed, "<name>: partial file <path> is cut short
// inside its part line" when the file ends inside it.
MergePart readTextPartStamp(const std::string& name, const std::string& path,
                            std::unique_ptr<IOHandle>* keep = nullptr);

// Reads the settings line (runSettingsLine) among the leading '#' lines of
// the text file `path`, plain or block-gzip by its bytes. False when it has
// none (a file of one run, or joined before outputs kept the line), for a
// path that is no regular file (a stream is left to the step's reader) and
// for one that cannot be opened (the step's reader says why); throws
// "<name>: <path>: ..." when it cannot be read, "<name>: <path>: malformed
// settings line" for a line that cannot be read.
bool readRunSettings(const std::string& name, const std::string& path, PartStamp& out);

// Refuses a step that reads `path`, whose parts recorded `made` (its
// settings line), when run with settings `own` (as a part of this build
// records them): each setting of `own` that `made` records too must read
// the same, and a line of a later build's stamp version is refused
// whatever it records. Throws std::invalid_argument "<name>: <path> was made with
// other settings than this run: --x is A in <path>, B in this run; ..."
// naming each that differs, or, for a line of an earlier stamp version,
// that version.
void checkRunSettings(const std::string& name, const std::string& path, const PartStamp& made,
                      const std::vector<PartSetting>& own);

// A merge's output as orderMergeParts judges it: the name as given, and
// how the merge reads a part's stamp (null: readTextPartStamp).
struct MergeOutput {
  std::string path;
  std::function<MergePart(const std::string& name, const std::string& path)> readStamp;
};

// Checks the output and the parts and returns the parts' paths in the
// order to join them: by their first region when every part is stamped, as
// given when none is. Every pair of parts that can be compared is (the
// bases' digests, the settings but a file read from a stream: the other
// files of its option are compared), so that the
// verdict does not depend on the order the parts were named in. `writers` are the algos whose parts the merge joins
// (empty: `name` alone); all parts must come from the same one of them.
// An output that exists as a regular file (also through links) and is
// itself a part the merge would join (written by one of the writers, of
// the parts' kind) is refused first: its name was most likely left out,
// and the merge of the other parts would replace it. Any other existing
// output, one that cannot be read as a part included, is no part and is
// replaced as before. Throws std::invalid_argument:
//   "<name>: output <path> is itself a partial file of <algo> (a --shard
//    part); the output name may have been left out: name the merged
//    output first, then the parts"
// or, naming the parts at fault:
//   "<name>: partial file <a> is given twice" (also through another path),
//   "<name>: partial file <a> records no shard regions, unlike <b>; merge
//    only parts of --shard runs", or, for a part that shows why it lacks
//    the line, "<name>: partial file <a> is empty", "... is cut short
//    inside its header: it ends before its part line", "... is cut short:
//    it lacks the block-gzip end-of-file block" or "... holds a header
//    line among its records at line N" (the line moved),
//   "<name>: partial file <a> covers no region (its part line holds
//    regions= empty): ..." (its shard covered nothing),
//   "<name>: partial file <a> places contig <c> at index <i> in its part
//    line, but ..." where a contig table of the parts' reference (a part's
//    own contig lines, or another part's) puts it elsewhere, lacks it, or
//    holds fewer bases, and, without such a table, "<name>: partial files
//    <a> and <b> place contig <c> at different indexes ..." or "... place
//    different contigs at index <i> ...": a part line changed since its
//    run, which would put the part out of genome order,
//   "<name>: partial file <a> was written by <algo>, not <name>" (with
//    writers: "not <w1> or <w2>"),
//   "<name>: partial files <a> and <b> are parts of different runs: they
//    were written by <algo> and <algo>",
//   "<name>: partial file <a> was written by a later build (stamp version
//    N, ...)" for a part of a stamp version after this build's,
//   "<name>: partial files <a> and <b> come from different references"
//    (followed by ": their bases differ, or the contigs beyond those of
//    the reads ..." when the contigs the parts ran on agree: the bases
//    digest covers every contig of the reference),
//   "<name>: partial files <a> and <b> are parts of different runs: <what>
//    differ (<value of a> vs <value of b>)" for the kind, samples or -i
//    inputs, "--interval lists differ: <regions or their number, and
//    bases> in <a>, ... in <b>" (the digests for stamps that lack what the
//    lists cover), and "--<option> is <value> in <a>, <value> in
//    <b>" for each option that differs (joined by "; "); parts of two
//    stamp forms are refused the same way ("stamp forms differ"), and
//    parts of the previous form compare their options by digest,
//   "<name>: partial files <a> and <b> overlap on <region>; each region
//    must come from one part",
//   "<name>: regions of partial files <a> and <b> interleave; appended
//    parts must each hold one stretch of the genome".
std::vector<std::string> orderMergeParts(const std::string& name, const MergeOutput& output,
                                         const std::vector<MergePart>& parts, PartJoin join,
                                         const std::vector<std::string>& writers = {});

// The settings a joined output keeps for the step that reads it
// (runSettingsLine), from parts orderMergeParts took: the stamp of the
// first stamped part of the current form, each setting it read from a
// stream taken from a part that read it from a file where one did (parts
// of one run agree wherever they can be compared), so that whichever order
// the parts were named in the step compares what can be compared. False
// when no part is of the current form.
bool settingsKeptBy(const std::vector<MergePart>& parts, PartStamp& kept);

// Runs `merge`, a merge mode's whole work, so that every refusal and
// failure names the algo: what `merge` throws is thrown again with
// "<name>: " before a message that does not begin so (a reader's "Failed
// to open file ...", an output's "cannot open file ..."), of the same type
// (std::invalid_argument, std::runtime_error, ComponentError of the same
// kind); any other exception goes on as it is.
void runNamedMerge(const std::string& name, const std::function<void()>& merge);

// For VCF parts without stamps: checks that the parts, taken in the order
// given, hold their records in genome order (contig order of the first
// file's contig lines, then POS), so that appending them gives a sorted
// output. Throws std::runtime_error naming the first part whose records go
// back.
void checkPartsInOrder(const std::string& name, const std::vector<std::string>& parts);
