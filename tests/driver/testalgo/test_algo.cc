// Test-only algos and read filters, linked into driver_testalgo (never into
// the shipped driver) so that the real main can be driven end to end. Each
// stage call is written to stderr with where it ran.
//
// TestAlgo options:
//   --modes MASK       supported run modes (default: traversal and non-traversal)
//   --fail STAGE       throw in "ctor", "init" or "done"
//   --fail_kind KIND   "std" (std::runtime_error, the default) or "other" (an int)
//   --temp_file NAME   create NAME in the run's temp dir during init (suffix ".tmp")

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "algo/algo_builder.h"
#include "algo/options.h"
#include "base/coop.h"
#include "readdata/read_filter.h"

namespace {

// Static initialisers run on the main thread.
const std::thread::id kMainThread = std::this_thread::get_id();

const OptionEntry kTestAlgoOptions[] = {
    {"modes", 1, 0, "Supported run modes, as a bit mask"},
    {"fail", 1, 0, "Stage that throws: ctor, init or done"},
    {"fail_kind", 1, 0, "std or other"},
    {"temp_file", 1, 0, "File to create in the temp dir during init"},
    {nullptr, 0, 0, nullptr},
};

class TestAlgo : public Algo {
 public:
  TestAlgo(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
    modes = (1u << kModeTraversal) | (1u << kModeNonTraversal);
    OptionParser parser;
    parser.add(kTestAlgoOptions);
    if (context->mode == kModeHelp) {
      modes |= 1u << kModeHelp;
      fprintf(stderr, "Usage for %s:\n", name.c_str());
      fprintf(stderr, "Options for %s:\n", name.c_str());
      parser.usage(stderr, nullptr);
      return;
    }
    for (int c, index; (c = parser.parse(argc, argv, &index)) != -1;) {
      if (c != 0) throw std::invalid_argument(name + ": Unknown option");
      std::string opt = parser.rows()[index].name;
      if (opt == "modes") modes = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
      else if (opt == "fail") fail_ = optarg;
      else if (opt == "fail_kind") fail_kind_ = optarg;
      else if (opt == "temp_file") temp_file_ = optarg;
    }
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
  void merge(const Shard&, Result* result) override { delete result; }
  Engine* newEngine(EngineContext* context, int32_t) override {
    return new TestEngine(context, this);
  }

 private:
  class TestEngine : public Engine {
   public:
    using Engine::Engine;
    void process(uint32_t, uint32_t) override {}
    Result* finish() override { return new Result(); }
  };

  void record(const char* stage) {
    const char* where = std::this_thread::get_id() == kMainThread ? "main thread"
                        : thread_coop::nesting_level() > 0        ? "pool task"
                                                                  : "other thread";
    fprintf(stderr, "%s: %s on %s\n", name.c_str(), stage, where);
    if (fail_ != stage) return;
    if (fail_kind_ == "other") throw 42;
    throw std::runtime_error(name + ": failure in " + stage);
  }

  std::string fail_;
  std::string fail_kind_ = "std";
  std::string temp_file_;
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
