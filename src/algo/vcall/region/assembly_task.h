#pragma once
// The assembly task of one active region: the region's reads and
// reference, the candidate haplotypes assembled from them (read threading
// or feature graph, then trimmed to the region), and the given alleles
// whose paths the graph must hold. Made by a caller's engine, assembled on
// any pool thread, evaluated by the engine.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/haplotype.h"
#include "algo/vcall/region/event_map.h"
#include "readdata/reads/read_clip.h"

class PairHMM;
class Read;
struct ScoringParam;

// The k-mer sizes the read-threading assembly accepts (kmer_sizes).
inline constexpr int kMinKmerSize = 3;
inline constexpr int kMaxKmerSize = 250;

// The assembly options of a region, under the names of the caller options
// that set them.
struct AssemblyParam {
  int prune_factor = 2;
  int min_base_qual = 10;
  std::vector<int> kmer_sizes{10, 25};
  int assemble_mode = 1;
  int resample_depth = 10000;
  // Window, in positions, over which a region's depth is averaged.
  int resample_read_len = 100;
  int fg_min_read_length = 10;
  int fg_min_map_qual = 20;
  int fg_min_base_qual = 15;
  int fg_min_depth = 0;
  int fg_min_indel_support = 2;
  double fg_min_indel_ratio = 0.01;
  int fg_min_snp_support = 2;
  double fg_min_snp_ratio = 0.01;
  int fg_min_scaffold_support = 0;
  int fg_max_haplotype = 128;
  bool fg_realign_haplotypes = true;
  bool fg_extend_softclip = true;
  int fg_extend_softclip_thresh = -10;
  // Shortest dangling branch the read-threading graph rejoins.
  int min_dangling_length = 4;
  // Trimmer padding around the events of a region without an insertion
  // or deletion.
  int trim_padding_snp = 20;
};

// One line per clip on `out`: "R<index>\t<read name>\t<1-based reference
// start>\t" and the clip's bases, then, when the read has qualities, a tab
// and the clip's qualities plus 33.
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips);

// One region piece (or, with an empty region, only the inactive gap before
// it). The assembly step (assemble(), with scoreReads()) may run on any
// pool thread; between submission and the engine seeing `future` ready only
// that step touches the task.
struct AssemblyTask {
  int state = 0;  // 0 made, 1 assembled, 2 evaluated
  std::future<void> future;  // invalid when the assembly was not submitted
  std::atomic<bool> cancelled{false};  // set: an assembly not begun is skipped
  GenomeLoc gap, region, padded, trimmed, extended;
  std::vector<char> refBases;  // bases of `padded`
  std::vector<Read*> reads;    // borrowed from the thread's ReadCache
  std::vector<ReadClip> clips;
  std::vector<std::unique_ptr<Haplotype>> haplotypes;
  VarMap variants;  // given alleles
  int depth = 0;
  bool gvcf = false;
  const AssemblyParam* param = nullptr;  // borrowed; outlives the task
  const ScoringParam* scoring = nullptr;  // borrowed; outlives the task
  // Borrowed; outlives the task. Null: assemble() leaves the reads to be
  // scored by the caller.
  const PairHMM* pairHMM = nullptr;

  // The reads scored against the haplotypes by the assembly step, so that
  // the caller's thread only genotypes: the clips of `extended`, their
  // read-by-haplotype likelihoods (NaN rows: unusable reads) and the clips
  // realigned to their best haplotypes with the reads that realignment made.
  // Valid only when `scored`; they are what clipRegionReads, the pair HMM
  // in chunks of pairHMMChunk and realignReadChunk give (read_scoring.h).
  bool scored = false;
  std::vector<ReadClip> scoredClips;
  std::vector<double> readHap;
  std::vector<ReadClip> realigned;
  std::vector<std::unique_ptr<Read>> realignedReads;

  // The reference base at 0-based `p` from refBases; 'N' outside `padded`.
  char refBaseAt(int64_t p) const;

  void assemble();
  // Fills the scored fields after a successful assembly; leaves `scored`
  // false where the caller must score itself (debug dumps of the region,
  // no reference haplotype, no usable read, a pile-up so deep that its
  // matrices should not wait in the queue of pending tasks). Needs
  // `scoring` and `pairHMM`.
  void scoreReads();
};
