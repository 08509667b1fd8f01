#pragma once
// The steps of the feature-graph assembler: per reference position, which
// alleles the reads show (observations); the positions where reads disagree
// (features) and those where they agree on something else than the
// reference (single features); which alleles each read carries together
// (scaffolds); and greedy colouring of compatible scaffolds into haplotypes.
//
// Coordinates are 0-based reference positions; the region is [start, end)
// of the reference haplotype and every per-position table has end - start
// slots, slot i standing for position start + i. All tables belong to one
// assembly call; reads and clips are borrowed from the caller.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "readdata/reads/read_clip.h"

// Settings of the feature-graph assembler. The haplotype callers keep one in
// their parameter block, fill it from their hidden fg_ options and hand the
// assemblers a pointer to it.
struct FeatureGraphOptions {
  int32_t minClipLength = 10;      // least read bases of a usable clip (fg_min_read_length)
  int32_t minMappingQuality = 20;  // least mapping quality of a usable read (fg_min_map_qual)
  int32_t minBaseQual = 15;        // a base is observed when its quality is above this (--fg_min_base_qual)
  int32_t minDepth = 0;            // least observations of a feature position (--fg_min_depth)
  int32_t minIndelSupport = 2;     // least count of an allele not one base long (--fg_min_indel_support)
  double minIndelRatio = 0.01;     // ... and least share of the position's count (--fg_min_indel_ratio)
  int32_t minSnpSupport = 2;       // least count of a one-base allele (--fg_min_snp_support)
  double minSnpRatio = 0.01;       // ... and least share (--fg_min_snp_ratio)
  int32_t minScaffoldSupport = 0;  // least reads behind a scaffold (--fg_min_scaffold_support)
  int32_t maxHaplotype = 128;      // most colours made haplotypes, as unsigned (--fg_max_haplotype)
  bool useSWCigar = true;          // haplotype CIGARs by alignment (fg_realign_haplotypes)
  bool extendSoftclip = true;      // use soft-clipped bases (--fg_extend_softclip, 1 = on)
  int32_t extendSoftclipThresh = -10;  // least alignment score per soft-clip base (--fg_extend_softclip_thresh)
};

struct FeatureAllele {
  std::string sequence;  // "" deleted base, one base, or insertion + next base
  int32_t count = 0;
};

// Observations at one position, and also a selected feature.
struct Feature {
  uint32_t position = 0;
  char refBase = 0;
  int32_t count = 0;
  std::vector<FeatureAllele> alleles;  // first-seen order
  std::map<std::string, int32_t> index;

  // Adds one observation of `sequence`.
  void addObservation(const std::string& sequence) { addAllele(sequence, 1); }
  // Adds `weight` to the allele's count and one to the position's count.
  void addAllele(const std::string& sequence, int32_t weight);
};

// Runs of soft-clipped bases at one position, each with the reads that have
// it. Leading runs (before a read's alignment start) are stored reversed.
struct SoftClipRunOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  }
};
using SoftClipRunMap = std::map<std::string, std::vector<const Read*>, SoftClipRunOrder>;
struct SoftClipRuns {
  SoftClipRunMap leading;
  SoftClipRunMap trailing;
};

// One group of soft-clip runs, aligned to the reference next to it.
struct SoftClipExtension {
  std::string sequence;                                // as stored in SoftClipRuns
  std::vector<const Read*> reads;                      // sorted, for membership tests
  std::vector<std::pair<int32_t, std::string>> generated;  // (position, allele)
  bool hasRead(const Read* r) const;
};
struct SoftClipExtensions {
  std::vector<SoftClipExtension> leading;
  std::vector<SoftClipExtension> trailing;
};

// Whether the feature-graph steps use a clip at all.
bool usableFeatureClip(const ReadClip& clip, uint32_t start, uint32_t end,
                       const FeatureGraphOptions& opts);

// Fills one Feature and one SoftClipRuns per position from the clips.
void collectObservations(uint32_t start, uint32_t end, const std::vector<ReadClip>& clips,
                         const char* refBases, std::vector<Feature>& observations,
                         std::vector<SoftClipRuns>& runs, const FeatureGraphOptions& opts);

// Aligns soft-clip run groups to the neighbouring reference and adds their
// bases as alleles weighted by the group's read count. Throws
// std::runtime_error "invalid cigar op " or "pos != s + i" on an alignment
// it cannot walk.
void extendSoftClips(uint32_t start, uint32_t end, const char* refBases,
                     const std::vector<SoftClipRuns>& runs, std::vector<Feature>& observations,
                     std::vector<SoftClipExtensions>& extensions, int32_t threshold);

// Positions with two or more passing alleles become features; one passing
// allele that is not the reference base makes a single feature.
void selectFeatures(const std::vector<Feature>& observations, std::vector<Feature>& features,
                    std::vector<Feature>& singleFeatures, const FeatureGraphOptions& opts);

// Allele choice vector: per feature the chosen allele index, or -1.
using AlleleChoice = std::vector<int32_t>;

// Scaffold map order: at the first differing feature a choice comes before
// -1 and a smaller index before a larger one.
struct ScaffoldOrder {
  bool operator()(const AlleleChoice& a, const AlleleChoice& b) const;
};
using ScaffoldMap = std::map<AlleleChoice, int32_t, ScaffoldOrder>;

struct Scaffold {
  AlleleChoice choice;
  int32_t support = 0;
  int32_t first = 0;  // first feature with a choice
  int32_t last = 0;   // one past the last
};

struct Color {
  AlleleChoice choice;
  double score = 0;
};

// Counts the allele choices of every read over the features.
void buildScaffolds(uint32_t start, uint32_t end, const std::vector<ReadClip>& clips,
                    const std::vector<Feature>& features,
                    const std::vector<SoftClipExtensions>& extensions, ScaffoldMap& scaffolds,
                    const FeatureGraphOptions& opts);

// Sets choice[featureIndex] to the index of `allele` among that feature's
// alleles, when it is one of them.
void setScaffoldChoice(AlleleChoice& choice, const std::string& allele, int32_t featureIndex,
                       const std::vector<Feature>& features);

std::vector<Scaffold> scaffoldList(const ScaffoldMap& map);

// Greedy colouring, best colours first, at most `maxHaplotype` (unsigned) of
// them, then every open choice filled with the feature's default allele.
// `beforeDefaults`, when given, sees the colours just before that filling.
// Throws std::runtime_error "coloring result is not compatiable" should a
// merge meet a differing choice.
std::vector<Color> colorScaffolds(
    const std::vector<Scaffold>& scaffolds, const std::vector<Feature>& features,
    int32_t maxHaplotype,
    const std::function<void(const std::vector<Color>&)>& beforeDefaults = nullptr);

// Whether a scaffold and a colour agree wherever both choose (over the
// scaffold's span).
bool compatible(const Scaffold& s, const AlleleChoice& color);

// "0:1234_A+3:1240_-+": feature index, position and allele of each choice.
std::string scaffoldText(const AlleleChoice& choice, const std::vector<Feature>& features);
