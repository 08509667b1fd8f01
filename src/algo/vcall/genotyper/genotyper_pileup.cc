// The Genotyper's per-base likelihood table and the pileup that adds its
// rows, read base by read base, into per-sample, per-position sums.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "algo/vcall/genotyper/genotyper.h"
#include "base/log_math.h"
#include "base/profile.h"
#include "readdata/reads/read.h"

// Turns qualities and bases into log10 genotype likelihoods once, so that the pileup adds ready
// rows instead of taking logarithms per read base. LookupTable::init must come first, since it
// fills both the rows and the shared baseCode map, and Engine::resetPileup must clear the sums
// before a window's reads are added. pileupReads scores reads singly, while pileupPairs scores the
// overlap of two reads jointly; both walk blocks narrowed by startBlocks. The sums are kept per
// sample, but the two counters of a position, bases and deletions, are shared by all samples.
unsigned char baseCode[256];

void initBaseCode() {
  // Any byte other than upper-case A, C, G or T maps to 4, lower-case letters included, so callers
  // check for a code of at most 3 before using it as an index.
  std::memset(baseCode, 4, sizeof baseCode);
  baseCode[uint8_t('A')] = 0;
  baseCode[uint8_t('C')] = 1;
  baseCode[uint8_t('G')] = 2;
  baseCode[uint8_t('T')] = 3;
}

namespace {

// Template base l given allele k: diploid samples allow for a small chance
// that the template itself differs (PCR or library error).
double templateChance(int ploidy, int l, int k) {
  if (ploidy != 2) return l == k ? 1.0 : 0.0;
  return l == k ? 0.9999 : 0.0001 / 3;
}

// Reading base b from template base l at quality q; quality 0 in a pair
// means "no information" and gives 1.
double readChance(int q, int b, int l, bool zeroIsUninformative) {
  if (q == 0 && zeroIsUninformative) return 1.0;
  const double e = std::pow(10.0, -q / 10.0);
  return b == l ? 1 - e : e / 3;
}

void* alignedAlloc(size_t bytes);

// The diploid table is ~88 MB written once; on huge pages the first touch
// costs a fraction of what 4 kB pages do.
double* tableAlloc(size_t bytes) {
  constexpr size_t kHuge = size_t(1) << 21;
  if (bytes < kHuge) return static_cast<double*>(alignedAlloc(bytes));
  // At ten doubles a row the diploid table takes 83,968,000 bytes, which rounds up to 41 pages of
  // 2 MiB.
  const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  void* p = nullptr;
  if (posix_memalign(&p, kHuge, rounded) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p, rounded, MADV_HUGEPAGE);  // advice only; failure changes nothing
#endif
  return static_cast<double*>(p);
}

void* alignedAlloc(size_t bytes) {
  void* p = nullptr;
  // The floor of 16 bytes gives a zero-byte request a real block too. The contents are
  // uninitialised.
  if (posix_memalign(&p, 16, std::max<size_t>(bytes, 16)) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

Genotyper::LookupTable::~LookupTable() = default;

// All rows lie in one block: 256 x 4 single-read rows, followed for ploidy 2 by 256 x 256 x 16
// pair rows. `row` moves through it in the order of the loops, and singleRows and pairRows point
// into it, so they are valid only while `values` holds that block.
void Genotyper::LookupTable::init(const Param& param) {
  PROFILE_SCOPE(t, "init_lookup");
  initBaseCode();
  ploidy = param.ploidy;
  minBaseQual = param.minBaseQual;
  const int genotypes = int(GenotypeIndex::genotypeCount(4, ploidy));
  // Rounded up to an even count because addLikelihoodRow adds two entries per step: ploidy 4 has
  // 35 genotypes and a stride of 36.
  stride = (genotypes + 1) & ~1;
  const size_t rows = 1024 + (ploidy == 2 ? size_t(1) << 20 : 0);
  // Drops an earlier table before the new one is allocated, so a repeated init does not hold both
  // at once.
  values.reset();
  values.reset(tableAlloc(rows * size_t(stride) * sizeof(double)));
  singleRows.assign(1024, nullptr);
  pairRows.assign(ploidy == 2 ? size_t(1) << 20 : 0, nullptr);

  // Genotype copies per allele, in GenotypeIndex order.
  std::vector<std::array<int, 4>> counts;
  GenotypeIndex gi(3, ploidy);
  for (; gi.index >= 0; gi.next()) counts.push_back({gi.counts[0], gi.counts[1], gi.counts[2], gi.counts[3]});
  const double log10Ploidy = log10_int(ploidy);

  double* row = values.get();
  for (int q = 0; q < 256; ++q)
    for (int b = 0; b < 4; ++b, row += stride) {
      double chance[4];
      for (int k = 0; k < 4; ++k) {
        chance[k] = 0;
        // Sums over the unseen template base l. For a diploid sample at quality 30, a read base
        // equal to allele k gets 0.9999 * 0.999 plus a tiny remainder, about 0.9989.
        for (int l = 0; l < 4; ++l) chance[k] += templateChance(ploidy, l, k) * readChance(q, b, l, false);
      }
      for (size_t g = 0; g < counts.size(); ++g) {
        double s = 0;
        for (int k = 0; k < 4; ++k) s += counts[g][size_t(k)] * chance[k];
        // Each copy in the genotype is equally likely to be the one read, hence the average over
        // ploidy. At quality 30 a diploid heterozygote holding the read base gets about (0.9989 +
        // 0.0004) / 2, which is -0.301 in log10.
        row[g] = std::log10(s) - log10Ploidy;
      }
      // The padding entry is zero, so adding it leaves the padding of the sums at zero.
      for (int g = int(counts.size()); g < stride; ++g) row[g] = 0;
      singleRows[size_t(q) * 4 + size_t(b)] = row;
    }
  if (ploidy != 2) return;
  // E[q][b][l] once, then the joint rows of two reads of one template base.
  std::vector<double> e(256 * 16);
  for (int q = 0; q < 256; ++q)
    for (int b = 0; b < 4; ++b)
      for (int l = 0; l < 4; ++l) e[size_t(q) * 16 + size_t(b) * 4 + size_t(l)] = readChance(q, b, l, true);
  for (int q1 = 0; q1 < 256; ++q1)
    for (int q2 = 0; q2 < 256; ++q2)
      for (int b1 = 0; b1 < 4; ++b1)
        for (int b2 = 0; b2 < 4; ++b2, row += stride) {
          pairRows[size_t(q1) * 4096 + size_t(q2) * 16 + size_t(b1) * 4 + size_t(b2)] = row;
          // The mirrored row was filled in the earlier outer pass for the smaller quality, so this
          // copy relies on q1 running upwards.
          if (q1 > q2) {
            // The two reads of a template base are interchangeable.
            std::memcpy(row, pair(q2, q1, b2, b1), sizeof(double) * size_t(stride));
            continue;
          }
          const double* e1 = &e[size_t(q1) * 16 + size_t(b1) * 4];
          const double* e2 = &e[size_t(q2) * 16 + size_t(b2) * 4];
          double chance[4];
          for (int k = 0; k < 4; ++k) {
            chance[k] = 0;
            // Both reads depend on the same template base, so their chances are multiplied inside
            // the sum over l. A template error is thus weighed once, not once per read.
            for (int l = 0; l < 4; ++l) chance[k] += templateChance(2, l, k) * e1[l] * e2[l];
          }
          for (size_t g = 0; g < counts.size(); ++g) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += counts[g][size_t(k)] * chance[k];
            row[g] = std::log10(s) - log10Ploidy;
          }
        }
}

void addLikelihoodRow(double* sum, const double* row, int stride) {
  if (stride == 10) {
    sum[0] += row[0]; sum[1] += row[1]; sum[2] += row[2]; sum[3] += row[3]; sum[4] += row[4];
    sum[5] += row[5]; sum[6] += row[6]; sum[7] += row[7]; sum[8] += row[8]; sum[9] += row[9];
    return;
  }
  // Touches entry i + 1 as well, so stride must be even.
  for (int i = 0; i < stride; i += 2) {
    sum[i] += row[i];
    sum[i + 1] += row[i + 1];
  }
}

// Narrows [begin, end) in place, first to the read's own span, then to the part that lies within a
// short template. The result can be inverted (begin past end); startBlocks turns that into an
// empty range.
void clipAdapter(const Read& r, uint32_t& begin, uint32_t& end) {
  begin = std::max(begin, uint32_t(r.pos));
  end = std::min(end, uint32_t(r.end));
  const int32_t i = r.insertSize;
  // Negative sizes of any length go on. On a reverse read of a long template the mate starts left
  // of the read, so the max below changes nothing.
  if (i == 0 || i > 100) return;
  if ((r.flag & 0xD) != 0x1) return;  // paired, read and mate mapped
  if (bool(r.flag & 0x10) == bool(r.flag & 0x20)) return;
  const int64_t s = r.pos, t = r.end, m = r.matePos;
  if (r.flag & 0x10) {
    // Bases before the mate's start read into the adapter.
    if (t > m + 1) begin = std::max(begin, uint32_t(m));
  } else if (s <= m + i) {
    // A forward read at 1000 with insert size 80 that aligns up to 1100 is cut at 1080.
    end = std::min(end, uint32_t(s + std::abs(int64_t(i))));
  }
}

void Genotyper::Engine::resetPileup(int n) {
  if (capacity_ < n) {
    pileup_.reset();
    const size_t sumBytes = size_t(samples_) * size_t(n) * size_t(stride_) * sizeof(double);
    // One allocation holds the sums followed by two ints per position. The doubles come first so
    // that both parts are suitably aligned.
    pileup_.reset(static_cast<double*>(alignedAlloc(sumBytes + size_t(n) * 2 * sizeof(int))));
    counters_ = reinterpret_cast<int*>(reinterpret_cast<char*>(pileup_.get()) + sumBytes);
    capacity_ = n;
  }
  // Only the first n positions are cleared, since a block kept from a larger window may reach
  // further.
  for (int s = 0; s < samples_; ++s) std::memset(sums(s), 0, size_t(n) * size_t(stride_) * sizeof(double));
  std::memset(counters_, 0, size_t(n) * 2 * sizeof(int));
}

namespace {

// Effective quality of a read base: the base quality capped by the mapping
// quality. A missing quality (0xFF) carries no information: -1.
inline int effectiveQual(uint8_t baseQual, uint8_t mapq) {
  if (baseQual == 0xFF) return -1;
  return std::min(baseQual, mapq);
}

// Where the reference is N, neither sums nor counters are touched, in single and paired pileup
// alike.
inline bool refIsN(char r) { return r == 'N' || r == 'n'; }

// Starts a block walk over [b, c), narrowed to the read's adapter-free part.
void startBlocks(const Read& r, ReadBlockIter& it, uint32_t b, uint32_t c, int mask) {
  r.initBlocks(it, b, c, mask);
  // Negative window bounds are raised to 0 before the unsigned conversion, which would otherwise
  // make them huge.
  uint32_t lo = uint32_t(std::max(it.winBegin, 0)), hi = uint32_t(std::max(it.winEnd, 0));
  clipAdapter(r, lo, hi);
  it.winBegin = int32_t(lo);
  it.winEnd = int32_t(std::max(hi, lo));
}

}  // namespace

void Genotyper::Engine::addDeletions(const ReadBlockIter& it, uint32_t b) {
  for (int x = it.refBegin; x < it.refEnd; ++x)
    if (!refIsN(refCursor[x - int(b)])) ++counters_[2 * (x - int(b)) + 1];
}

// Adds the part [first, end) of a match block, in reference coordinates, so that pileupPairs can
// add just the stretch before an overlap.
void Genotyper::Engine::addMatchBlock(Read& r, const ReadBlockIter& it, uint32_t b, int first,
                                      int end, double* sum) {
  if (first >= end) return;
  // Shifts the read offset along with the reference: with refBegin 100, readBegin 5 and first 103,
  // reading starts at base 8.
  const int64_t from = int64_t{it.readBegin} + (first - it.refBegin);
  const char* bases = r.basesAt(from, from + (end - first)).data();
  const uint8_t* quals = r.qualsAt(from, from + (end - first)).data();
  for (int x = first; x < end; ++x) {
    const int w = x - int(b);
    if (refIsN(refCursor[w])) continue;
    const int o = x - first;
    const int code = baseCode[uint8_t(bases[o])];
    if (code <= 3) {
      const int q = effectiveQual(quals[o], r.mapq);
      if (q >= table->minBaseQual) addLikelihoodRow(sum + size_t(w) * size_t(stride_), table->single(q, code), stride_);
    }
    // Counts bases that added no likelihood too, whether unknown or below the minimum quality.
    ++counters_[2 * w];
  }
}

void Genotyper::Engine::pileupReads(const std::list<Read*>& reads, uint32_t b, uint32_t c) {
  for (Read* r : reads) {
    const int s = sampleOf(r);
    if (s < 0) continue;
    double* sum = sums(s);
    ReadBlockIter it;
    startBlocks(*r, it, b, c, 1 | 4);
    while (r->nextBlock(it)) {
      if (it.kind == 4)
        addDeletions(it, b);
      else
        addMatchBlock(*r, it, b, it.refBegin, it.refEnd, sum);
    }
  }
}

// Takes the list two by two, each read followed by its partner, and files both under the first
// one's sample. It needs a table built for ploidy 2, the only one with pair rows.
void Genotyper::Engine::pileupPairs(const std::list<Read*>& pairs, uint32_t b, uint32_t c) {
  for (auto p = pairs.begin(); p != pairs.end(); ++p) {
    Read* r1 = *p;
    // The loop's own ++p then moves on to the next pair; a last read without a partner is dropped.
    if (++p == pairs.end()) break;
    Read* r2 = *p;
    const int s = sampleOf(r1);
    if (s < 0) continue;
    double* sum = sums(s);
    ReadBlockIter a, bb;
    startBlocks(*r1, a, b, c, 1 | 4);
    startBlocks(*r2, bb, b, c, 1 | 4);
    bool hasA = r1->nextBlock(a), hasB = r2->nextBlock(bb);
    while (hasA || hasB) {
      // Deletions are counted per read as they come up, so a position deleted in both reads counts
      // twice.
      if (hasA && a.kind == 4) {
        addDeletions(a, b);
        hasA = r1->nextBlock(a);
      } else if (hasA && !hasB) {
        addMatchBlock(*r1, a, b, a.refBegin, a.refEnd, sum);
        hasA = r1->nextBlock(a);
      } else if (hasB && bb.kind == 4) {
        addDeletions(bb, b);
        hasB = r2->nextBlock(bb);
      } else if (hasB && !hasA) {
        addMatchBlock(*r2, bb, b, bb.refBegin, bb.refEnd, sum);
        hasB = r2->nextBlock(bb);
      } else if (a.refEnd <= bb.refBegin) {
        addMatchBlock(*r1, a, b, a.refBegin, a.refEnd, sum);
        hasA = r1->nextBlock(a);
      } else if (bb.refEnd <= a.refBegin) {
        addMatchBlock(*r2, bb, b, bb.refBegin, bb.refEnd, sum);
        hasB = r2->nextBlock(bb);
      } else {
        // For blocks [100, 150) and [130, 180), u is 130 and v is 150: 100 to 129 is added from
        // the first read alone, 130 to 149 jointly, and the second block goes on from 150. At most
        // one of the two leading calls has anything to add.
        const int u = std::max(a.refBegin, bb.refBegin), v = std::min(a.refEnd, bb.refEnd);
        addMatchBlock(*r1, a, b, a.refBegin, u, sum);
        addMatchBlock(*r2, bb, b, bb.refBegin, u, sum);
        const int64_t from1 = int64_t{a.readBegin} + (u - a.refBegin);
        const int64_t from2 = int64_t{bb.readBegin} + (u - bb.refBegin);
        const char* bases1 = r1->basesAt(from1, from1 + (v - u)).data();
        const char* bases2 = r2->basesAt(from2, from2 + (v - u)).data();
        const uint8_t* quals1 = r1->qualsAt(from1, from1 + (v - u)).data();
        const uint8_t* quals2 = r2->qualsAt(from2, from2 + (v - u)).data();
        for (int x = u; x < v; ++x) {
          const int w = x - int(b);
          if (refIsN(refCursor[w])) continue;
          const int o1 = x - u, o2 = x - u;
          const int c1 = baseCode[uint8_t(bases1[o1])], c2 = baseCode[uint8_t(bases2[o2])];
          int q1 = effectiveQual(quals1[o1], r1->mapq), q2 = effectiveQual(quals2[o2], r2->mapq);
          // Quality 0 makes a read neutral in the pair table, so with a minimum of 10, qualities 7
          // and 30 give the same row as the second read alone.
          if (q1 < table->minBaseQual) q1 = 0;
          if (q2 < table->minBaseQual) q2 = 0;
          double* row = sum + size_t(w) * size_t(stride_);
          if (c1 <= 3 && c2 <= 3) {
            // Both uninformative: nothing to add (the joint row would be flat).
            if (q1 > 0 || q2 > 0) addLikelihoodRow(row, table->pair(q1, q2, c1, c2), stride_);
          } else if (c2 <= 3) {
            if (q2 >= table->minBaseQual && q2 > 0) addLikelihoodRow(row, table->single(q2, c2), stride_);
          } else if (c1 <= 3) {
            if (q1 >= table->minBaseQual && q1 > 0) addLikelihoodRow(row, table->single(q1, c1), stride_);
          }
          counters_[2 * w] += 2;
        }
        // Both blocks continue from v.
        a.readBegin += v - a.refBegin;
        // Set after readBegin, whose shift needs the old refBegin.
        a.refBegin = v;
        bb.readBegin += v - bb.refBegin;
        bb.refBegin = v;
        // v is the smaller of the two ends, so at least one block is used up and the loop moves
        // forward.
        if (a.refBegin >= a.refEnd) hasA = r1->nextBlock(a);
        if (bb.refBegin >= bb.refEnd) hasB = r2->nextBlock(bb);
      }
    }
  }
}
