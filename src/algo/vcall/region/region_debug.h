#pragma once
// Debug dumps of chosen regions, named by the dbgloc environment variable:
// "<region>[,<region>...][#level]", a region "*" naming every contig.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// A parsed dbgloc list: regions and one level for all of them. A value
// type, so that each caller keeps its own copy.
class DebugRegions {
 public:
  DebugRegions() = default;
  // Parses "<region>[,<region>...][#level]": the level (default 1) is the
  // number after the first '#'; every comma-separated piece that the region
  // parser accepts is listed, other pieces are skipped with a warning
  // tagged `owner`. A null text gives no regions and level 0.
  static DebugRegions parse(const char* text, const char* owner);
  // parse() of the run's dbgloc variable.
  static DebugRegions fromEnvironment(const char* owner);

  int level() const { return level_; }
  size_t size() const { return regions_.size(); }
  // The level when a listed region overlaps [begin, end) on `contig` (or a
  // region's contig is "*"), else 0.
  int levelOf(const char* contig, uint32_t begin, uint32_t end) const;

 private:
  struct Region {
    std::string contig;  // "*" for every contig
    uint32_t begin = 0, end = UINT32_MAX;
  };
  std::vector<Region> regions_;
  int level_ = 0;
};

// Reads dbgloc (once per caller construction) into the list that
// regionDebugLevel consults.
void loadDebugLocations();

// The region debug level from the dbgloc list (0 when no listed region
// overlaps [begin, end) on `contig`). Its bits select the dumps on standard
// error: any level the region lines, 2 the read clips, 4 the assembly
// (read-threading clips and graphs, feature-graph lines, haplotypes,
// trimming), 8 the pair-HMM lines, 16 the read-by-haplotype table and the
// realigned-CIGAR checks, 32 the k-mer graph after each threaded read.
int regionDebugLevel(const char* contig, uint32_t begin, uint32_t end);

// Held while a region's debug dump is written, so that the dumps of
// different threads do not interleave. Recursive: the engine thread runs
// queued assembly tasks while it waits for its pair-HMM chunks.
std::recursive_mutex& debugOutputMutex();
