// The sharded output that merges per-shard parts in order, and the sink
// that sorts locus-keyed parts into one output.

#include "algo/parts/sharded_output.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/output/failure_scratch.h"
#include "algo/output/run_files_fixture.h"
#include "algo/parts/held_text.h"
#include "algo/parts/text_part_sink.h"
#include "base/path_names.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace run_files_fixture;

class ShardAlgo : public Algo {
 public:
  explicit ShardAlgo(AlgoContext* context) : Algo(context, "ShardAlgo") {}
  void merge(const Shard&, Result* result) override { delete result; }
  Engine* newEngine(EngineContext*, int32_t) override { return nullptr; }
};

class ShardEngine : public Algo::Engine {
 public:
  using Algo::Engine::Engine;
  void process(uint32_t, uint32_t) override {}
  Algo::Result* finish() override { return nullptr; }
};

struct TextPart : Algo::Result {
  std::string path;
};

// Writes "header", appends each part's text, ends with "end" and an index
// listing the parts merged; fails in close() when asked.
class TextSink : public ShardedOutput::Sink {
 public:
  explicit TextSink(bool failClose = false) : failClose_(failClose) {}
  void open(const OutputFile& file) override {
    path_ = file.writePath();
    indexPath_ = file.writePathOf(file.indexPaths().front());
    out_ = "header\n";
  }
  void merge(Algo::Result* result) override {
    std::unique_ptr<TextPart> part(static_cast<TextPart*>(result));
    out_ += readFile(part->path);
    parts_ += baseNameOf(part->path).substr(0, 8) + "\n";
    ::unlink(part->path.c_str());
  }
  void close() override {
    writeText(path_, out_ + "end\n");
    writeText(indexPath_, parts_);
    if (failClose_) throw std::runtime_error("disk full");
  }

 private:
  bool failClose_;
  std::string path_, indexPath_, out_, parts_;
};

class ShardedOutputTest : public RunFilesTest {
 protected:
  // Part of shard n, written as its engine would.
  TextPart* writePart(ShardedOutput& output, int n) {
    EngineContext engineContext;
    engineContext.shard.shard_number = n;
    ShardEngine engine(&engineContext, &algo);
    auto* part = new TextPart;
    part->path = output.partPath(engine, 4);
    writeText(part->path, "part " + std::to_string(n) + "\n");
    return part;
  }
  AlgoContext context;
  ShardAlgo algo{&context};
};

TEST_F(ShardedOutputTest, PartsMergeInShardOrderAndTheOutputAppearsWhenFinished) {
  std::string out = dir.write("calls.vcf", "previous run");
  dir.write("calls.vcf.idx", "previous index");
  ShardedOutput output;
  output.declare(&algo, out, {out + ".idx"});
  output.open(std::make_unique<TextSink>());

  TextPart* p0 = writePart(output, 0);
  TextPart* p1 = writePart(output, 1);
  TextPart* p2 = writePart(output, 2);
  // Without a run temp dir the parts go to a private directory beside the
  // output (in the run's private folder there, with the temporary output),
  // named after the output and the shard, unique.
  for (TextPart* p : {p0, p1, p2})
    EXPECT_EQ(fs::canonical(directoryOf(directoryOf(p->path))).parent_path(), fs::canonical(root()));
  EXPECT_TRUE(baseNameOf(p1->path).starts_with("calls_1_")) << p1->path;
  EXPECT_TRUE(baseNameOf(p1->path).ends_with(".vcf")) << p1->path;
  std::unique_ptr<TextPart> again(writePart(output, 1));
  EXPECT_NE(again->path, p1->path);
  output.merge(p0);
  output.merge(nullptr);
  output.merge(p1);
  output.merge(p2);
  EXPECT_EQ(readFile(out), "previous run");
  output.finish();

  EXPECT_EQ(readFile(out), "header\npart 0\npart 1\npart 2\nend\n");
  EXPECT_EQ(readFile(out + ".idx"), "calls_0_\ncalls_1_\ncalls_2_\n");
  // The extra part of shard 1 was never merged; its directory goes anyway.
  EXPECT_EQ(listDir(root()), (std::vector<std::string>{"calls.vcf", "calls.vcf.idx"}));
}

TEST_F(ShardedOutputTest, WithARunTempDirPartsAreTheEnginesTempfiles) {
  TempDir temp;
  context.temp_dir = temp / "job1";
  fs::create_directory(context.temp_dir);
  ShardedOutput output;
  output.declare(&algo, dir / "reads.bam", {dir / "reads.bam.bai"});
  output.open(std::make_unique<TextSink>());
  TextPart* part = writePart(output, 17);
  EXPECT_TRUE(part->path.starts_with(context.temp_dir + "/reads_17_")) << part->path;
  EXPECT_TRUE(part->path.ends_with(".bam")) << part->path;
  output.merge(part);
  output.finish();
  EXPECT_EQ(readFile(dir / "reads.bam"), "header\npart 17\nend\n");
  EXPECT_TRUE(fs::is_empty(context.temp_dir));
}

TEST_F(ShardedOutputTest, AFailedFinishLeavesThePreviousOutputAndNoScratch) {
  std::string out = dir.write("out.bam", "previous run");
  ShardedOutput output;
  output.declare(&algo, out, {out + ".bai"});
  output.open(std::make_unique<TextSink>(true));
  output.merge(writePart(output, 0));
  EXPECT_THROW(output.finish(), std::runtime_error);
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"out.bam"});
  EXPECT_EQ(readFile(out), "previous run");
}

TEST_F(ShardedOutputTest, AnInputAsOutputIsRefusedBeforeAnythingIsCreated) {
  std::string in = dir.write("in.bam", "reads");
  declareRunInput(in);
  ShardedOutput output;
  output.declare(&algo, dir / "./in.bam", {dir / "in.bam.bai"});
  EXPECT_THROW(output.open(std::make_unique<TextSink>()), std::invalid_argument);
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"in.bam"});
  EXPECT_EQ(readFile(in), "reads");
}

TEST_F(ShardedOutputTest, AFailingRunRemovesTheTemporaryOutputAndItsParts) {
  ShardedOutput output;
  output.declare(&algo, dir / "out.bam", {dir / "out.bam.bai"});
  output.open(std::make_unique<TextSink>());
  delete writePart(output, 0);
  // The run's private folder, with the temporary output and the parts.
  EXPECT_EQ(listDir(root()).size(), 1u);
  removeFailureScratch();                   // what a failed exit runs
  EXPECT_TRUE(fs::is_empty(root()));
}

}  // namespace

namespace {

struct LocusPart : Algo::Result {
  std::string partPath;
};

// Parts whose lines cross shards and contigs come out as one file sorted
// by contig order and position, with its index; a shard with no part adds
// nothing, and a part that cannot be read names the algo and the file.
TEST_F(ShardedOutputTest, SortedPartsBecomeOneSortedIndexedOutput) {
  const std::vector<std::string> names = {"c2", "c1"};  // list order, not name order
  std::vector<Contig> contigs;
  for (const std::string& n : names) contigs.push_back(Contig{n.c_str(), 0, 1000});
  const std::string out = dir / "score.txt";
  ShardedOutput output;
  output.declare(&algo, out, {out + ".tbi", out + ".idx"});
  output.open(std::make_unique<SortedPartSinkOf<LocusPart>>("LocusCollector", contigs, 2, nullptr,
                                                            dir / "."));
  auto line = [](const char* contig, int pos, char alt) {
    return std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\t" + alt + "\t.\t.\t.\n";
  };
  const std::vector<std::string> parts = {line("c1", 5, 'C') + line("c2", 90, 'G'),
                                          line("c2", 7, 'T') + line("c1", 2, 'G')};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto* part = new LocusPart;
    part->partPath = dir.write("part" + std::to_string(i), parts[i]);
    output.merge(part);
    EXPECT_FALSE(fs::exists(dir / ("part" + std::to_string(i))));
  }
  output.merge(new LocusPart);  // a shard that wrote nothing
  output.finish();
  std::string records = readFile(out);
  records.erase(0, records.find("\n#CHROM") + 1);
  records.erase(0, records.find('\n') + 1);
  EXPECT_EQ(records, line("c2", 7, 'T') + line("c2", 90, 'G') + line("c1", 2, 'G') + line("c1", 5, 'C'));
  EXPECT_TRUE(fs::exists(out + ".idx"));

  ShardedOutput failing;
  failing.declare(&algo, dir / "again.txt", {});
  failing.open(std::make_unique<SortedPartSinkOf<LocusPart>>("LocusCollector", contigs, 2, nullptr,
                                                             dir / "."));
  auto* lost = new LocusPart;
  lost->partPath = dir / "lost_part";
  EXPECT_EQ(clashOf([&] { failing.merge(lost); }),
            "LocusCollector: cannot open file " + (dir / "lost_part") + ", No such file or directory");
}

}  // namespace

namespace {

struct HeldPart : Algo::Result {
  HeldText held;
  std::string partPath;
};

// Shards whose lines came in memory and shards that spilled to a part file
// join in shard order, each whole; the held chunks go back to their pool
// and the part file is gone.
TEST_F(ShardedOutputTest, HeldAndFilePartsJoinInShardOrder) {
  auto pool = std::make_shared<TextChunkPool>(16, 4);
  const std::string out = dir / "depth.txt";
  ShardedOutput output;
  output.declare(&algo, out, {});
  output.open(std::make_unique<TextPartSinkOf<HeldPart>>("CoverageMetrics", "Locus\n"));
  std::string expected = "Locus\n";
  for (int n = 0; n < 4; ++n) {
    EngineContext engineContext;
    engineContext.shard.shard_number = n;
    ShardEngine engine(&engineContext, &algo);
    ShardTextWriter writer;
    // Shard 2 holds too much for its share and spills.
    writer.begin(pool, 2, "CoverageMetrics", [&] { return output.partPath(engine, 0); });
    const int lines = n == 2 ? 9 : 3;
    for (int i = 0; i < lines; ++i) {
      const std::string line = "c:" + std::to_string(n * 100 + i) + "\n";
      char* w = writer.room(8);
      line.copy(w, line.size());
      writer.wrote(w + line.size());
      expected += line;
    }
    auto* part = new HeldPart;
    writer.finish(part->held, part->partPath);
    EXPECT_TRUE(part->partPath.empty()) << n;
    EXPECT_EQ(part->held.file() != nullptr, n == 2) << n;
    output.merge(part);
  }
  output.finish();
  EXPECT_EQ(readFile(out), expected);
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"depth.txt"});
  int32_t free = 0;
  for (; pool->take() >= 0; ++free) {}
  EXPECT_EQ(free, 4);
}


// A spilled shard's text that the output cannot take (here a file size
// limit) is the output's write failure, named after it; the previous
// output stays and the run's files go.
TEST_F(ShardedOutputTest, SpilledTextTheOutputCannotTakeFailsAsAWrite) {
  const std::string out = dir.write("depth.txt", "previous run");
  std::string message;
  {
    auto pool = std::make_shared<TextChunkPool>(16, 4);
    ShardedOutput output;
    output.declare(&algo, out, {});
    output.open(std::make_unique<TextPartSinkOf<HeldPart>>("CoverageMetrics", "Locus\n"));
    EngineContext engineContext;
    ShardEngine engine(&engineContext, &algo);
    ShardTextWriter writer;
    writer.begin(pool, 0, "CoverageMetrics", [&] { return output.partPath(engine, 0); });
    for (int i = 0; i < 60; ++i) {
      const std::string line = "c:" + std::to_string(1000 + i) + "\n";
      char* w = writer.room(8);
      line.copy(w, line.size());
      writer.wrote(w + line.size());
    }
    auto* part = new HeldPart;
    writer.finish(part->held, part->partPath);
    ASSERT_NE(part->held.file(), nullptr);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 100;
    auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
      output.merge(part);
      output.finish();
    } catch (const std::exception& e) {
      message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
  }
  EXPECT_NE(message.find("Failed to write to file " + out + ", File too large"), std::string::npos) << message;
  EXPECT_EQ(readFile(out), "previous run");
  EXPECT_EQ(listDir(root()), std::vector<std::string>{"depth.txt"});
}

}  // namespace
