// .tbi indexes checked against the tabix tool: ours must answer tabix's
// queries exactly as a scan of the file does, and tabix's must load and
// answer through our code.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "readdata/featidx/feature_index_fixture.h"
#include "readdata/stream/bgzf_handle.h"
#include "readdata/featidx/tabix.h"
#include "test_support.h"

namespace {

using fixture::Placed;
using fixture::Record;

const std::vector<std::pair<std::string, uint32_t>> kContigs = {
    {"chr1", 300000}, {"chr2", 150000}, {"chr3", 5000}, {"chrM", 16569}};

// Dense chr1 with a long deletion and a gap, a sparser chr2, records at the
// very ends of chr3; chrM has none.
std::vector<Record> records() {
  std::vector<Record> recs;
  std::mt19937 rng(11);
  uint32_t pos = 1;
  while (pos < 100000) {
    Record r{"chr1", pos, 1 + static_cast<uint32_t>(rng() % 3)};
    if (pos > 50000 && pos < 50040) r.end = 95000;  // long deletion (END)
    recs.push_back(r);
    pos += 1 + rng() % 25;
  }
  pos = 160000;  // gap 100000..160000
  while (pos < 300000) {
    recs.push_back({"chr1", pos, 1});
    pos += 1 + rng() % 40;
  }
  recs.push_back({"chr1", 300000, 1});
  for (pos = 17; pos < 150000; pos += 1000 + rng() % 3000) recs.push_back({"chr2", pos, 2});
  recs.push_back({"chr3", 1, 1});
  recs.push_back({"chr3", 5000, 1});
  return recs;
}

struct Region {
  const char* contig;
  uint32_t start, end;  // 0-based, exclusive; end 0 means the whole contig
};

const Region kRegions[] = {
    {"chr1", 0, 0},           {"chr2", 0, 0},          {"chr3", 0, 0},
    {"chrM", 0, 0},           {"chr1", 0, 1},          {"chr1", 70000, 70001},  // in deletion
    {"chr1", 94990, 95010},   {"chr1", 120000, 130000},                         // gap
    {"chr1", 99990, 160010},  {"chr1", 299990, 300000}, {"chr1", 299999, 400000},
    {"chr2", 149000, 150000}, {"chr3", 4999, 5000},    {"chr3", 1, 4999},
    {"chr1", 16380, 16390},   {"chr1", 65530, 65560},
};

std::string regionText(const Region& r) {
  if (r.end == 0) return r.contig;
  return std::string(r.contig) + ":" + std::to_string(r.start + 1) + "-" + std::to_string(r.end);
}

std::string scanLines(const std::vector<Placed>& placed, const Region& r) {
  std::string out;
  for (size_t i : fixture::scan(placed, r.contig, r.start, r.end ? r.end : 4294967295u)) {
    out += fixture::line(placed[i].rec);
  }
  return out;
}

// A bgzipped VCF of the records with its block index; returns placements.
std::vector<Placed> writeBgzf(const std::string& path, const std::vector<Record>& recs,
                              const std::string& head) {
  std::string plain = path.substr(0, path.size() - 3);
  test_support::writeFile(plain, fixture::text(head, recs));
  test_support::runCommand("bgzip -f -i '" + plain + "'");
  return fixture::placeBgzf(recs, head.size(), path + ".gzi");
}

std::vector<Contig> contigList() {
  std::vector<Contig> list;
  for (auto& c : kContigs) list.push_back({c.first.c_str(), 0, c.second});
  return list;
}

TEST(TabixOracle, OurIndexAnswersTabixLikeAScan) {
  KORV_SKIP_WITHOUT_TOOLS("tabix");
  TempDir dir;
  std::string data = dir / "calls.vcf.gz";
  auto recs = records();
  std::string head = fixture::header(kContigs);
  auto placed = writeBgzf(data, recs, head);

  std::unique_ptr<GenomeIndex> index(createGenomeIndex(data.c_str(), IndexOptions{"vcf", false, false}));
  ASSERT_NE(dynamic_cast<Tabix*>(index.get()), nullptr);
  index->setContigs(contigList());
  fixture::build(*index, placed);
  ASSERT_TRUE(index->save(data.c_str()));

  EXPECT_EQ(test_support::runCommand("tabix -l '" + data + "'"), "chr1\nchr2\nchr3\n");
  for (const Region& r : kRegions) {
    int status = -1;
    std::string got = test_support::runCommand("tabix '" + data + "' " + regionText(r), &status);
    EXPECT_EQ(status, 0) << regionText(r);
    EXPECT_EQ(got, scanLines(placed, r)) << regionText(r);
  }

  Tabix loaded{IndexOptions()};
  ASSERT_TRUE(loaded.load(data.c_str()));
  EXPECT_EQ(loaded.format, "vcf");
  for (const Region& r : kRegions) {
    uint32_t end = r.end ? r.end : 4294967295u;
    EXPECT_EQ(fixture::viaIndex(loaded, placed, r.contig, r.start, end),
              fixture::scan(placed, r.contig, r.start, end))
        << regionText(r);
  }
}

TEST(TabixOracle, TabixIndexLoadsAndAnswersThroughOurCode) {
  KORV_SKIP_WITHOUT_TOOLS("tabix");
  TempDir dir;
  std::string data = dir / "calls.vcf.gz";
  auto recs = records();
  auto placed = writeBgzf(data, recs, fixture::header(kContigs));
  int status = -1;
  test_support::runCommand("tabix -f -p vcf '" + data + "'", &status);
  ASSERT_EQ(status, 0);

  std::unique_ptr<GenomeIndex> index(createGenomeIndex(data.c_str(), IndexOptions()));
  ASSERT_TRUE(index->load(data.c_str()));
  EXPECT_EQ(index->format, "vcf");
  ASSERT_EQ(index->contigs.size(), 3u);
  EXPECT_EQ(index->recordCount > 0, true);
  for (const Region& r : kRegions) {
    uint32_t end = r.end ? r.end : 4294967295u;
    EXPECT_EQ(fixture::viaIndex(*index, placed, r.contig, r.start, end),
              fixture::scan(placed, r.contig, r.start, end))
        << regionText(r);
  }
}

// Shards bgzipped on their own and joined block-wise: their indexes merged
// through a BlockMap (and, for plain text, with none) give the index of the
// joined file.
TEST(TabixOracle, MergedShardIndexesEqualTheJoinedFile) {
  KORV_SKIP_WITHOUT_TOOLS("tabix");
  TempDir dir;
  auto recs = records();
  size_t cuts[] = {0, 1500, 4000, recs.size()};
  std::string joined = dir / "joined.vcf.gz";
  std::string joinedBytes;
  Tabix out(IndexOptions{"vcf", true, false});
  out.setContigs(contigList());
  GenomeIndex::ContigIndex* open = nullptr;
  std::vector<Record> all;
  for (int s = 0; s < 3; ++s) {
    std::vector<Record> part(recs.begin() + cuts[s], recs.begin() + cuts[s + 1]);
    std::string shardPath = dir / ("shard" + std::to_string(s) + ".vcf.gz");
    auto placed = writeBgzf(shardPath, part, "");
    std::string bytes = test_support::readFile(shardPath);
    bytes.resize(bytes.size() - 28);  // drop the end-of-file block
    int64_t base = static_cast<int64_t>(joinedBytes.size());
    joinedBytes += bytes;
    // Contig by contig, as the merger hands over per-contig shard indexes.
    size_t i = 0;
    while (i < placed.size()) {
      std::unique_ptr<GenomeIndex::ContigIndex> shard(out.newContigIndex(placed[i].rec.contig.c_str()));
      shard->setStartOffset(placed[i].begin);
      size_t j = i;
      for (; j < placed.size() && placed[j].rec.contig == placed[i].rec.contig; ++j) {
        shard->add(placed[j].rec.start0(), placed[j].rec.end0(), placed[j].end);
      }
      shard->finish();
      if (open && open->name != shard->name) {
        open->finish();
        out.addContigIndex(open);
        open = nullptr;
      }
      if (!open) {
        open = out.newContigIndex(shard->name.c_str());
        open->setStartOffset((base << 16) + shard->startOffset);
      }
      BlockMap map{{0, base << 16}};
      open->add(*shard, map);
      i = j;
    }
  }
  open->finish();
  out.addContigIndex(open);
  std::string shard0 = test_support::readFile(dir / "shard0.vcf.gz");
  joinedBytes += shard0.substr(shard0.size() - 28);  // one end-of-file block
  test_support::writeFile(joined, joinedBytes);

  // The index built directly over the joined file's records.
  Tabix whole(IndexOptions{"vcf", true, false});
  whole.setContigs(contigList());
  // Offsets of the joined file: re-place each shard's records with its base.
  std::vector<Placed> placedAll;
  {
    int64_t base = 0;
    for (int s = 0; s < 3; ++s) {
      std::string shardPath = dir / ("shard" + std::to_string(s) + ".vcf.gz");
      std::vector<Record> part(recs.begin() + cuts[s], recs.begin() + cuts[s + 1]);
      auto placed = fixture::placeBgzf(part, 0, shardPath + ".gzi");
      for (auto& p : placed) {
        p.begin += base << 16;
        p.end += base << 16;
        placedAll.push_back(p);
      }
      base += static_cast<int64_t>(test_support::readFile(shardPath).size()) - 28;
    }
  }
  fixture::build(whole, placedAll);

  for (auto& c : kContigs) {
    auto* a = static_cast<const Tabix::Index*>(out.find(c.first));
    auto* b = static_cast<const Tabix::Index*>(whole.find(c.first));
    ASSERT_EQ(a == nullptr, b == nullptr) << c.first;
    if (!a) continue;
    EXPECT_EQ(a->count, b->count) << c.first;
    EXPECT_EQ(a->endOffset, b->endOffset) << c.first;
    EXPECT_EQ(a->linear, b->linear) << c.first;
    // Chunks split at a shard seam touch; joined they are the same.
    auto norm = [](std::map<uint32_t, std::vector<Chunk>> bins) {
      for (auto& e : bins) mergeChunks(e.second, 0);
      return bins;
    };
    EXPECT_EQ(norm(a->bins), norm(b->bins)) << c.first;
  }

  ASSERT_TRUE(out.save(joined.c_str()));
  for (const Region& r : kRegions) {
    std::string got = test_support::runCommand("tabix '" + joined + "' " + regionText(r));
    EXPECT_EQ(got, scanLines(placedAll, r)) << regionText(r);
  }
}

// The merger's road: each shard's records written to its own block-gzip
// file, appended to the output with BGZFHandle::copy, and the shard indexes
// moved into the output's index through the BlockMap the copy fills.
TEST(TabixOracle, ShardsJoinedByBlockCopyMatchAReadOfTheOutput) {
  KORV_SKIP_WITHOUT_TOOLS("tabix", "bgzip");
  TempDir dir;
  auto recs = records();
  std::string data = dir / "out.vcf.gz";
  std::string head = fixture::header(kContigs);
  Tabix index(IndexOptions{"vcf", true, false});
  index.setContigs(contigList());
  {
    BGZFHandle out;
    ASSERT_EQ(out.openFile(data.c_str(), "w"), 0);
    ASSERT_EQ(out.puts(head.c_str()), static_cast<int64_t>(head.size()));
    GenomeIndex::ContigIndex* open = nullptr;
    // Shards cut across blocks and contigs; each holds records of one contig.
    size_t i = 0;
    int shardNo = 0;
    while (i < recs.size()) {
      size_t j = i;
      while (j < recs.size() && j - i < 1700 && recs[j].contig == recs[i].contig) ++j;
      std::string shardPath = dir / ("shard" + std::to_string(shardNo++) + ".vcf.gz");
      std::unique_ptr<GenomeIndex::ContigIndex> shard(index.newContigIndex(recs[i].contig.c_str()));
      {
        BGZFHandle w;
        ASSERT_EQ(w.openFile(shardPath.c_str(), "w"), 0);
        shard->setStartOffset(w.seek(0, 1));
        for (size_t k = i; k < j; ++k) {
          ASSERT_GT(w.puts(fixture::line(recs[k]).c_str()), 0);
          shard->add(recs[k].start0(), recs[k].end0(), w.seek(0, 1));
        }
        shard->finish();
        ASSERT_EQ(w.close(), 0);
      }
      if (open && open->name != shard->name) {
        open->finish();
        index.addContigIndex(open);
        open = nullptr;
      }
      if (!open) {
        open = index.newContigIndex(shard->name.c_str());
        open->setStartOffset(out.seek(0, 1));
      }
      BGZFHandle src;
      ASSERT_EQ(src.openFile(shardPath.c_str(), "r"), 0);
      BlockMap map;
      ASSERT_EQ(out.copy(&src, shard->startOffset, shard->endOffset, &map), 0);
      ASSERT_FALSE(map.empty());
      open->add(*shard, map);
      i = j;
    }
    open->finish();
    index.addContigIndex(open);
    ASSERT_EQ(out.close(), 0);
  }
  ASSERT_TRUE(index.save(data.c_str()));

  // Where the records really lie: read the output line by line.
  std::vector<Placed> placed;
  {
    BGZFHandle in;
    ASSERT_EQ(in.openFile(data.c_str(), "r"), 0);
    char buf[4096];
    size_t k = 0;
    for (;;) {
      int64_t begin = in.seek(0, 1);
      int64_t n = in.read_until(buf, sizeof buf, '\n');
      if (n <= 0) break;
      if (buf[0] == '#') continue;
      ASSERT_LT(k, recs.size());
      ASSERT_EQ(std::string(buf, n), fixture::line(recs[k]));
      placed.push_back({recs[k++], begin, in.seek(0, 1)});
    }
    ASSERT_EQ(k, recs.size());
  }
  Tabix whole(IndexOptions{"vcf", true, false});
  whole.setContigs(contigList());
  fixture::build(whole, placed);

  // A writer reports the end of a block it has not closed yet as (block,
  // length); a reader reports the same position as (next block, 0). Compare
  // positions in the reader's form, from the block list bgzip finds.
  test_support::runCommand("bgzip -r '" + data + "'");
  std::string gzi = test_support::readFile(data + ".gzi");
  std::map<int64_t, std::pair<int64_t, int64_t>> blockEnd;  // address -> (length, next)
  {
    std::vector<std::pair<int64_t, int64_t>> list{{0, 0}};
    auto u64 = [&](size_t at) {
      uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(gzi[at + b]);
      return static_cast<int64_t>(v);
    };
    for (size_t at = 8; at + 16 <= gzi.size(); at += 16) list.emplace_back(u64(at), u64(at + 8));
    // The end-of-file block follows the last data block.
    int64_t total = static_cast<int64_t>(fixture::text(head, recs).size());
    list.emplace_back(static_cast<int64_t>(test_support::readFile(data).size()) - 28, total);
    for (size_t b = 0; b + 1 < list.size(); ++b) {
      blockEnd[list[b].first] = {list[b + 1].second - list[b].second, list[b + 1].first};
    }
  }
  auto canon = [&](int64_t v) {
    auto it = blockEnd.find(v >> 16);
    if (it != blockEnd.end() && (v & 0xffff) == it->second.first) return it->second.second << 16;
    return v;
  };
  auto norm = [&](const Tabix::Index& ci) {
    auto bins = ci.bins;
    for (auto& e : bins) {
      for (auto& c : e.second) c = Chunk(canon(c.first), canon(c.second));
      mergeChunks(e.second, 0);
    }
    return bins;
  };
  for (auto& c : kContigs) {
    auto* a = static_cast<const Tabix::Index*>(index.find(c.first));
    auto* b = static_cast<const Tabix::Index*>(whole.find(c.first));
    ASSERT_EQ(a == nullptr, b == nullptr) << c.first;
    if (!a) continue;
    EXPECT_EQ(a->count, b->count) << c.first;
    EXPECT_EQ(a->linear, b->linear) << c.first;
    EXPECT_EQ(norm(*a), norm(*b)) << c.first;
  }
  for (const Region& r : kRegions) {
    std::string got = test_support::runCommand("tabix '" + data + "' " + regionText(r));
    EXPECT_EQ(got, scanLines(placed, r)) << regionText(r);
  }
}

}  // namespace
