// .tbi indexes checked against the tabix tool: ours must answer tabix's
// queries exactly as a scan of the file does, and tabix's must load and
// answer through our code.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "feature_index_fixture.h"
#include "readdata/tabix.h"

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
  fixture::writeFile(plain, fixture::text(head, recs));
  fixture::run("bgzip -f -i '" + plain + "'");
  return fixture::placeBgzf(recs, head.size(), path + ".gzi");
}

std::vector<Contig> contigList() {
  std::vector<Contig> list;
  for (auto& c : kContigs) list.push_back({c.first.c_str(), 0, c.second});
  return list;
}

TEST(TabixOracle, OurIndexAnswersTabixLikeAScan) {
  fixture::TempDir dir;
  std::string data = dir / "calls.vcf.gz";
  auto recs = records();
  std::string head = fixture::header(kContigs);
  auto placed = writeBgzf(data, recs, head);

  std::unique_ptr<GenomeIndex> index(createGenomeIndex(data.c_str(), IndexOptions{"vcf", false, false}));
  ASSERT_NE(dynamic_cast<Tabix*>(index.get()), nullptr);
  index->setContigs(contigList());
  fixture::build(*index, placed);
  ASSERT_TRUE(index->save(data.c_str()));

  EXPECT_EQ(fixture::run("tabix -l '" + data + "'"), "chr1\nchr2\nchr3\n");
  for (const Region& r : kRegions) {
    int status = -1;
    std::string got = fixture::run("tabix '" + data + "' " + regionText(r), &status);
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
  fixture::TempDir dir;
  std::string data = dir / "calls.vcf.gz";
  auto recs = records();
  auto placed = writeBgzf(data, recs, fixture::header(kContigs));
  int status = -1;
  fixture::run("tabix -f -p vcf '" + data + "'", &status);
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
  fixture::TempDir dir;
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
    std::string bytes = fixture::readFile(shardPath);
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
  std::string shard0 = fixture::readFile(dir / "shard0.vcf.gz");
  joinedBytes += shard0.substr(shard0.size() - 28);  // one end-of-file block
  fixture::writeFile(joined, joinedBytes);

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
      base += static_cast<int64_t>(fixture::readFile(shardPath).size()) - 28;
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
    std::string got = fixture::run("tabix '" + joined + "' " + regionText(r));
    EXPECT_EQ(got, scanLines(placedAll, r)) << regionText(r);
  }
}

}  // namespace
