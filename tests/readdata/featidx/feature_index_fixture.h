#pragma once

// Test-only stand-in for the variant writers and readers: writes VCF
// records, feeds an index the way a writer does, and answers region queries
// through an index the way a reader does, next to a plain scan.

#include <set>
#include <string>
#include <vector>

#include "readdata/featidx/genome_index.h"
#include "test_support.h"

namespace fixture {

struct Record {
  std::string contig;
  uint32_t pos;      // 1-based
  uint32_t refLen;   // reference allele length
  uint32_t end = 0;  // INFO END (1-based inclusive), 0 when absent
  uint32_t start0() const { return pos - 1; }
  uint32_t end0() const { return end ? end : pos - 1 + refLen; }
};

// Where each record lies in the data file: [begin, end) offsets.
struct Placed {
  Record rec;
  int64_t begin, end;
};

inline std::string header(const std::vector<std::pair<std::string, uint32_t>>& contigs) {
  std::string h = "##fileformat=VCFv4.2\n";
  for (auto& c : contigs) h += "##contig=<ID=" + c.first + ",length=" + std::to_string(c.second) + ">\n";
  h += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  return h;
}

inline std::string line(const Record& r) {
  std::string ref(r.refLen, 'A');
  std::string info = r.end ? "END=" + std::to_string(r.end) : ".";
  return r.contig + "\t" + std::to_string(r.pos) + "\t.\t" + ref + "\t<X>\t.\tPASS\t" + info + "\n";
}

inline std::string text(const std::string& head, const std::vector<Record>& recs) {
  std::string t = head;
  for (auto& r : recs) t += line(r);
  return t;
}

// Plain-file offsets of every record after a header of `headLen` bytes.
inline std::vector<Placed> placePlain(const std::vector<Record>& recs, int64_t headLen) {
  std::vector<Placed> out;
  int64_t at = headLen;
  for (auto& r : recs) {
    int64_t next = at + static_cast<int64_t>(line(r).size());
    out.push_back({r, at, next});
    at = next;
  }
  return out;
}

// Virtual offsets of every record of a bgzipped copy of the text, from the
// block index that bgzip writes beside it ("<gz>.gzi": block count, then
// (compressed, uncompressed) start pairs of every block after the first).
// An offset at a block's end reads as the next block's start, as BGZF
// readers report it; the end of the data is the end-of-file block's start.
inline std::vector<Placed> placeBgzf(const std::vector<Record>& recs, int64_t headLen,
                                     const std::string& gziPath) {
  std::string gzi = test_support::readFile(gziPath);
  int64_t eofBlock = static_cast<int64_t>(test_support::readFile(gziPath.substr(0, gziPath.size() - 4)).size()) - 28;
  std::vector<std::pair<int64_t, int64_t>> blocks{{0, 0}};
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(gzi[at + i]);
    return static_cast<int64_t>(v);
  };
  uint64_t n = gzi.size() >= 8 ? u64(0) : 0;
  for (uint64_t i = 0; i < n && 8 + 16 * (i + 1) <= gzi.size(); ++i) {
    blocks.emplace_back(u64(8 + 16 * i), u64(16 + 16 * i));
  }
  auto virt = [&](int64_t u) {
    size_t b = 0;
    while (b + 1 < blocks.size() && blocks[b + 1].second <= u) ++b;
    return (blocks[b].first << 16) | (u - blocks[b].second);
  };
  std::vector<Placed> out = placePlain(recs, headLen);
  int64_t dataEnd = out.empty() ? headLen : out.back().end;
  for (auto& p : out) {
    p.begin = virt(p.begin);
    p.end = p.end == dataEnd ? eofBlock << 16 : virt(p.end);
  }
  return out;
}

// Feeds the records to a new index the way a writer does. `dataEnd` is the
// offset just after the header, where the first contig's records begin.
inline void build(GenomeIndex& index, const std::vector<Placed>& placed) {
  GenomeIndex::ContigIndex* open = nullptr;
  for (auto& p : placed) {
    if (open && open->name != p.rec.contig) {
      open->finish();
      index.addContigIndex(open);
      open = nullptr;
    }
    if (!open) {
      open = index.newContigIndex(p.rec.contig.c_str());
      open->setStartOffset(p.begin);
    }
    open->add(p.rec.start0(), p.rec.end0(), p.end);
  }
  if (open) {
    open->finish();
    index.addContigIndex(open);
  }
}

// Record numbers overlapping [start, end) by a scan of all records.
inline std::set<size_t> scan(const std::vector<Placed>& placed, const std::string& contig,
                             uint32_t start, uint32_t end) {
  std::set<size_t> hits;
  for (size_t i = 0; i < placed.size(); ++i) {
    const Record& r = placed[i].rec;
    if (r.contig == contig && r.start0() < end && r.end0() > start) hits.insert(i);
  }
  return hits;
}

// Record numbers found by reading the chunks an index hands out for the
// range, as a reader does: every record that begins inside a chunk is read
// and kept when it overlaps the range.
inline std::set<size_t> viaIndex(const GenomeIndex& index, const std::vector<Placed>& placed,
                                 const std::string& contig, uint32_t start, uint32_t end) {
  std::set<size_t> hits;
  const GenomeIndex::ContigIndex* ci = index.find(contig);
  if (!ci) return hits;
  std::vector<Chunk> chunks;
  if (!ci->query(start, end, chunks)) return hits;
  for (auto& c : chunks) {
    for (size_t i = 0; i < placed.size(); ++i) {
      const Placed& p = placed[i];
      if (p.begin >= c.first && p.begin < c.second && p.rec.contig == contig &&
          p.rec.start0() < end && p.rec.end0() > start) {
        hits.insert(i);
      }
    }
  }
  return hits;
}

}  // namespace fixture
