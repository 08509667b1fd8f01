#pragma once
// The per-thread engine of Vorodazivu. Per shard it computes the activity
// of every position from the reads (a small reference-versus-other
// genotype model), cuts active regions from its ActivityMap, makes one
// AssemblyTask per region piece, assembles candidate haplotypes for it,
// scores the reads against them with the pair hidden Markov model,
// genotypes the sites and writes records (and, in gvcf mode, reference
// blocks for everything between them) in position order to the shard's
// temp file. With phasing on, the records of a region are held until the
// region ends and then written with their PID/PGT.
//
// A shard makes the region pieces that begin inside it (plus the piece
// that continues its last one across the shard end), so no record is made
// by two shards. A piece's assembly and the scoring of its reads run on
// the pool when it has threads to spare; the rest, and everything that
// writes, runs on the engine's walker thread in region order.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembly/haplotype.h"
#include "algo/vcall/core/vc_engine.h"
#include "algo/vcall/region/activity_map.h"
#include "algo/vcall/region/allele_likelihoods.h"
#include "algo/vcall/region/assembly_task.h"
#include "algo/vcall/region/depth_tracker.h"
#include "algo/vcall/region/read_realign.h"
#include "algo/vcall/region/region_debug.h"
#include "algo/vcall/vorodazivu/vorodazivu.h"
#include "base/coop.h"
#include "readdata/reads/read_clip.h"

// The part [from, to) of [start, end) that read r counts for activity and
// depth: its aligned span, and for a pair whose fragment is at most 100
// bases only the bases up to the fragment's other end, so that adapter
// read-through adds no evidence. Empty when from >= to.
void activitySpan(const Read& r, uint32_t start, uint32_t end, uint32_t& from, uint32_t& to);

// out[j], j in [0, n): -1 when the read from offset ro + j on is explained
// as well by some insertion or deletion of 1 to 10 bases as by the plain
// alignment against ref (from offset fo), else the summed quality of its
// mismatches. Positions within the last 10 bases of the overlap are -1.
// `out` is resized to 2n (the second half is scratch).
void markIndelInformative(const char* read, const uint8_t* quals, int32_t ro, int32_t readEnd, const char* ref,
                          int32_t fo, int32_t refLen, int32_t n, std::vector<int32_t>& out);

// What the sites of one region share while they are written
// (vorodazivu_call_region.cc).
struct RegionOutput;

class Vorodazivu::Engine : public VariantCallAlgo::Engine, public Vorodazivu::Param {
 public:
  Engine(EngineContext* context, Vorodazivu* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* finish() override;
  // Holds records while a region is being phased.
  void writeRecord(VCFRecord& record) override;

  void computeActivity(uint32_t start, uint32_t end);
  void cutRegions(bool flush);
  void makeTask(uint32_t begin, uint32_t end);
  // Evaluates the first pending task (waiting for its assembly).
  void finishFirstTask();
  void calcRegion(AssemblyTask* task);
  void calcInactive(uint32_t start, uint32_t end);
  // The positions [*begin, *end) whose reads evaluating `task` counts: its
  // padded region and, in gvcf mode, the padded grid cells of its gap.
  void taskReadSpan(const AssemblyTask& task, uint32_t* begin, uint32_t* end) const;
  // The first position of the padded grid cell that holds position p.
  static uint32_t paddedCellBegin(uint32_t p);
  // taskReadSpan's begin.
  static uint32_t readSpanBegin(const AssemblyTask& task, bool gvcf);
  // How far back the read cache must reach once the tasks before
  // `pending` are evaluated: to `readStart`, to the first position that
  // any pending task counts, and in gvcf mode to the padded cell where the
  // next gap (from `coveredEnd` on) begins.
  static uint32_t keptReadsBegin(uint32_t readStart, const std::list<std::unique_ptr<AssemblyTask>>& pending,
                                 uint32_t coveredEnd, bool gvcf);

  // Reads and reference reach kPadding bases beyond a region piece; active
  // regions are cut kMinRegion to kMaxRegion bases long, and inactive
  // stretches on a grid of kMaxRegion-base cells of the contig.
  static constexpr uint32_t kPadding = 100;
  static constexpr uint32_t kMinRegion = 50;
  static constexpr uint32_t kMaxRegion = 300;

  ActivityMap activity{50, 17.0, 1e-5};
  DepthTracker depthTracker;

 private:
  const Vorodazivu* vz() const { return static_cast<const Vorodazivu*>(algo); }
  // Reference bases of [start, end) of the shard's contig into `out`;
  // throws std::runtime_error naming the reference file when they cannot
  // be read. Returns the count (the contig may end earlier).
  int fetchReference(uint32_t start, uint32_t end, std::vector<char>& out);
  void fetchReads(uint32_t start, uint32_t end, std::vector<Read*>& out);
  void callHaplotypes(AssemblyTask* task);
  // Writes one site of the task's region when it passes the calling
  // thresholds (in gvcf mode after the reference blocks up to it), or, for
  // a site of another shard, holds it only for the phasing; then phases it.
  // Moves out.refconfPos past the site. `genotypes` are the site's
  // genotype likelihoods per sample, `clips` the reads as clipped,
  // `realigned` the same reads as aligned to their best haplotypes.
  void writeSite(AssemblyTask* task, RegionSite& site, std::vector<GenotypeLikelihoods>& genotypes,
                 const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned, RegionOutput& out);
  // Reference-model likelihoods of [start, end) from `clips` into the
  // position buffers (indexed from `start`), then the reference blocks.
  // The reference is read up to `windowEnd` (at most the contig's end),
  // which must not depend on where the stretch was cut.
  void refConfidence(uint32_t start, uint32_t end, const std::vector<ReadClip>& clips, uint32_t windowEnd);
  void flushHeld();
  void holdShadow(int pos, const Allele& ref, const std::vector<Allele>& alts);
  void refConfidenceRange(AssemblyTask* task, uint32_t from, uint32_t to);

  uint32_t contigLength() const;
  GenomeLoc loc(uint32_t begin, uint32_t end) const;

  uint32_t readStart = 0, readEnd = 0;
  // The cache holds every read that starts before this position (the
  // current window's end; all the shard needs once its last window is in).
  // A task is evaluated only when its reads are all in: what it counts
  // must not depend on how far the walker had read when its assembly
  // finished, nor on the window step.
  uint32_t readsFilledTo = 0;
  uint32_t lastPieceBegin = 0, coveredEnd = 0;
  std::list<std::unique_ptr<AssemblyTask>> tasks;
  // The submitted assemblies of `tasks`: they use the tasks, this engine
  // and the walker's reads, so the engine never goes before them.
  coop_task_group assemblies;
  bool phasingActive = false;
  std::vector<VCFRecord> phasingBuffer;
  std::vector<char> phasingShadow;  // 1: a call of another shard, phased but not written
  std::deque<std::string> heldText;  // allele text of held records
  std::vector<Allele> altAlleles{Allele::NON_REF};
  std::vector<GenotypeLikelihoods> sampleGenotypes;
  std::vector<double> sampleLikelihoods;
  std::vector<uint32_t> depth;
  std::vector<int> extension, refDepth;
  std::vector<double> activityValues, refLikelihoods;
  std::vector<char> refBases;
};
