#pragma once
// AlignedRead: the realigner's working copy of one read that may be moved.
// Read cleaning fills in a tentative CIGAR and start, asks whether the
// change is accepted, computes the new edit distance and finally takes the
// output record. The read itself is never changed: the output is a record
// of its own, with the old CIGAR in OC, the old start in OP when the read
// moved, MD dropped and NM rewritten when the read carried one.
//
// Also the one-line record dump the realigner's traces print,
// printReadLine.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/align/cigar.h"
#include "readdata/align/bam_record.h"

class Read;

// Frees a heap record made by bam_record_dup or the realigner (its data
// block, then the record).
struct BamRecordFree {
  void operator()(BamRecord* r) const { bam_record_destroy(r); }
};
using BamRecordPtr = std::unique_ptr<BamRecord, BamRecordFree>;

// The read's record as a heap copy, its data block with room to spare for
// the mate fields (MC, MQ) the fixer writes, so that adding them seldom
// moves the block.
BamRecordPtr copyReadRecord(Read& read);

class AlignedRead {
 public:
  // `read` is borrowed and must outlive this object; clipStart and clipEnd
  // are its leading and trailing soft-clip lengths.
  AlignedRead(Read* read, uint32_t clipStart, uint32_t clipEnd);
  virtual ~AlignedRead();
  AlignedRead(const AlignedRead&) = delete;
  AlignedRead& operator=(const AlignedRead&) = delete;

  // newCigar = the read's CIGAR without its leading and trailing clip
  // operations (S, H, P); empty when every operation is a clip.
  void setUnclippedCigar();
  // newCigar = `cigar` (aligned bases only) with the read's clip runs put
  // back around it; a read without soft-clipped bases takes `cigar` as it
  // is (its hard clips are dropped).
  void setCigar(const Cigar& cigar);
  // True when the tentative alignment changes the read's CIGAR and its
  // start moved by at most maxMove bases either way; an unset newStart is
  // taken as the read's own. Drops a cached output record.
  bool confirmChange(int32_t maxMove);
  // editDistance = mismatches + inserted and deleted bases of newCigar
  // against `reference` (NUL-terminated, its first base at 0-based
  // `referenceStart`). Deletions at either end of the CIGAR are not
  // counted, positions past the text never mismatch. Throws
  // std::invalid_argument when the text begins after the read's start.
  void computeEditDistance(const char* reference, int32_t referenceStart);
  // The output record, built once and cached; with release the caller
  // takes it (and a later call builds it anew).
  BamRecord* buildRecord(bool release);

  Read* read;  // borrowed
  uint32_t clipStart;
  uint32_t clipEnd;
  int32_t editDistance = 0;
  int32_t newStart = -1;  // 0-based; -1: the read's own start applies
  Cigar newCigar;         // empty: no new alignment
  int32_t mappingQuality;
  int32_t mismatchScore = 0;
  int32_t alignedScore = 0;

 private:
  BamRecordPtr record_;
};

// Name, flag, contig index, 1-based position, MAPQ, CIGAR, mate contig ("="
// when the same), 1-based mate position, insert size, bases, qualities + 33
// and, with withTags, every aux field as SAM text; no line end.
void printReadLine(FILE* out, const BamRecord& record, bool withTags);
