#pragma once
// The records that pass between the phases of the structural-variant
// caller: breakpoint evidence, evidence groups, breakend halves and
// insertion records, the maps that collect them, discordant-read clusters
// and the score model. Plain values; maps are ordered (strings in byte
// order), and every phase that walks them visits contigs in name order, then
// keys in ascending order, then vectors in insertion order. Positions are
// 1-based unless a field says otherwise. Everything is owned by one call of
// callStructuralVariants.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One breakpoint evidence record, from one line of the evidence data file.
struct PointMu {
  int32_t pos = 0;        // the line's POS: the breakpoint
  int32_t end = 0;        // the line's 0-based exclusive end + 1
  char side = 0;          // 'L': reads clipped on their left; 'R': on their right
  std::string ref;        // aligned bases of the clipped reads next to the breakpoint
  std::string alt;        // the clipped bases
  int32_t readCount = 0;  // tumour reads supporting the breakpoint
  int32_t totalMapq = 0;  // sum of their mapping qualities
  int32_t depth = 0;      // tumour reads covering the position
  bool active = true;     // own activity flag (used while group is -1)
  // Set by the breakend preparation, and only when fusions are selected.
  bool lowSupport = false;   // may not be a breakend candidate
  int32_t group = -1;        // index of the record's PMUGroup, or -1
  int32_t anchorOffset = -1; // start of anchorSeq in the oriented sequence; -1: unusable
  std::string joined;        // alt + ref for side 'L', else ref + alt
  std::string joinedRc;      // reverse complement of joined
  std::string anchorSeq;     // the k bases of the oriented sequence at anchorOffset
};

// Contig name -> that contig's records in file order (ascending position).
// Records are never removed: indices stay valid for the whole call.
using EvidenceMap = std::map<std::string, std::vector<PointMu>>;

// A reference to one record: contig name and index in its vector.
struct EvidenceRef {
  std::string contig;
  int32_t index = 0;
};

// Records found to be the same event share one activity flag.
struct PMUGroup {
  bool active = true;
  std::vector<EvidenceRef> members;  // in joining order
};
using PMUGroups = std::vector<PMUGroup>;

// A record is active through its group when it has one, else through its
// own flag; consuming it clears that same flag (a whole group at once).
inline bool isActive(const PointMu& r, const PMUGroups& groups) {
  return r.group >= 0 ? groups[static_cast<size_t>(r.group)].active : r.active;
}
inline void deactivate(PointMu& r, PMUGroups& groups) {
  if (r.group >= 0)
    groups[static_cast<size_t>(r.group)].active = false;
  else
    r.active = false;
}

// A sequence and the offset of its breakpoint (bases before it).
struct JunctionSeq {
  std::string seq;
  int32_t junction = 0;
};

// One end of a breakend pair, or one insertion record (fields marked for
// one use only are neither set nor read by the other). The PointMu
// pointers point into EvidenceMap vectors, which do not move while any
// BNDIndex exists.
struct BNDIndex {
  std::string contig;            // contig of this end / of the insertion
  std::string insertSeq;         // breakend: bases inserted at this end (may be empty)
  PointMu* evidence = nullptr;   // breakend: this end's record; insertion: the left-clipped one
  PointMu* partner = nullptr;    // insertion: the right-clipped record
  uint32_t pos = 0;              // breakend position written to the VCF / insertion position
  uint32_t matchLen = 0;         // breakend: bases matched across the junction on this side
  int32_t offset = 0;            // breakend: junction offset (negative: the junctions overlap)
  int32_t leftPairs = 0;         // insertion: tumour evidence reads at the left record
  int32_t rightPairs = 0;        // insertion: tumour evidence reads at the right record
  // Breakend: supporting tumour reads of the pair. Insertion: 1 when the
  // call was deferred for lack of read support. 0 when built.
  int32_t pairSupport = 0;
  int32_t& deferred() { return pairSupport; }
  int32_t deferred() const { return pairSupport; }
};

struct BreakendPair {
  BNDIndex first;
  BNDIndex second;
};

// contig -> key -> pairs. Split-read phase: the key is the seed record's
// index in its contig's vector; discordant-pair phase: the first end's
// evidence position.
using BreakendPairMap = std::map<std::string, std::map<uint32_t, std::vector<BreakendPair>>>;
// contig -> key -> insertion records (the left record's index, or the
// record's pos).
using InsertionMap = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex>>>;

// Positions of confidently called breakends: [0] those whose evidence side
// is 'L', [1] the others; contig -> position -> count.
struct ConfirmedBreakends {
  std::array<std::map<std::string, std::map<uint32_t, int32_t>>, 2> sides;
};

// Read names of evidence reads: [0] normal sample, [1] tumour sample.
struct EvidenceReads {
  std::array<std::vector<std::string>, 2> names;
};

// Read name -> flag (1: used); an evidence read named here is not counted
// again.
using FILTEDREADFLAG = int32_t;
using UsedReadMap = std::map<std::string, FILTEDREADFLAG>;

// Mate-contig key of kind-2 clusters (mate unmapped): no contig number can
// take it, so such clusters never share a key with a real mate contig.
inline constexpr int32_t kUnmappedMateKey = -1;

// A cluster of discordant tumour evidence reads of one kind and
// orientation. Contig numbers are positions in the discordant-pair work
// list, 32-bit so that references with any number of contigs keep them
// apart.
struct PairCluster {
  int32_t contigIndex = 0;      // the reads' contig
  int32_t mateContigIndex = 0;  // the mates' contig (kinds 0 and 1)
  int32_t start = 0;            // position of the first read
  int32_t end = 0;              // largest read end
  int32_t mateStart = 0;        // smallest mate position; kind 2: the partner's start
  int32_t mateEnd = 0;          // largest mate end; kind 2: the partner's end
  std::vector<std::string> reads;
  int32_t support = 0;          // number of reads
  int32_t mateSupport = 0;      // kinds 0, 1: number of reads; kind 2: the partner's support
};

// start -> mate contig number (kUnmappedMateKey for kind 2) -> mate start (0
// for kind 2) -> cluster.
using ClusterIndex =
    std::map<uint32_t, std::map<int32_t, std::map<uint32_t, std::unique_ptr<PairCluster>>>>;
// [kind: the AR value 0, 1, 2][orientation: the OR value 0, 1].
using ClusterTable = std::array<std::array<ClusterIndex, 2>, 3>;
using ContigClusterTable = std::array<std::array<std::map<int32_t, ClusterIndex>, 2>, 3>;

// An inversion, deletion or duplication candidate awaiting realignment.
// Fields a builder does not set stay empty, 0 or 0.0.
struct JunctionCandidate {
  std::string seq;         // junction sequence for the mapper (two-sided: the left one)
  std::string contig;
  std::string seq2;        // two-sided candidates: the right junction sequence
  int32_t pos = 0;         // the breakpoint realignment may move
  int32_t pos2 = 0;        // the other breakpoint
  int32_t junction = 0;    // junction offset in seq
  int32_t junction2 = 0;   // junction offset in seq2
  int32_t orientation = 0;
  float depthRatio = 0.0f;
  float depthRatio2 = 0.0f;
  std::vector<float> windowDepths;
  std::vector<float> windowDepths2;
  char refBase = 0;        // REF base of the record written for the candidate
};

// Where the mapper placed the clipped bases of one evidence record sent on
// its own: the reference name and 1-based position of the chosen
// alignment; pos kNoHitPos while none was taken.
inline constexpr int32_t kNoHitPos = 2147483647;
struct MappedHit {
  std::string rname;
  int32_t pos = kNoHitPos;
  bool reverse = false;  // aligned on the reverse strand
  bool unique = true;    // mapping quality above 0: the mapper knew no equal place
};
// Contig name -> the records whose clipped bases were sent to the mapper
// on their own (pointers into EvidenceMap vectors); a record's index here
// is the number in its read name.
using UnpairedEvidenceMap = std::map<std::string, std::vector<PointMu*>>;
// Contig name -> hits, index-aligned with that contig's UnpairedEvidenceMap
// vector.
using MappedHitMap = std::map<std::string, std::vector<MappedHit>>;

// Ten terms (lo, hi, slope): term(x) = 0 for x <= lo, else
// slope * (min(x, hi) - lo).
struct SVScoreModel {
  struct Term {
    double lo;
    double hi;
    double slope;
  };
  std::array<Term, 10> terms;

  double term(int k, double x) const {
    const Term& t = terms[static_cast<size_t>(k)];
    if (x <= t.lo) return 0.0;
    return t.slope * ((x < t.hi ? x : t.hi) - t.lo);
  }
  // The caller's model.
  static SVScoreModel standard();
};
