// VcfPartTest, a test-only caller on the VCF output road (vcf_output.h):
// all it adds to the shared steps is its engine logic, one record per
// window. The record: CHROM the shard's contig, POS the window's first
// position, REF A, ALT C, QUAL the window's position in its shard, INFO DP
// the number of reads overlapping the window (0 without inputs).
//
//   driver -r ref.fa [-i in.bam] --algo VcfPartTest [--gvcf_writer] out.vcf[.gz]
//
// --gvcf_writer writes through a GVCFWriter instead of a VCFWriter.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "algo/parts/sharded_output.h"
#include "algo/parts/vcf_output.h"
#include "base/sysutil.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

class VcfPartAlgo : public Algo {
 public:
  class Engine;

  VcfPartAlgo(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
    if (context->mode == kModeHelp) {
      modes |= 1u << kModeHelp;
      return;
    }
    AlgoOptions options(*this);
    options.unknownText(": usage: [--gvcf_writer] output.vcf");
    options.flag("gvcf_writer", &gvcfWriter_).help("Write through a GVCFWriter");
    options.parse(argc, argv);
    if (options.operands().size() != 1)
      throw std::invalid_argument(name + ": usage: [--gvcf_writer] output.vcf");
    const char* output_path = options.operands()[0];
    output.declare(this, output_path, vcfOutputIndexPaths(output_path));
    modes |= 1u << kModeShardedTraversal;
  }

  void init() override {
    Algo::init();
    if (!context->reference) throw std::invalid_argument(name + ": needs a reference");
    std::map<std::string, int> index;
    context->reference->getContigs(contigs_, index);
    for (const Contig& c : contigs_)
      header_.addEntry("contig", c.name, "length", std::to_string(c.length).c_str(), nullptr);
    header_.addInfo("DP", "1", "Integer", "\"Reads overlapping the window\"");
    header_.addLine("source", "VcfPartTest");
    writer_.reset(gvcfWriter_ ? new GVCFWriter(name) : new VCFWriter(name));
    writer_->sharded = context->mode == kModeShardedTraversal;
    output.open(std::make_unique<VcfOutputSink>(*writer_, header_, contigs_));
  }

  void merge(const Shard&, Algo::Result* result) override { output.merge(result); }
  Algo::Engine* newEngine(EngineContext* context, int32_t) override;
  void done() override {
    output.finish();
    writer_.reset();
  }
  void summary(RunSummary& summary) override {
    summary["output file size"].push_back(std::to_string(file_size(output.path().c_str())));
  }

  std::unique_ptr<VCFWriter> writer_;
  VCFHeader header_;
  ShardedOutput output;  // after writer_: its sink refers to the writer

 private:
  std::vector<Contig> contigs_;
  bool gvcfWriter_ = false;
};

class VcfPartAlgo::Engine : public Algo::Engine {
 public:
  Engine(EngineContext* context, VcfPartAlgo* algo)
      : Algo::Engine(context, algo), algo_(algo), clone_(algo->writer_->clone()) {}

  void begin() override {
    Algo::Engine::begin();
    window_ = 0;
    firstRecord_ = context->shard.end;
    tempPath_ = openVcfPart(*clone_, algo_->output, *this);
  }

  void process(uint32_t windowBegin, uint32_t windowEnd) override {
    int64_t reads = 0;
    if (context->cache) {
      reads_.clear();
      context->cache->fetch(windowBegin, windowEnd, 0, reads_);
      reads = static_cast<int64_t>(reads_.size());
    }
    firstRecord_ = std::min(firstRecord_, windowBegin);
    VCFRecord r;
    r.chrom = context->shard.contig;
    r.pos = static_cast<int>(windowBegin);
    r.end = r.pos + 1;
    r.ref = Allele("A", 1);
    r.alts.push_back(Allele("C", 1));
    r.qual = window_++;
    r.addInfoInt("DP", static_cast<int>(reads));
    VCFWriter::IndexUpdater update(clone_.get(), uint32_t(r.pos), uint32_t(r.end));
    r.write(clone_->out, algo_->header_.getSamples());
  }

  Algo::Result* finish() override {
    auto result = std::make_unique<VcfShardResult>();
    // No reference blocks: empty ones where a GVCFWriter looks for the
    // seams, at the first record and at the shard's end.
    result->firstBlock.clearAt(firstRecord_);
    result->lastBlock.clearAt(context->shard.end);
    closeVcfPart(*clone_, tempPath_, *result);
    return result.release();
  }

 private:
  VcfPartAlgo* algo_;
  std::unique_ptr<VCFWriter> clone_;
  std::string tempPath_;
  std::vector<Read*> reads_;
  int window_ = 0;
  uint32_t firstRecord_ = 0;
};

Algo::Engine* VcfPartAlgo::newEngine(EngineContext* context, int32_t) {
  return new Engine(context, this);
}

TemplateAlgoBuilder<VcfPartAlgo> vcfPartBuilder("VcfPartTest", "_test");

}  // namespace
