// Test-only algos and read filters, linked into driver_testalgo (never into
// the shipped driver) so that the real main can be driven end to end. Each
// stage call is written to stderr with where it ran.
//
// TestAlgo options:
//   --modes MASK       supported run modes (default: traversal and non-traversal)
//   --fail STAGE       throw in "ctor", "init", "done", "engine" (processing a
//                      window) or "merge"
//   --fail_kind KIND   "std" (std::runtime_error, the default), "other" (an int),
//                      or a ComponentError of kind "input", "output", "usage"
//                      or "internal" whose message ends in a newline and
//                      whose what() is "summary only"
//   --temp_file NAME   create NAME in the run's temp dir during init (suffix ".tmp")
//   --skip_no_coor     the algo has no use for unplaced reads
//
// Every merged shard is written to stdout as "shard N contig:begin-end"
// (0-based begin, exclusive end), followed by "  window begin-end" for each
// window its engine processed, so runs can be compared byte for byte.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/reads/read_filter.h"

namespace {

// Static initialisers run on the main thread.
const std::thread::id kMainThread = std::this_thread::get_id();

class TestAlgo : public Algo {
 public:
  TestAlgo(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
    modes = (1u << kModeTraversal) | (1u << kModeNonTraversal);
    AlgoOptions options(*this);
    options.stopAtFirstFault().unknownText(": Unknown option");
    options
        .custom("modes", 1,
                [this](const char* value) { modes = static_cast<uint32_t>(strtoul(value, nullptr, 0)); })
        .shows([this] { return std::to_string(modes); })
        .help("Supported run modes, as a bit mask");
    options.text("fail", &fail_).help("Stage that throws: ctor, init or done");
    options.text("fail_kind", &fail_kind_).help("std, other, input, output, usage or internal");
    options.text("temp_file", &temp_file_).help("File to create in the temp dir during init");
    options.flag("skip_no_coor", &skip_no_coor_).help("Skip unplaced reads");
    if (!options.parse(argc, argv)) return;
    record("ctor");
  }

  void init() override {
    Algo::init();
    record("init");
    if (!temp_file_.empty()) {
      std::string path = Algo::tempfile(context->temp_dir, temp_file_, 4);
      fprintf(stderr, "%s: temp file %s\n", name.c_str(), path.c_str());
    }
  }
  void done() override { record("done"); }
  void summary(RunSummary& summary) override {
    summary[name + " stages"].push_back("init");
    summary[name + " stages"].push_back("done");
  }
  void merge(const Shard& shard, Result* result) override {
    std::unique_ptr<Result> owned(result);
    if (fail_ == "merge") fail("merge");
    const std::string& text = static_cast<TextResult*>(result)->text;
    fwrite(text.data(), 1, text.size(), stdout);
  }
  Engine* newEngine(EngineContext* context, int32_t) override {
    return new TestEngine(context, this);
  }
  bool skipNoCoor() override { return skip_no_coor_; }

 private:
  struct TextResult : Result {
    std::string text;
    uint64_t size() const override { return text.size(); }
  };

  class TestEngine : public Engine {
   public:
    TestEngine(EngineContext* context, TestAlgo* algo) : Engine(context, algo), algo_(algo) {}
    void begin() override {
      Engine::begin();
      const Shard& s = context->shard;
      char line[256];
      snprintf(line, sizeof line, "shard %d %s:%u-%u\n", s.shard_number, s.contig, s.begin, s.end);
      text_ = line;
    }
    void process(uint32_t begin, uint32_t end) override {
      if (algo_->fail_ == "engine") algo_->fail("engine");
      char line[64];
      snprintf(line, sizeof line, "  window %u-%u\n", begin, end);
      text_ += line;
    }
    Result* finish() override {
      auto* result = new TextResult;
      result->text.swap(text_);
      return result;
    }

   private:
    TestAlgo* algo_;
    std::string text_;
  };

  void record(const char* stage) {
    const char* where = std::this_thread::get_id() == kMainThread ? "main thread"
                        : thread_coop::nesting_level() > 0        ? "pool task"
                                                                  : "other thread";
    fprintf(stderr, "%s: %s on %s\n", name.c_str(), stage, where);
    if (fail_ == stage) fail(stage);
  }

  [[noreturn]] void fail(const char* stage) const {
    std::string text = name + ": failure in " + stage;
    if (fail_kind_ == "other") throw 42;
    for (ErrorKind kind : {ErrorKind::input, ErrorKind::output, ErrorKind::usage, ErrorKind::internal})
      if (fail_kind_ == error_kind_name(kind))
        throw ComponentError(kind, name, text + "\n", "summary only");
    throw std::runtime_error(text);
  }

  std::string fail_;
  std::string fail_kind_ = "std";
  std::string temp_file_;
  bool skip_no_coor_ = false;
};

TemplateAlgoBuilder<TestAlgo> test_algo_builder("TestAlgo", "Test");
TemplateAlgoBuilder<TestAlgo> hidden_algo_builder("TestHidden", "_test");

// Keeps every read; the option "reject" is refused.
class TestFilter : public ReadFilter {
 public:
  TestFilter() { name = "TestFilter"; }
  Read* filter(Read* read) override { return read; }
  bool parseOptions(const char* options) override {
    return !options || strcmp(options, "reject") != 0;
  }
};

TemplateReadFilterBuilder<TestFilter> test_filter_builder("TestFilter");
TemplateReadFilterBuilder<TestFilter> hidden_filter_builder("_TestHiddenFilter");

}  // namespace
