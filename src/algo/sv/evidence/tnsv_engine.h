#pragma once
// TNsv's engine and shard result. Per shard the engine writes three parts
// (data lines, mate lines, evidence BAM records); per window it collects
// the evidence of the reads around it.
//
// Window geometry: the windows [a, b) of a shard [S, E) are moved 150 bases
// left so that a breakpoint near a window's end is judged with the reads
// that follow it: the first window begins at S, every later one where the
// previous one ended; a window ends at b - 150 (E for the last one). The
// windows thus tile [S, E) for any step, and adjacent shards meet at their
// bound, so every read start and breakpoint is examined exactly once. The
// reads are fetched over [window begin - 150, b), to the shard's widened
// end (E + 150, at most the contig's length) at the last window.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/parts/read_output.h"
#include "algo/sv/evidence/clip_breakpoints.h"
#include "algo/sv/evidence/tnsv.h"

class Read;

// One shard's evidence: the data and mate part files and the BAM part.
// Deleting it removes nothing; the outputs' merges remove the parts.
class TNsv::Result : public Algo::Result {
 public:
  struct TextPart : Algo::Result {
    explicit TextPart(std::string path) : partPath(std::move(path)) {}
    std::string partPath;
  };
  std::unique_ptr<TextPart> data, mate;
  std::unique_ptr<ReadShardResult> bam;
};

class TNsv::Engine : public Algo::Engine {
 public:
  // The algo must have been through init.
  Engine(EngineContext* context, TNsv* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* finish() override;

  // One window's evidence from `reads` (cache order, fetched over
  // [window.fetchBegin, window.fetchEnd)): mate lines and BAM records of
  // the pair evidence first, then the data lines of the soft-clip
  // breakpoints. True when a data line was written.
  bool collectEvidence(const char* contig, const EvidenceWindow& window,
                       const std::vector<Read*>& reads, const SVParam& params);

  // The last window's geometry.
  EvidenceWindow window;

 private:
  void writePart(FILE* file, const std::string& path, const std::string& text);
  void closeParts();

  TNsv* sv_;
  std::string dataPartPath_, matePartPath_;
  FILE* dataPart_ = nullptr;
  FILE* matePart_ = nullptr;
  std::unique_ptr<ReadWriter> partWriter_;
  uint32_t previousEnd_ = 0;  // where the next window of the shard begins
  std::vector<Read*> reads_;
  std::string text_;
};

// The kind of pair evidence `read` gives (kPair* of evidence_files.h), or
// -1 for none: a paired, mapped read of mapping quality at least
// min_mapQ whose mate is unmapped, on the same strand, on another contig,
// or at a signed distance (mate position - pos for a forward read, pos -
// mate position for a reverse one) at or beyond MaxGap or MinGap.
int32_t pairEvidenceKind(const Read& read, const SVParam& params);
