#pragma once
// Runs a variant caller in-process over the fixed reference and reads in
// fuzz/data (caller_ref.fa, caller_reads.bam), one shard per contig and the
// driver's window walk, so that a target can hand the caller a damaged
// side file (given alleles, dbSNP, GVCF inputs) and reach the code that
// reads it. Output goes to the scratch directory.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/algo_context.h"
#include "fuzz_support.h"
#include "readdata/align/bam_handle.h"
#include "readdata/featidx/linear_index.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/contig.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_line.h"

namespace fuzz {

// Writes `text` as scratchDir()/name with a .idx next to it, made by this
// system's own index writer from the lines that parse, so that the damaged
// text itself reaches the caller rather than stopping at a missing index.
// Lines of a contig met again after another one are not indexed (the writer
// wants each contig's lines together). Returns the path.
inline std::string writeIndexedVcf(const std::string& name, std::string_view text) {
  const std::string path = writeFile(name, text);
  IndexOptions options;
  options.format = "vcf";
  LinearIndex index(options);
  std::vector<std::string> done;
  GenomeIndex::ContigIndex* current = nullptr;
  std::vector<GenomeIndex::ContigIndex*> order;
  std::vector<char> line;
  size_t offset = 0;
  while (offset < text.size()) {
    size_t nl = text.find('\n', offset);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    if (text[offset] != '#' && nl != std::string_view::npos) {
      line.assign(text.begin() + offset, text.begin() + nl);
      line.push_back('\0');
      VCFLine v;
      if (v.parse(line.data()) == 0 && v.end >= v.pos) {
        std::string contig = v.text;
        if (!current || current->name != contig) {
          if (std::find(done.begin(), done.end(), contig) != done.end()) {
            offset = next;
            continue;
          }
          if (current) current->finish();
          current = index.newContigIndex(contig.c_str());
          current->setStartOffset(int64_t(offset));
          order.push_back(current);
          done.push_back(contig);
        }
        current->add(v.pos, v.end, int64_t(next));
      }
    }
    offset = next;
  }
  if (current) current->finish();
  for (GenomeIndex::ContigIndex* c : order) index.addContigIndex(c);
  if (!index.save(path.c_str())) abort();
  return path;
}

// The fixed reference and reads, opened once per process.
class CallerRig {
 public:
  static CallerRig& get() {
    static CallerRig rig;
    return rig;
  }

  // Runs `algo` (constructed on context() or referenceOnly()) over every
  // contig of the reference in windows of `step` bases, as the driver's
  // walker does, then merges the shards and finishes the run.
  void run(Algo& algo, uint32_t step = 300) {
    algo.init();
    EngineContext ectx = *algo.context;
    ReadCache* cache = ectx.cache;
    std::unique_ptr<Algo::Engine> engine(algo.newEngine(&ectx, 0));
    int32_t number = 0;
    for (const Contig& c : contigs_) {
      TraversalInterval range{c.name, 0, c.length};
      Shard& shard = ectx.shard;
      shard = Shard{c.name, 0, c.length, 0, number++, &range};
      if (cache && !cache->setContig(shard.contig)) continue;
      ectx.contig = &c;
      engine->begin();
      uint32_t lo = std::min(shard.end, engine->span_begin), hi = std::max(shard.begin, engine->span_end);
      lo = std::max(lo, c.start);
      hi = std::min(hi, c.length);
      for (uint64_t w = shard.begin; w < shard.end; w += step) {
        uint32_t e = uint32_t(std::min<uint64_t>(w + step, shard.end));
        uint32_t limit = e == shard.end ? hi : e;
        if (cache && limit > lo) cache->fill(lo, limit);
        engine->process(uint32_t(w), e);
        lo = std::min(e, engine->span_begin);
      }
      algo.merge(shard, engine->finish());
    }
    engine.reset();
    algo.done();
  }

  // The run with the reads, and a run with the reference only (as for the
  // joint genotyper, whose samples come from its inputs).
  AlgoContext& context() { return ctx_; }
  AlgoContext& referenceOnly() { return refOnly_; }
  const std::string& dataDir() const { return dir_; }

 private:
  CallerRig() : dir_(KORV_FUZZ_DATA_DIR) {
    fasta_ = std::make_unique<FASTAHandle>((dir_ + "/caller_ref.fa").c_str());
    bam_.reset(openBamInput(dir_ + "/caller_reads.bam", fasta_.get(), true));
    cache_ = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam_.get()});
    std::map<std::string, int> ids;
    fasta_->getContigs(contigs_, ids);
    ctx_.reference = fasta_.get();
    ctx_.cache = cache_.get();
    ctx_.temp_dir = scratchDir();
    refOnly_ = ctx_;
    refOnly_.cache = nullptr;
  }

  std::string dir_;
  std::unique_ptr<FASTAHandle> fasta_;
  std::unique_ptr<BAMHandle> bam_;
  std::unique_ptr<ReadCache> cache_;
  std::vector<Contig> contigs_;
  AlgoContext ctx_, refOnly_;
};

// argv for an algo constructor from words; the strings live in `words`.
inline std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace fuzz
