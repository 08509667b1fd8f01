#pragma once
// TNsv: the evidence collector of the somatic structural-variant caller.
// During a traversal it turns the reads of a tumour sample (and of an
// optional matched normal) into three evidence files, which the caller
// reads back afterwards (evidence_files.h gives the line layouts):
//   - the data file: one line per soft-clip breakpoint of the tumour;
//   - the mate file: one line per read whose pairing is abnormal, keyed on
//     the mate's place;
//   - the evidence BAM: those same reads, tagged AR/TN/OR.
// The two text files are sorted by contig and position and indexed; the
// BAM is coordinate-sorted and indexed.
//
// It runs as an algo of its own ("TNsv", kept out of the algo list) or as a
// part of a combined somatic caller, which builds it with the block
// constructor, forwards init, merge and done to it, runs a TNsv::Engine
// inside its own engine and carries the TNsv::Result in its own result.
//
// After construction and init everything here is read-only for the
// engines; merge runs on the merger thread alone, done once.

#include <cstdint>
#include <memory>
#include <string>

#include "algo/algo.h"
#include "algo/parts/sharded_output.h"
#include "algo/sv/sv_param.h"
#include "readdata/align/bam_record.h"
#include "readdata/align/read_writer.h"

// The place a mate line belongs to in a --shard run: its own read's contig
// and 1-based start (aprrname, aprpos + 1), which the shard that wrote the
// line owns; the line's CHROM and POS are the mate's, often on another
// shard's ground. `line` is the whole line as read. A line that is no mate
// line throws the evidence reader's error naming `file` and the line.
void mateLineAnchor(const std::string& line, const std::string& file, std::string& contig, int64_t& pos);

// The names the block constructor takes. An empty path is made at init in
// the run's temp dir from `output` (output + ".data.vcf.gz", ".mat.vcf.gz",
// ".bam", with a unique tag before the suffix).
struct TNsvNames {
  std::string normal_sample;  // empty: no normal
  std::string tumor_sample;
  std::string output;         // the evidence base name
  std::string data, bam, mate;
};

class TNsv : public Algo {
 public:
  class Engine;
  class Result;

  // From the command line: argv[0] is the algo name, then the options and
  // the one output base name. A path not given is the base name with
  // ".data.vcf.gz", ".mat.vcf.gz" or ".bam". Throws std::invalid_argument
  // "<name>: ..." for a bad option, a missing or extra output word and a
  // failed sample check.
  TNsv(AlgoContext* context, int32_t argc, char** argv);
  // From a ready parameter block (copied whole), for a combined caller;
  // runs the sample check. Throws as above.
  TNsv(AlgoContext* context, const char* name, const SVParam& params, const TNsvNames& names);
  ~TNsv() override;

  // Fixes the three paths, opens the two sorted outputs and the evidence
  // BAM (header: the merged input header and a @PG line of this algo).
  void init() override;
  // Takes a TNsv::Result (null is ignored): its parts go into the outputs.
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(EngineContext* context, int32_t index) override;
  // Finishes the evidence BAM and the two sorted files; afterwards the
  // three paths name complete files.
  void done() override;

  // Resolves the tumour and normal sample ids from the read groups of the
  // merged input header. Throws std::invalid_argument "<name>: missing
  // reference and bam input", ": missing reference", ": missing bam
  // input", ": multiple tumor sample id", ": multiple normal sample id",
  // ": unmatched sample name", ": tumor sample id not initialized" or
  // ": normal sample id not initialized".
  void checkSamples();

  const std::string& dataPath() const { return dataPath_; }
  const std::string& bamPath() const { return bamPath_; }
  const std::string& matePath() const { return matePath_; }

  SVParam params;
  std::string tumor_sample, normal_sample;
  int32_t tumorSampleId = -1, normalSampleId = -1;
  std::string outputBase;
  // Options of the BAM writers: "bam_compression" = "1".
  WriterOptions writerOptions;

 private:
  friend class Engine;
  void setDefaults();
  // Refuses an empty base name that a path would be made from, then
  // declares the outputs whose paths are fixed.
  void declareOutputs();
  // The evidence files named from the base (no option named them) where
  // the base is no file: refused, or, for the null device, written to it.
  void placeNamedFromBase(bool data, bool bam, bool mate);

  std::string dataPath_, bamPath_, matePath_;
  ShardedOutput dataOutput_, mateOutput_, bamOutput_;
  std::unique_ptr<ParallelReadWriter> bamWriter_;  // in bamOutput_'s sink
  BamHeaderPtr evidenceHeader_;                    // init to done
};
