#pragma once
// Synthetic active regions for the assembly tests and benchmarks: a random
// reference, haplotypes made by applying variants to it, and reads sampled
// from the haplotypes at a given depth and error rate, each with the CIGAR
// of its true placement on the reference.

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembly/readthreading/read_threading_assembler.h"
#include "algo/assembly/read_test_support.h"

namespace asmtest {

struct Variant {
  int pos;          // 0-based reference position of the first changed base
  std::string ref;  // replaced reference bases ("" for a pure insertion)
  std::string alt;
};

// A haplotype: its bases and, per base, the reference position it sits on
// (-1 for inserted bases).
struct SyntheticHaplotype {
  std::string bases;
  std::vector<int> refPos;
};

inline std::string randomBases(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Variants sorted by position, not overlapping.
inline SyntheticHaplotype applyVariants(const std::string& ref, const std::vector<Variant>& variants) {
  SyntheticHaplotype h;
  int r = 0;
  for (const Variant& v : variants) {
    for (; r < v.pos; ++r) {
      h.bases += ref[r];
      h.refPos.push_back(r);
    }
    // Substituted bases keep reference positions while both have them.
    size_t common = std::min(v.ref.size(), v.alt.size());
    for (size_t i = 0; i < v.alt.size(); ++i) {
      h.bases += v.alt[i];
      h.refPos.push_back(i < common ? v.pos + static_cast<int>(i) : -1);
    }
    r = v.pos + static_cast<int>(v.ref.size());
  }
  for (; r < static_cast<int>(ref.size()); ++r) {
    h.bases += ref[r];
    h.refPos.push_back(r);
  }
  return h;
}

struct SyntheticRead {
  std::string bases;
  std::vector<uint8_t> quals;
  int refStart;       // 0-based on the reference
  std::string cigar;  // true placement; leading/trailing insertions soft-clipped
};

// CIGAR text of hap[s, e) from the per-base reference positions.
inline SyntheticRead placeRead(const SyntheticHaplotype& h, int s, int e) {
  SyntheticRead r;
  r.bases = h.bases.substr(s, e - s);
  r.quals.assign(e - s, 30);
  std::vector<std::pair<int, char>> ops;
  auto push = [&](int n, char op) {
    if (!ops.empty() && ops.back().second == op)
      ops.back().first += n;
    else
      ops.emplace_back(n, op);
  };
  int prev = -1;
  r.refStart = -1;
  for (int i = s; i < e; ++i) {
    int p = h.refPos[i];
    if (p < 0) {
      push(1, r.refStart < 0 ? 'S' : 'I');
      continue;
    }
    if (r.refStart < 0) r.refStart = p;
    if (prev >= 0 && p > prev + 1) push(p - prev - 1, 'D');
    push(1, 'M');
    prev = p;
  }
  if (!ops.empty() && ops.back().second == 'I') ops.back().second = 'S';
  for (auto& [n, op] : ops) r.cigar += std::to_string(n) + op;
  return r;
}

// Reads of `readLength` from each haplotype, `depth`x over the region in
// total (split evenly between the haplotypes), with substitution errors
// at `errorRate`; sorted by reference start.
inline std::vector<SyntheticRead> sampleReads(const std::vector<SyntheticHaplotype>& haps, int readLength,
                                              int depth, double errorRate, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<SyntheticRead> reads;
  for (const SyntheticHaplotype& h : haps) {
    int n = static_cast<int>(h.bases.size()) * depth / readLength / static_cast<int>(haps.size());
    int span = static_cast<int>(h.bases.size()) - readLength;
    for (int i = 0; i < n; ++i) {
      // Evenly spread starts with jitter, so that both ends are covered.
      int s = span <= 0 ? 0 : static_cast<int>((static_cast<int64_t>(i) * span) / std::max(1, n - 1));
      s = std::min(span, std::max(0, s + static_cast<int>(rng() % 7) - 3));
      SyntheticRead r = placeRead(h, s, s + readLength);
      for (char& c : r.bases)
        if (std::uniform_real_distribution<double>(0, 1)(rng) < errorRate) {
          char o = c;
          while (c == o) c = "ACGT"[rng() % 4];
        }
      reads.push_back(std::move(r));
    }
  }
  std::stable_sort(reads.begin(), reads.end(),
                   [](const SyntheticRead& a, const SyntheticRead& b) { return a.refStart < b.refStart; });
  return reads;
}

// The region as an assembler input: the reference haplotype over the
// whole reference and the reads as plain sequences of one sample.
struct SyntheticRegion {
  std::string ref;
  std::vector<SyntheticRead> reads;
  std::unique_ptr<Haplotype> refHap;
  std::vector<ReadSequence> sequences;
  const char* contig = "chr20";
  int start = 10000;

  SyntheticRegion(std::string r, std::vector<SyntheticRead> rd) : ref(std::move(r)), reads(std::move(rd)) {
    static const char* const kSample = "NA12878";
    refHap = std::make_unique<Haplotype>(ref.data(), ref.size());
    refHap->isRef = true;
    refHap->loc.contigName = contig;
    refHap->loc.start = start;
    refHap->loc.end = start + static_cast<int>(ref.size());
    refHap->cigar.append(static_cast<int32_t>(ref.size()), BAM_CMATCH);
    for (const SyntheticRead& s : reads)
      sequences.push_back(ReadSequence{s.bases.data(), s.quals.data(), static_cast<int>(s.bases.size()),
                                       kSample, "read"});
  }
};

// Bases of every haplotype held, in order.
inline std::vector<std::string> heldBases(const AssembledHaplotypes& out) {
  std::vector<std::string> v;
  for (const Haplotype* h : out.haplotypes) v.emplace_back(h->bases, h->len);
  return v;
}

// Runs the read-threading assembler on a region.
inline std::vector<std::string> assembleRegion(const SyntheticRegion& region,
                                               const ReadThreadingSettings& settings = {},
                                               std::vector<int>* triedK = nullptr) {
  ReadThreadingAssembler assembler(settings);
  auto set = assembler.addReads(region.sequences, *region.refHap, {});
  AssembledHaplotypes out;
  assembler.assemble(*set, *region.refHap, out);
  if (triedK) *triedK = assembler.triedKmerSizes;
  return heldBases(out);
}

}  // namespace asmtest
