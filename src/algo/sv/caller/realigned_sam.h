#pragma once
// The reader of the external mapper's SAM output. The caller sends the
// sequences of its unsure candidates to the mapper under read names that
// encode them ("RS_<contig>_<i>", "DS_<contig>_<i>", "IS_<contig>_<i>",
// "DD_L_<i>"/"DD_R_<i>", "ID_L_<i>"/"ID_R_<i>"); this reader walks the
// alignments once, in file order, and moves the candidates' breakpoints to
// where their sequences aligned. The mapper must keep the order of its
// input: the right half of a two-sided candidate is read after its left
// half.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/sv/caller/sv_records.h"
#include "readdata/reference/contig.h"

// Mean depths over a window of one contig, one value per sample (normal
// first, tumour second). Depth ratios are used only when `twoSamples` is
// set; `means` is then called with the window's two ends in any order.
struct RealignDepths {
  bool twoSamples = false;
  std::function<std::vector<float>(uint32_t a, uint32_t b, const std::string& contig)> means;
  // The window [p - 50, p + 50) (from 0 when p < 50).
  std::vector<float> around(int64_t p, const std::string& contig) const;
};

// The text cut at every tab, or at every `sep`: a text without separators
// is one field, an empty text one empty field. The views point into `text`.
std::vector<std::string_view> splitFields(std::string_view line);
std::vector<std::string_view> splitFieldsAt(std::string_view text, char sep);

// A mapper read name cut into its prefix, middle part and number. The
// prefix ends at the first "_" and the number begins after the last, so a
// contig name holding "_" stays whole. False unless there are at least two
// "_" and the number is a plain decimal that fits 32 bits.
struct CandidateName {
  std::string_view prefix;
  std::string_view middle;
  uint32_t number = 0;
};
bool parseCandidateName(std::string_view qname, CandidateName& out);

// Left-half positions of two-sided candidates by reference name: [0]
// reverse strand, [1] forward.
using MatePositions = std::map<std::string, std::array<std::vector<int32_t>, 2>, std::less<>>;
// The best left-half alignment by depth ratio, per reference name and
// strand: its depth vector and position (kNoHitPos: none).
struct LeftAlignment {
  std::vector<float> depths;
  int32_t pos = kNoHitPos;
};
using BestLeftAlignment = std::map<std::string, std::array<LeftAlignment, 2>, std::less<>>;

// Pairs a right half at `rightPos` with the collected left half nearest to
// it on the same reference and strand, when nearer than the candidate's
// current span (strictly); with depth ratios a deletion-like span needs a
// tumour loss and a duplication-like span a gain.
void chooseMatePosition(JunctionCandidate& k, const MatePositions& positions, int32_t rightPos,
                        int strand, const RealignDepths& depths, const std::string& rname);

// Pairs a right half with the best left half by depth ratio: taken when the
// two ratios together are below `bestRatioSum`, which then drops to them.
void chooseMatePositionByRatio(JunctionCandidate& k, const BestLeftAlignment& entries,
                               float& bestRatioSum, const std::vector<float>& rightDepths,
                               int32_t rightPos, int strand, const std::string& rname);

// Reads the SAM file and updates the candidates and hits in place. Returns
// 0 when the whole file was read, -1 when it stopped at a malformed line
// (fewer than 11 fields, a FLAG, POS or MAPQ that is not a number, a read name
// that is not a candidate's or has a prefix the caller never sends, a
// number outside its vector); the line is named on standard error ("Wrong
// line from: ", "Wrong Qname:", "Unrecognized SV prefix: ", "Read number
// out of range: "). The file must agree with `reference`, the contigs the
// mapper was given: @SQ lines, when there are any, list each of them once
// with its length and nothing else, before the records; every record's
// RNAME is one of them ("*" for an unmapped record), its POS lies on it
// (at least 1 when mapped), its CIGAR (when not "*") takes as many bases as
// SEQ holds and QUAL (when not "*") is as long as SEQ; a fault is -1 with
// the record named on standard error. A file that cannot be opened or read
// is -1 too. Unmapped records are skipped, after these checks, before
// their names are looked at. Secondary and supplementary records count
// like primary ones.
int readRealignedSam(const std::string& samPath, const std::vector<Contig>& reference,
                     const UnpairedEvidenceMap& unpaired,
                     const RealignDepths& depths, MappedHitMap& hits,
                     std::vector<JunctionCandidate>& invSingle, std::vector<JunctionCandidate>& invDouble,
                     std::vector<JunctionCandidate>& delDupSingle,
                     std::vector<JunctionCandidate>& delDupDouble, int32_t maxSvSize);
