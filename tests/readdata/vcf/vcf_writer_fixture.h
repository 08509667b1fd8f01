#pragma once

// Drives the VCF writers the way the variant-caller engines and the merger
// do: a small synthetic genome, an engine that turns one shard of it into
// records and reference blocks in a temp file (or straight into a master),
// and helpers to read outputs back and to run the command-line oracles.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "readdata/vcf/vcf_line.h"
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/vcf/gvcf_block.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/gvcf_writer.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_header.h"
#include "test_support.h"
#include "readdata/vcf/vcf_record.h"
#include "readdata/vcf/vcf_writer.h"

namespace vcftest {

// One reference position of the synthetic genome.
struct Site {
  bool variant = false;
  bool covered = false;  // inside the REF span of an earlier variant
  int refLen = 1;        // variants only
  int gq = 0;
  int dp = 0;
  char base = 'A';
};

struct Genome {
  std::vector<std::pair<std::string, uint32_t>> contigs;
  std::map<std::string, std::vector<Site>> sites;
  std::string bases;  // backing text for REF alleles, per site
};

// Deterministic genome: GQ moves in runs so that blocks of one band form
// and break; variants every so often, some spanning several bases; the
// last contig has no variants at all.
inline Genome makeGenome() {
  Genome g;
  g.contigs = {{"chr1", 2600}, {"chr2", 1100}, {"chr3", 400}};
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  const char acgt[] = "ACGT";
  for (auto& [name, len] : g.contigs) {
    auto& v = g.sites[name];
    v.resize(len);
    int gq = 35, covered = 0;
    for (uint32_t p = 0; p < len; ++p) {
      Site& s = v[p];
      s.base = acgt[next() % 4];
      if (next() % 23 == 0) gq = int(next() % 60);
      s.gq = gq;
      s.dp = 10 + int(next() % 5);
      if (covered > 0) {
        s.covered = true;
        --covered;
      } else if (name != "chr3" && next() % 41 == 0) {
        s.variant = true;
        s.refLen = next() % 4 == 0 ? 3 : 1;
        covered = s.refLen - 1;
      }
    }
  }
  return g;
}

inline VCFHeader makeHeader(const Genome& g, bool gvcf) {
  VCFHeader h;
  for (auto& [name, len] : g.contigs)
    h.addEntry("contig", name.c_str(), "length", std::to_string(len).c_str(), nullptr);
  h.addInfo("DP", "1", "Integer", "\"Approximate read depth\"");
  h.addStandardFormat("GT");
  h.addStandardFormat("DP");
  h.addStandardFormat("GQ");
  h.addStandardFormat("PL");
  if (gvcf) {
    h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
    h.addEntry("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele\"",
               nullptr);
  }
  h.addLine("source", "vcf_writer_test");
  h.addSample("S1");
  return h;
}

// Band of a GQ among the bounds 0, 10, 20, 30, 100.
inline void bandOf(int gq, int& low, int& high) {
  static const int bounds[] = {0, 10, 20, 30, 100};
  low = 0;
  high = 100;
  for (int b : bounds) {
    if (b > gq) {
      high = b;
      return;
    }
    low = b;
  }
}

// One shard of the traversal: [begin, end) of a contig.
struct Shard {
  std::string contig;
  uint32_t begin, end;
};

// Cuts every contig into n shards of nearly equal size.
inline std::vector<Shard> cutShards(const Genome& g, int n) {
  std::vector<Shard> out;
  for (auto& [name, len] : g.contigs)
    for (int i = 0; i < n; ++i) {
      const uint32_t b = uint32_t(uint64_t(len) * i / n), e = uint32_t(uint64_t(len) * (i + 1) / n);
      if (b < e) out.push_back({name, b, e});
    }
  return out;
}

// The engine's part: writes the shard's records (and, in GVCF mode, its
// complete reference blocks) to w->out with index entries. With holdFirst
// the first completed block is kept out of the file, as sharded engines do;
// the block still open at the shard's end is returned in `last` unless the
// shard ends at its interval's end (intervalEnd).
class ShardEngine {
 public:
  ShardEngine(const Genome& g, const VCFHeader& h, bool gvcf) : g_(g), h_(h), gvcf_(gvcf) {}

  void run(VCFWriter* w, const Shard& s, uint32_t intervalEnd, bool holdFirst, GQBlock& first,
           GQBlock& last) {
    w_ = w;
    contig_ = s.contig;
    haveFirst_ = !holdFirst;
    open_.clearAt(0);
    first_.clearAt(0);
    const auto& sites = g_.sites.at(s.contig);
    for (uint32_t p = s.begin; p < s.end; ++p) {
      const Site& site = sites[p];
      if (site.covered) continue;
      if (site.variant) {
        if (!open_.empty()) {
          flush();
        } else if (!haveFirst_) {
          first_.clearAt(p);
          haveFirst_ = true;
        }
        writeVariant(p, site);
        open_.clearAt(0);
        open_.start = p + uint32_t(site.refLen);  // skipping over the REF span
        open_.end = p;
      } else if (gvcf_) {
        addReference(p, site);
      }
    }
    if (!open_.empty() && s.end == intervalEnd) flush();
    if (!haveFirst_) {
      if (!open_.empty()) {
        first_.clearAt(open_.start);
      } else {
        first_.clearAt(s.end);
        open_.clearAt(s.end);
      }
    }
    first = std::move(first_);
    last = std::move(open_);
    first_ = GQBlock();
    open_ = GQBlock();
  }

 private:
  void addReference(uint32_t p, const Site& site) {
    if (open_.start > open_.end) {
      const uint32_t at = open_.start;
      open_.clearAt(at);
      if (p > at) open_.clearAt(p);
    } else if (open_.end < p) {
      if (!open_.empty()) flush();
      open_.clearAt(p);
    }
    if (site.gq < open_.gqLow || site.gq >= open_.gqHigh) {
      open_.end = p;
      if (!open_.empty()) flush();
      bandOf(site.gq, open_.gqLow, open_.gqHigh);
      open_.start = p;
      open_.end = p;
    }
    open_.gq.push_back(site.gq);
    open_.dp.push_back(site.dp);
    const int pl[3] = {0, site.gq, 2 * site.gq + site.dp};
    if (open_.minPL.empty()) open_.minPL.assign(3, 2147483647);
    for (int i = 0; i < 3; ++i) open_.minPL[size_t(i)] = std::min(open_.minPL[size_t(i)], pl[i]);
    open_.bases.push_back(site.base);
    open_.end = p + 1;
  }

  void flush() {
    if (!haveFirst_) {
      first_ = open_;
      haveFirst_ = true;
    } else {
      VCFRecord rec(open_, contig_.c_str(), h_.getSamples()[0].c_str());
      VCFWriter::IndexUpdater update(w_, uint32_t(rec.pos), uint32_t(rec.end));
      rec.write(w_->out, h_.getSamples());
    }
    open_.clearAtEnd();
  }

  void writeVariant(uint32_t p, const Site& site) {
    const auto& sites = g_.sites.at(contig_);
    refText_.clear();
    for (int i = 0; i < site.refLen; ++i) refText_ += sites[p + uint32_t(i)].base;
    VCFRecord r;
    r.chrom = contig_;
    r.pos = int(p);
    r.end = int(p) + site.refLen;
    r.ref = Allele(refText_.c_str(), site.refLen);
    r.alts.push_back(site.refLen == 1 ? Allele(site.base == 'T' ? "C" : "T", 1) : Allele(refText_.c_str(), 1));
    if (gvcf_) r.alts.push_back(Allele::NON_REF);
    r.qual = 10.0 + site.gq;
    r.addInfoInt("DP", site.dp);
    r.addFormat("S1", "GT", "%s", "0/1");
    r.addFormatInt("S1", "DP", site.dp);
    r.addFormatInt("S1", "GQ", site.gq);
    VCFWriter::IndexUpdater update(w_, uint32_t(r.pos), uint32_t(r.end));
    r.write(w_->out, h_.getSamples());
  }

  const Genome& g_;
  const VCFHeader& h_;
  bool gvcf_;
  VCFWriter* w_ = nullptr;
  std::string contig_;
  std::string refText_;
  bool haveFirst_ = false;
  GQBlock open_, first_;
};

using test_support::readFile;

// Output of a shell command (stdout only) and its exit status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  return test_support::runCommand(cmd, status);
}

inline std::vector<Contig> contigList(const Genome& g) {
  std::vector<Contig> list;
  for (auto& [name, len] : g.contigs) list.push_back(Contig{name.c_str(), 0, len});
  return list;
}

inline uint32_t contigLength(const Genome& g, const std::string& name) {
  for (auto& [n, len] : g.contigs)
    if (n == name) return len;
  return 0;
}

inline VCFWriter* newWriter(bool gvcfWriter) {
  return gvcfWriter ? new GVCFWriter("test") : new VCFWriter("test");
}

// The unsharded reference: one engine per contig writing straight into the
// master, which registers each contig index itself.
inline void writeDirect(const std::string& path, const Genome& g, bool gvcf) {
  VCFHeader h = makeHeader(g, gvcf);
  std::unique_ptr<VCFWriter> w(newWriter(gvcf));
  w->gvcf = gvcf;
  w->open(path.c_str());
  w->index->setContigs(contigList(g));
  w->writeHeader(h);
  ShardEngine engine(g, h, gvcf);
  for (auto& [name, len] : g.contigs) {
    w->startContig(name.c_str());
    GQBlock first, last;
    engine.run(w.get(), Shard{name, 0, len}, len, false, first, last);
    VCFWriter::Result local;
    w->endContig(&local);
    if (local.contigIndex->count > 0) {
      w->index->addContigIndex(local.contigIndex);
      local.contigIndex = nullptr;
    }
  }
  w->close();
}

// Engines on three threads, each with its own clone and one temp file per
// shard; the master merges the shards in order, as the merger thread does.
// `interval` bounds the traversal (a partial run covers only part of it).
inline void writeSharded(const std::string& path, const std::string& tempDir, const Genome& g,
                  bool gvcf, bool gvcfWriter, const std::vector<Shard>& shards, bool sharded,
                  VCFWriter* master = nullptr) {
  VCFHeader h = makeHeader(g, gvcf);
  std::unique_ptr<VCFWriter> own;
  if (!master) {
    own.reset(newWriter(gvcfWriter));
    master = own.get();
  }
  master->gvcf = gvcf;
  master->sharded = sharded;
  master->open(path.c_str());
  master->index->setContigs(contigList(g));
  master->writeHeader(h);

  struct Done {
    std::unique_ptr<VCFWriter::Result> result;
    std::string temp;
  };
  std::vector<Done> done(shards.size());
  const size_t workers = std::min<size_t>(3, shards.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < workers; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<VCFWriter> clone(master->clone());
      ShardEngine engine(g, h, gvcf);
      for (size_t k = t; k < shards.size(); k += workers) {
        const Shard& s = shards[k];
        done[k].temp = tempDir + "/" + std::filesystem::path(path).filename().string() + "_shard" +
                       std::to_string(k);
        clone->open(done[k].temp.c_str());
        clone->startContig(s.contig.c_str());
        auto* r = new GVCFWriter::Result;
        engine.run(clone.get(), s, contigLength(g, s.contig), true, r->firstBlock, r->lastBlock);
        clone->endContig(r);
        clone->close();
        done[k].result.reset(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& d : done) {
    master->mergeTempFile(d.result.get(), d.temp.c_str());
    std::remove(d.temp.c_str());
    d.result.reset();
  }
  master->close();
}

// Data lines of a VCF, as bcftools prints them.
inline std::string bcftoolsBody(const std::string& path, int* status = nullptr) {
  return run("bcftools view -H '" + path + "' 2>&1", status);
}

inline std::string plainText(const std::string& path) {
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0)
    return run("bgzip -dc '" + path + "'");
  return readFile(path);
}

// Lines overlapping [begin, end) of a contig, found by scanning the text.
inline std::vector<std::string> scanRegion(const std::string& text, const std::string& contig,
                                    uint32_t begin, uint32_t end) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string copy = line;
    VCFLine l;
    if (l.parse(copy.data()) != 0) continue;
    if (contig == l.text && l.pos < end && std::max(l.end, l.pos + 1) > begin)
      out.push_back(line);
  }
  return out;
}

// The same lines found through the output's index.
inline std::vector<std::string> queryRegion(const std::string& path, const std::string& contig,
                                     uint32_t begin, uint32_t end) {
  std::vector<std::string> out;
  std::unique_ptr<GenomeIndex> idx(createGenomeIndex(path.c_str(), IndexOptions{}));
  EXPECT_TRUE(idx->load(path.c_str())) << path;
  const GenomeIndex::ContigIndex* ci = idx->find(contig);
  if (!ci) return out;
  std::vector<Chunk> chunks;
  if (!ci->query(begin, end, chunks)) return out;
  std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
  std::set<std::string> seen;
  for (const Chunk& c : chunks) {
    in->seek(c.first, 0);
    char buf[65536];
    while (in->seek(0, 1) < c.second) {
      const long n = in->read_until(buf, sizeof buf, '\n');
      if (n <= 0) break;
      std::string line(buf, size_t(n));
      if (line.back() == '\n') line.pop_back();
      std::string copy = line;
      VCFLine l;
      if (line[0] == '#' || l.parse(copy.data()) != 0) continue;
      if (contig == l.text && l.pos < end && std::max(l.end, l.pos + 1) > begin &&
          seen.insert(line).second)
        out.push_back(line);
    }
  }
  return out;
}

// The contig list a reader gets from the file's index, one name per line.
inline std::string cachedContigs(const std::string& path) {
  VCFCache cache(path.c_str());
  std::string names;
  for (const Contig& c : cache.getContigs()) names += std::string(c.name) + "\n";
  return names;
}

inline void expectRegionQueriesMatchScan(const std::string& path, const Genome& g) {
  const std::string text = plainText(path);
  for (auto& [name, len] : g.contigs)
    for (uint32_t b : {0u, 117u, len / 2, len - 40})
      for (uint32_t width : {1u, 60u, 900u}) {
        const uint32_t e = std::min(len, b + width);
        EXPECT_EQ(queryRegion(path, name, b, e), scanRegion(text, name, b, e))
            << path << " " << name << ":" << b << "-" << e;
      }
}

}  // namespace vcftest
