#pragma once
// The sequence operations of read cleaning: scoring a read's ungapped
// placement on a sequence, building candidate consensus sequences from
// known indels and from reads, moving a single indel to its leftmost
// equivalent place, re-expressing a read through the chosen consensus, and
// the final test that a realignment removes mismatch columns.
//
// Positions are 0-based. W0 is the reference position of the first base of
// the target's reference window; window indexes are positions - W0. The
// unclipped bases of a read are its bases without the soft-clipped ones
// (AlignedRead's clipStart and clipEnd); n is their count.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/preprocess/realign/aligned_read.h"

class Read;

// A candidate sequence and its placement on the reference window.
struct Consensus {
  // Window index where the CIGAR begins: 0 for a known indel (the CIGAR
  // covers the whole window), the read's window index for a read's.
  int32_t positionOnReference = 0;
  int32_t mismatchSum = 0;  // summed by the consensus search
  Cigar cigar;
  std::string str;
};

// 'A', 'C', 'G', 'T' give 0..3, every other byte 4 (not a regular base).
uint8_t baseCode(char c);

// Bits of the realigner's diagnostic output on stderr (the `dbglevel`
// environment value, read once by the Realigner before any engine runs).
int realignDebugLevel();
void setRealignDebugLevel(int level);

// Sum of the qualities of the read's unclipped bases that differ from
// `seq` where both bases are regular, the first unclipped base placed at
// seq index read position - W0 + shift (never negative). Bases beyond the
// sequence's end cost 99 each. Once the running sum exceeds `limit` it may
// be returned at once.
int mismatchQualitySum(Read& read, std::string_view seq, int32_t w0, uint32_t clipStart,
                       uint32_t clipEnd, int32_t shift, int limit);
// Sum of the qualities of the read's bases that differ (plain bytes) from
// the window base they are aligned to by the read's own match blocks.
int alignedMismatchQualitySum(Read& read, std::string_view window, int32_t w0);
// The best ungapped placement of the read on `cons`: (shift from the
// current placement, score); the current placement is tried first and wins
// ties.
std::pair<int32_t, int> findBestOffset(std::string_view cons, AlignedRead& read, int32_t w0);

// The window with REF (refLength bases at 0-based `pos`) replaced by `alt`.
// Throws std::runtime_error when both have the same length.
Consensus createConsensus(std::string_view window, int32_t w0, int32_t pos, int32_t refLength,
                          std::string_view alt);
// The reference from the read's start with the read's single indel: false
// unless the read's newCigar has exactly one indel, its inserted bases are
// regular and it stays inside the window.
bool createConsensusFromRead(std::string_view window, int32_t w0, AlignedRead& read,
                             Consensus& out);
// Moves the single indel of `cigar` left as far as the bases allow within
// the match block before it (`seq1` the reference side, `seq2` the read
// side, the CIGAR beginning at i1 and i2). Any other CIGAR comes back
// unchanged.
Cigar leftAlignSingleIndel(const Cigar& cigar, std::string_view seq1, std::string_view seq2,
                           int32_t i1, int32_t i2);
// Appends one operation; an M after an M lengthens it.
void addCigarOp(Cigar& cigar, uint32_t length, uint32_t op);
// Places the read through consensus `c`, its first unclipped base at
// consensus index `placement`: sets newStart and newCigar, or empties
// newCigar when the read keeps its alignment. False when c's CIGAR is not
// one indel after at most one match block.
bool updateRead(const Consensus& c, int32_t w0, AlignedRead& read, int32_t placement);
// True when the realignment does not keep more high-mismatch columns than
// it removes.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, std::string_view window,
                            int32_t w0);

// Whether a consensus improves the target's reads enough to realign them:
// the summed mismatch qualities drop by 50 or more (an improvement of 5.0
// in tenths).
bool improvesEnough(int64_t rawMismatchSum, int64_t consensusSum);

void printAlignedRead(FILE* out, AlignedRead& read);
void printConsensus(FILE* out, const Consensus& c);
void printConsensusList(FILE* out, const std::vector<Consensus>& list);
