// Test-only algo "ReadDump", linked into driver_testalgo: writes every read
// its engines see to stdout, once, as "name\tcontig\tpos" (1-based; "*" and
// 0 for unplaced reads, as samtools prints them), followed by "\t<input>"
// when the run has several inputs. Placed reads are written in the window
// where they start, so the output of a run is the reads in genome order.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo_builder.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace {

class ReadDump : public Algo {
 public:
  ReadDump(AlgoContext* context, int32_t, char** argv) : Algo(context, argv[0]) {
    modes = (1u << kModeTraversal) | (1u << kModeShardedTraversal);
  }
  void merge(const Shard&, Result* result) override {
    std::unique_ptr<Result> owned(result);
    const std::string& text = static_cast<TextResult*>(result)->text;
    fwrite(text.data(), 1, text.size(), stdout);
  }
  Engine* newEngine(EngineContext* context, int32_t) override { return new DumpEngine(context, this); }
  bool skipNoCoor() override { return false; }

 private:
  struct TextResult : Result {
    std::string text;
    uint64_t size() const override { return text.size(); }
  };

  class DumpEngine : public Engine {
   public:
    DumpEngine(EngineContext* context, Algo* algo) : Engine(context, algo) {}
    void process(uint32_t begin, uint32_t end) override {
      std::vector<Read*> reads;
      context->cache->fetch(begin, end, 0, reads);
      for (Read* r : reads)
        if (static_cast<uint32_t>(r->pos) >= begin) write(r);
    }
    void processNoCoor() override {
      std::vector<Read*> reads;
      context->cache->collect(0, reads);
      for (Read* r : reads) write(r);
    }
    Result* finish() override {
      auto* result = new TextResult;
      result->text.swap(text_);
      return result;
    }

   private:
    void write(Read* r) {
      const char* contig = r->getContigName();
      char line[512];
      snprintf(line, sizeof line, "%s\t%s\t%d", r->name, contig ? contig : "*", r->pos + 1);
      text_ += line;
      if (context->cache->header().inputs.size() > 1) text_ += "\t" + std::to_string(r->inputIndex);
      text_ += "\n";
    }
    std::string text_;
  };
};

// Unlisted, so the usage texts other tests expect stay as they are.
TemplateAlgoBuilder<ReadDump> read_dump_builder("ReadDump", "_test");

}  // namespace
