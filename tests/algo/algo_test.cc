/*
 * Exercises the Algo base class, its builder registry and its temporary file names through two
 * minimal subclasses. File-scope builders register these before the tests run, and makeAlgo then
 * creates them by name, so a broken registry also fails the tests of modes, defaults and engine
 * file names. Algos and engines are handed raw pointers to their contexts, so each test declares
 * the context first and lets it outlive them.
 */
#include "algo/algo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "algo/algo_builder.h"
#include "test_support.h"

namespace {

class PlainAlgo : public Algo {
 public:
  // The --bad option gives the registry test a constructor that throws, to show that createAlgo
  // lets the exception through.
  PlainAlgo(AlgoContext* context, int32_t argc, char** argv) : Algo(context, argv[0]) {
    if (argc > 1 && std::string(argv[1]) == "--bad") throw std::invalid_argument("bad option");
  }
  void merge(const Shard&, Result* result) override { delete result; }
  Engine* newEngine(EngineContext* context, int32_t) override;
};

class PlainEngine : public Algo::Engine {
 public:
  // `destroyed` may be null; otherwise it must outlive the engine, whose destructor writes through
  // it.
  PlainEngine(EngineContext* context, Algo* algo, bool* destroyed)
      : Engine(context, algo), destroyed_(destroyed) {}
  ~PlainEngine() override {
    if (destroyed_) *destroyed_ = true;
  }
  void process(uint32_t, uint32_t) override {}
  Algo::Result* finish() override { return new Algo::Result(); }

 private:
  bool* destroyed_;
};

// Defined outside the class because it needs PlainEngine complete, and PlainEngine follows
// PlainAlgo.
Algo::Engine* PlainAlgo::newEngine(EngineContext* context, int32_t) {
  return new PlainEngine(context, this, nullptr);
}

// Adds no behaviour: being a distinct type lets a dynamic_cast tell which of two registrations
// under one name won.
class OtherAlgo : public PlainAlgo {
 public:
  using PlainAlgo::PlainAlgo;
};

TemplateAlgoBuilder<PlainAlgo> listed_builder("UnitListed", "Unit");
TemplateAlgoBuilder<PlainAlgo> untagged_builder("UnitUntagged", "");
TemplateAlgoBuilder<PlainAlgo> hidden_builder("UnitHidden", "_unit");
// A second registration under one name replaces the first.
TemplateAlgoBuilder<PlainAlgo> first_builder("UnitTwice", "First");
// Objects in one source file are initialized in the order of their definitions, so this builder is
// sure to register after first_builder.
TemplateAlgoBuilder<OtherAlgo> second_builder("UnitTwice", "Second");

// Passes the name as the only argument word; the result is null when no builder has that name.
std::unique_ptr<Algo> makeAlgo(AlgoContext* context, const char* name = "UnitListed") {
  char* words[] = {const_cast<char*>(name)};
  return std::unique_ptr<Algo>(createAlgo(context, 1, words));
}

TEST(AlgoInit, ChecksTheRunModeAgainstTheSupportedModes) {
  struct Case {
    uint32_t modes;
    int32_t mode;
    const char* error;  // null: init passes
  };
  // Bit n of `modes` admits mode n. kModeHelp is 31, as its message shows, so it passes with 1u <<
  // 31 set and is otherwise reported as unknown. Modes 7 and -1 have no name to report, and -1
  // could not even serve as a shift count.
  const Case cases[] = {
      {1, kModeTraversal, nullptr},
      {1, kModeShardedTraversal, "Algo UnitListed does not support sharded traversal mode"},
      {1, kModeNonTraversal, "Algo UnitListed does not support non-traversal mode"},
      {0x7, kModeNonTraversal, nullptr},
      {1, 7, "Algo UnitListed unknown mode 7"},
      {1, kModeHelp, "Algo UnitListed unknown mode 31"},
      {1u | (1u << 31), kModeHelp, nullptr},
      {1, -1, "Algo UnitListed unknown mode -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    AlgoContext context;
    context.mode = c.mode;
    auto algo = makeAlgo(&context);
    // Must come before init, which checks the context's mode against this mask.
    algo->modes = c.modes;
    if (!c.error) {
      EXPECT_NO_THROW(algo->init());
      continue;
    }
    try {
      algo->init();
      // Without this line an init that wrongly returned would let the case pass.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(AlgoDefaults, BaseSlotsBehaveAsDocumented) {
  AlgoContext context;
  auto algo = makeAlgo(&context);
  EXPECT_EQ(algo->modes, 1u);
  EXPECT_TRUE(algo->skipNoCoor());
  RunSummary summary;
  algo->done();
  algo->summary(summary);
  EXPECT_TRUE(summary.empty());
  EXPECT_EQ(Algo::Result().size(), 1024u);

  bool destroyed = false;
  // The engine comes from new because releaseEngine deletes it; the flag proves that the
  // destructor ran.
  algo->releaseEngine(new PlainEngine(&context, algo.get(), &destroyed), 0);
  EXPECT_TRUE(destroyed);
  // A null engine must be accepted too.
  algo->releaseEngine(nullptr, 0);

  EngineContext engine_context;
  engine_context.shard.begin = 1000;
  engine_context.shard.end = 2000;
  PlainEngine engine(&engine_context, algo.get(), nullptr);
  // The constructor leaves the span at zero; only begin copies the shard's bounds, here 1000 and
  // 2000, into it.
  EXPECT_EQ(engine.span_begin, 0u);
  engine.begin();
  EXPECT_EQ(engine.span_begin, 1000u);
  EXPECT_EQ(engine.span_end, 2000u);
}

TEST(AlgoRegistry, BuildersRegisterByNameAndCopyTheirTag) {
  const AlgoRegistry& registry = algoRegistry();
  ASSERT_EQ(registry.count("UnitListed"), 1u);
  EXPECT_TRUE(registry.at("UnitListed")->listed());
  EXPECT_TRUE(registry.at("UnitUntagged")->listed());
  EXPECT_FALSE(registry.at("UnitHidden")->listed());

  AlgoContext context;
  // Unlisted algos are still created by name.
  auto hidden = makeAlgo(&context, "UnitHidden");
  // An assertion rather than an expectation, since the next lines dereference the pointer.
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->name, "UnitHidden");
  EXPECT_EQ(hidden->tag, "_unit");
  EXPECT_EQ(hidden->context, &context);

  auto twice = makeAlgo(&context, "UnitTwice");
  EXPECT_NE(dynamic_cast<OtherAlgo*>(twice.get()), nullptr);
  EXPECT_EQ(twice->tag, "Second");
}

TEST(AlgoRegistry, CreateAlgoReportsUnknownNamesAndPassesConstructorErrors) {
  AlgoContext context;
  testing::internal::CaptureStderr();
  EXPECT_EQ(makeAlgo(&context, "NoSuchAlgo"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown algo NoSuchAlgo\n");

  // Calls createAlgo directly, because makeAlgo has no way to pass a second word.
  char* words[] = {const_cast<char*>("UnitListed"), const_cast<char*>("--bad")};
  EXPECT_THROW(createAlgo(&context, 2, words), std::invalid_argument);
}

TEST(AlgoTempfile, EmptyDirectoryReturnsTheNameAndCreatesNothing) {
  EXPECT_EQ(Algo::tempfile("", "results/out.bam", 4), "results/out.bam");
  struct stat st;
  EXPECT_NE(stat("results", &st), 0);
}

TEST(AlgoTempfile, CreatesAUniqueEmptyFileKeepingTheSuffix) {
  TempDir dir;
  std::string a = Algo::tempfile(dir.path(), "results/out.bam", 4);
  std::string b = Algo::tempfile(dir.path(), "results/out.bam", 4);
  // The last argument, 4, is the length of ".bam": the unique part goes between "out" and that
  // suffix, and the "results/" part of the name is dropped.
  std::string shape = dir.path() + "/out_\\w{6}\\.bam";
  EXPECT_TRUE(test_support::regexMatch(a, shape)) << a;
  EXPECT_TRUE(test_support::regexMatch(b, shape)) << b;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::filesystem::is_regular_file(a));
  EXPECT_EQ(std::filesystem::file_size(a), 0u);
}

TEST(AlgoTempfile, FailureThrowsWithPathAndReasonInsteadOfABareName) {
  TempDir dir;
  std::string missing = dir.path() + "/missing";
  try {
    Algo::tempfile(missing, "out.vcf.gz", 7);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(test_support::regexMatch(
        e.what(), "Failed to create temporary file " + missing +
                      "/out_\\w{6}\\.vcf\\.gz: No such file or directory"))
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists("out.vcf.gz"));
  // The base name ".bam" is all suffix, so no stem is left to build a name from.
  EXPECT_THROW(Algo::tempfile(dir.path(), "dir/.bam", 4), std::invalid_argument);
}

TEST(AlgoTempfile, EngineNamesFilesAfterItsShard) {
  TempDir dir;
  AlgoContext context;
  context.temp_dir = dir.path();
  auto algo = makeAlgo(&context);
  EngineContext engine_context = context;
  engine_context.shard.shard_number = 12;
  PlainEngine engine(&engine_context, algo.get(), nullptr);
  std::string path = engine.tempfile("out.vcf.gz", 7);
  EXPECT_TRUE(test_support::regexMatch(path, dir.path() + "/out_12_\\w{6}\\.vcf\\.gz")) << path;
  EXPECT_TRUE(std::filesystem::exists(path));

  // The engine must notice this change although it was built earlier: it now returns the bare
  // name, still with shard number 12 before the 7-byte suffix.
  context.temp_dir.clear();
  EXPECT_EQ(engine.tempfile("out.vcf.gz", 7), "out_12.vcf.gz");
  // A suffix length of 3 exceeds the two characters of "gz", which is refused even without a
  // directory.
  EXPECT_THROW(engine.tempfile("gz", 3), std::invalid_argument);
}

}  // namespace
