/*
 * Fills the site and genotype columns of an output record and provides the allele and read helpers
 * behind them. writeGenotypeFields first walks each sample's likelihood list with GenotypeWalk to
 * choose a genotype, then counts depths, from pileup bases through readOffsetAt or from clip rows
 * through bestKeptAllele. The depth pass skips samples whose likelihood list is empty, including
 * those the genotype pass has just emptied, so the two passes must stay in this order.
 */
#include "algo/vcall/core/call_fields.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "readdata/align/input_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

constexpr uint32_t kPaired = 0x1, kUnmapped = 0x4, kMateUnmapped = 0x8, kReverse = 0x10,
                   kMateReverse = 0x20;

// -10 * log10 likelihood, rounded half away from zero, kept inside int.
int phredOf(double likelihood) {
  const double v = std::round(-10.0 * likelihood);
  // NaN fails both range tests below, and converting it to int would be undefined, so it is mapped
  // to the worst value here. An ordinary likelihood of -3.02 gives 30.
  if (std::isnan(v)) return INT_MAX;
  if (v >= double(INT_MAX)) return INT_MAX;
  if (v <= double(INT_MIN)) return INT_MIN;
  return int(v);
}

bool isAcgt(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

std::string noCall(int ploidy) {
  std::string gt = ".";
  for (int i = 1; i < ploidy; ++i) gt += "/.";
  return gt;
}

}  // namespace

GenotypeWalk::GenotypeWalk(int ploidy, int alleles)
    : counts_(size_t(std::max(alleles, 1)), 0) {
  counts_[0] = std::max(ploidy, 0);
}

// Moves one copy from the reference to allele 1 while any is left; otherwise empties the lowest
// ALT in use, giving one copy to the next allele and the rest to the reference. Ploidy 2 with 3
// alleles runs (2,0,0), (1,1,0), (0,2,0), (1,0,1), (0,1,1), (0,0,2), then done.
void GenotypeWalk::next() {
  const size_t n = counts_.size();
  if (counts_[0] > 0) {
    if (n < 2) {
      done_ = true;
      return;
    }
    --counts_[0];
    ++counts_[1];
    return;
  }
  size_t j = 1;
  while (j < n && counts_[j] == 0) ++j;
  if (j + 1 >= n) {
    done_ = true;
    return;
  }
  counts_[0] = counts_[j] - 1;
  counts_[j] = 0;
  ++counts_[j + 1];
}

void writeSiteFields(AnnotationContext& ctx, VCFRecord& record) {
  record.chrom = ctx.contig ? ctx.contig : "";
  record.pos = ctx.pos;
  // The end is exclusive: pos 99 with a 3-base REF gives 102.
  record.end = ctx.pos + ctx.ref->len;
  record.ref = *ctx.ref;
  record.alts.clear();
  if (ctx.alts)
    for (const Allele& a : *ctx.alts)
      if (a.len != 0) record.alts.push_back(a);
  record.qual = ctx.qual;
}

std::pair<int, double> bestKeptAllele(const std::vector<Allele>& alts, const double* row) {
  if (std::isnan(row[0])) return {-1, 0};
  int best = -1;
  double bestValue = -std::numeric_limits<double>::infinity();
  double second = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i <= alts.size(); ++i) {
    if (i > 0 && alts[i - 1].len == 0) continue;
    const double v = row[i];
    if (best < 0 || v > bestValue) {
      if (best >= 0) second = std::max(second, bestValue);
      best = int(i);
      bestValue = v;
    } else {
      second = std::max(second, v);
    }
  }
  // With no other kept allele, a finite best value yields a margin of plus infinity, which
  // isInformative accepts.
  return {best, bestValue - second};
}

std::pair<int, double> bestAllele(const std::vector<Allele>& alts, const double* row) {
  if (std::isnan(row[0])) return {-1, 0};
  int best = 0;
  double bestValue = row[0];
  double second = -std::numeric_limits<double>::infinity();
  for (size_t i = 1; i <= alts.size(); ++i) {
    const double v = row[i];
    if (v > bestValue) {
      second = bestValue;
      best = int(i);
      bestValue = v;
    } else {
      second = std::max(second, v);
    }
  }
  // The dropped allele has to compete first: a clip that fits it best is discarded, not reassigned
  // to its second choice as bestKeptAllele would do.
  if (best > 0 && alts[size_t(best) - 1].len == 0) return {-1, 0};
  return {best, bestValue - second};
}

void clipToAdapter(const Read& read, unsigned& lo, unsigned& hi) {
  lo = std::max(lo, unsigned(std::max(read.pos, 0)));
  hi = std::min(hi, unsigned(std::max(read.end, 0)));
  const uint32_t flag = read.flag;
  if (read.insertSize == 0 || read.insertSize > 100) return;
  if (!(flag & kPaired) || (flag & kUnmapped) || (flag & kMateUnmapped)) return;
  const bool reverse = (flag & kReverse) != 0;
  if (reverse == ((flag & kMateReverse) != 0)) return;
  // A forward read spanning 1000 to 1100 with insert size 60 and its mate at 960 gets hi = 1060. A
  // reverse read ending past its mate's start gets lo raised to that start. The window can end up
  // empty, so callers must check lo < hi.
  if (reverse) {
    if (int64_t(read.end) > int64_t(read.matePos) + 1)
      lo = std::max(lo, unsigned(std::max(read.matePos, 0)));
  } else if (int64_t(read.pos) <= int64_t(read.matePos) + read.insertSize) {
    hi = std::min(hi, unsigned(int64_t(read.pos) + std::abs(int64_t(read.insertSize))));
  }
}

void clipWindowToInsert(const Read& read, unsigned& lo, unsigned& hi) {
  // Only the read's span applies here, so an insert size of -300 never reaches the adapter cut.
  if (std::abs(int64_t(read.insertSize)) > 100) {
    lo = std::max(lo, unsigned(std::max(read.pos, 0)));
    hi = std::min(hi, unsigned(std::max(read.end, 0)));
    return;
  }
  clipToAdapter(read, lo, hi);
}

int32_t readOffsetAt(const Read& read, int pos, int mask, int* kind) {
  unsigned lo = 0, hi = UINT_MAX;
  clipToAdapter(read, lo, hi);
  if (lo >= hi || pos < int64_t(lo) || pos >= int64_t(hi)) return -1;
  ReadBlockIter it;
  read.initBlocks(it, lo, std::min(hi, unsigned(INT_MAX)), mask);
  while (read.nextBlock(it)) {
    // Stopping here relies on blocks arriving in ascending reference order: once one starts beyond
    // pos, no later one can hold it.
    if (it.refBegin > pos) return -1;
    if (pos < it.refEnd) {
      if (kind) *kind = it.kind;
      return it.kind == 4 ? it.readBegin : it.readBegin + (pos - it.refBegin);
    }
  }
  return -1;
}

int32_t readSample(const Read& read) {
  return read.readGroup ? read.readGroup->sampleIndex : -1;
}

void writeGenotypeFields(AnnotationContext& ctx, VCFRecord& record) {
  const std::vector<std::string> noSamples;
  const std::vector<std::string>& samples = ctx.header ? ctx.header->samples : noSamples;
  const size_t S = samples.size();
  const size_t n = ctx.alleleCount();
  const int v = ctx.variantType;
  ctx.calledCounts.resize(S);
  ctx.gqMean = ctx.gqStdDev = std::numeric_limits<double>::quiet_NaN();
  if (S == 0) return;

  std::vector<char> kept(n, 1);
  // Output numbering closes the gaps left by dropped alleles: if alternate 1 is dropped, allele
  // index 2 is written as 1 in GT.
  std::vector<int> outNumber(n, 0);
  int keptCount = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (*ctx.alts)[i - 1].len == 0) kept[i] = 0;
    if (kept[i]) outNumber[i] = keptCount++;
  }

  std::vector<double> gqValues;
  std::vector<int> pls;
  const bool hasReads = ctx.pileup || ctx.clips;
  for (size_t s = 0; s < S && s < ctx.likelihoods->size(); ++s) {
    GenotypeLikelihoods& g = (*ctx.likelihoods)[s];
    const char* sample = samples[s].c_str();
    std::vector<int>& called = ctx.calledCounts[s];
    called.clear();
    if (g.likelihoods.empty()) {
      record.format[sample]["GT"].push_back(noCall(g.ploidy));
      continue;
    }
    int lowest = INT_MAX, second = INT_MAX;
    bool found = false;
    int64_t sum = 0;
    size_t considered = 0;
    pls.clear();
    size_t k = 0;
    // k advances even for skipped genotypes, keeping it aligned with the likelihood list. With
    // alternate 1 of 2 dropped, entries 0, 3 and 5 (0/0, 0/2, 2/2) are the ones used.
    for (GenotypeWalk walk(g.ploidy, int(n)); !walk.done() && k < g.likelihoods.size();
         walk.next(), ++k) {
      const std::vector<int>& c = walk.counts();
      bool usable = true;
      for (size_t i = 1; i < n; ++i)
        if (!kept[i] && c[i] > 0) usable = false;
      if (!usable) continue;
      const int pl = phredOf(g.likelihoods[k]);
      if (!found || pl < lowest) {
        if (found) second = std::min(second, lowest);
        lowest = pl;
        called = c;
        found = true;
      } else {
        second = std::min(second, pl);
      }
      pls.push_back(pl);
      sum += pl;
      ++considered;
    }
    // When genotypes were left out, the best remaining one may not be at 0, so the sum is taken
    // relative to it: values 10, 10, 10 become 30 - 3 * 10 = 0, which carries no information and
    // turns into a no-call at a variant site.
    if (considered < g.likelihoods.size()) sum -= int64_t(considered) * lowest;
    if (sum <= 0 && v != 0) {
      g.likelihoods.clear();
      called.clear();
      record.format[sample]["GT"].push_back(noCall(g.ploidy));
      continue;
    }
    // Long PL lists are left out, except for diploid samples called from reads. The subtraction is
    // done in 64 bits because phredOf can return either end of the int range.
    if (v != 0 && (considered <= 100 || (g.ploidy == 2 && hasReads)))
      for (int pl : pls) record.addFormatInt(sample, "PL", int(std::clamp(
                                                        int64_t(pl) - lowest, int64_t(INT_MIN),
                                                        int64_t(INT_MAX))));
    std::string gt;
    for (size_t i = 0; i < n && i < called.size(); ++i) {
      if (!kept[i]) continue;
      for (int r = 0; r < called[i]; ++r) {
        if (!gt.empty()) gt += '/';
        gt += std::to_string(outNumber[i]);
      }
    }
    if (gt.empty()) gt = noCall(g.ploidy);
    record.format[sample]["GT"].push_back(gt);
    if (v != 0) {
      // The written GQ is capped at 99 but the mean and spread use the uncapped gap: PLs 0, 120,
      // 1800 write 99 and contribute 120. With a single usable genotype, second is still INT_MAX.
      const int64_t d = int64_t(second) - lowest;
      record.addFormatInt(sample, "GQ", int(std::min<int64_t>(d, 99)));
      gqValues.push_back(double(d));
    }
  }

  if (!gqValues.empty()) {
    double mean = 0;
    for (double d : gqValues) mean += d;
    mean /= double(gqValues.size());
    ctx.gqMean = mean;
    // One value has no spread, so gqStdDev stays NaN; the divisor is n - 1.
    if (gqValues.size() > 1) {
      double ss = 0;
      for (double d : gqValues) ss += (d - mean) * (d - mean);
      ctx.gqStdDev = std::sqrt(ss / double(gqValues.size() - 1));
    }
  }

  // Depth: allele depths and read depth per sample with data.
  int8_t baseAllele[256];
  std::fill(std::begin(baseAllele), std::end(baseAllele), int8_t(-1));
  if (ctx.pileup && !ctx.clips) {
    // Dropped alleles keep their text; a later allele wins a shared base.
    auto enter = [&](const Allele& a, int index) {
      if (a.seq) baseAllele[static_cast<unsigned char>(a.seq[0])] = int8_t(index);
    };
    enter(*ctx.ref, 0);
    // The bound keeps the index within int8_t. A dropped allele's reads land in its own column,
    // which the AD output skips.
    for (size_t i = 1; i < n && i < 128; ++i) enter((*ctx.alts)[i - 1], int(i));
  }
  // One pass over the reads or clips fills every sample's counts.
  const size_t sampleLimit = std::min(S, ctx.likelihoods->size());
  // Flattened by sample, then allele: with n = 3, allele 1 of sample 2 is at 2 * 3 + 1 = 7.
  std::vector<int> depth(hasReads ? sampleLimit * n : 0, 0);
  std::vector<int> dp(hasReads ? sampleLimit : 0, 0);
  auto baseAt = [&](const Read& r) -> int {
    const int32_t off = readOffsetAt(r, ctx.pos, 1);
    if (off < 0 || off >= r.length) return -1;
    return static_cast<unsigned char>(r.baseAt(off));
  };
  // Returns -1 for reads whose sample has no data or was made a no-call above, so they add no
  // depth.
  auto sampleOf = [&](const Read& r) -> int64_t {
    const int32_t s = readSample(r);
    if (s < 0 || size_t(s) >= sampleLimit || (*ctx.likelihoods)[size_t(s)].likelihoods.empty())
      return -1;
    return s;
  };
  if (ctx.pileup && !ctx.clips) {
    for (const Read* r : *ctx.pileup) {
      // The pileup is ordered by start, so no later read can cover the position.
      if (r->pos > ctx.pos) break;
      if (ctx.pos >= r->end) continue;
      const int64_t s = sampleOf(*r);
      if (s < 0) continue;
      const int base = baseAt(*r);
      if (base < 0) continue;
      if (baseAllele[base] >= 0) ++depth[size_t(s) * n + size_t(baseAllele[base])];
      // DP counts any A, C, G or T, even one matching no allele, so it can exceed the sum of AD.
      if (isAcgt(char(base))) ++dp[size_t(s)];
    }
  } else if (ctx.clips) {
    const std::vector<ReadClip>& clips = *ctx.clips;
    for (size_t j = 0; j < clips.size(); ++j) {
      const int64_t s = sampleOf(*clips[j].read);
      if (s < 0) continue;
      const auto best = bestKeptAllele(*ctx.alts, ctx.clipRow(j));
      const bool informative = isInformative(best);
      if (informative) ++depth[size_t(s) * n + size_t(best.first)];
      // With a pileup, non-diploid samples count clips whose read shows a real base at the site,
      // and diploid samples count every clip. Without a pileup, only informative clips count,
      // making DP equal the AD sum.
      if (ctx.pileup && (*ctx.likelihoods)[size_t(s)].ploidy != 2) {
        const int base = baseAt(*clips[j].read);
        if (base >= 0 && isAcgt(char(base))) ++dp[size_t(s)];
      } else if (ctx.pileup || informative) {
        ++dp[size_t(s)];
      }
    }
  }
  for (size_t s = 0; s < sampleLimit; ++s) {
    GenotypeLikelihoods& g = (*ctx.likelihoods)[s];
    if (g.likelihoods.empty()) continue;
    const char* sample = samples[s].c_str();
    if (!hasReads) {
      const VCFRecord::Values& pgt = record.getFormat(sample, "PGT");
      const std::vector<int>& called = ctx.calledCounts[s];
      // Without reads there is no depth to count; instead an existing PGT is rewritten when both
      // copies are the same kept alternate. A 1/2 call keeps its PGT.
      if (!pgt.empty() && g.ploidy == 2 && !called.empty() && called[0] == 0) {
        bool homAlt = false;
        for (size_t i = 1; i < n && i < called.size(); ++i)
          if (kept[i] && called[i] == 2) homAlt = true;
        if (homAlt) record.format[sample]["PGT"] = {"1|1"};
      }
      continue;
    }
    // AD is confined to variant sites, while DP is also written at non-variant ones.
    if (v != 0)
      for (size_t i = 0; i < n; ++i)
        if (kept[i]) record.addFormatInt(sample, "AD", depth[s * n + i]);
    record.addFormatInt(sample, "DP", dp[s]);
  }
}
