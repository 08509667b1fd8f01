// Reference-confidence blocks of GVCF output, engine side. Positions whose
// GQ falls in one band grow one block; a band change or a gap closes it.
// The shard's first block and the block open at its end are not written
// here: they go to the merger in the shard's result, which joins them with
// the neighbouring shards' blocks.

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "algo/vcall/core/vc_engine.h"

namespace {

constexpr uint32_t kNoBlock = 0xFFFFFFFFu;

// GQ of one position: 10 x (best - second best), truncated, at most 99.
int positionGQ(const double* l, int count) {
  double best = -std::numeric_limits<double>::infinity();
  double second = best;
  for (int g = 0; g < count; ++g) {
    if (l[g] > best) {
      second = best;
      best = l[g];
    } else if (l[g] > second) {
      second = l[g];
    }
  }
  const double d = 10.0 * (best - second);
  if (!(d >= 0)) return 0;  // NaN likelihoods carry no confidence
  if (d > 99) return 99;
  return int(d);
}

}  // namespace

void VariantCallAlgo::Engine::resetBlocks() {
  gqBlock.clearAt(0);
  firstGQBlock.clearAt(kNoBlock);
  leadGQBlocks.clear();
}

void VariantCallAlgo::Engine::blocksBeforeRecord(int pos) {
  if (gqBlock.start < gqBlock.end)
    flushGQBlock();
  else if (firstGQBlock.start == kNoBlock)
    firstGQBlock.clearAt(uint32_t(pos));
}

void VariantCallAlgo::Engine::blocksAfterRecord(uint32_t pos, uint32_t end) {
  // Skipping state: reference positions inside the record's REF span are
  // ignored until the block is placed again. A record inside an earlier
  // record's span (a SNP inside a deletion) does not shorten the span.
  const bool skipping = gqBlock.start > gqBlock.end;
  gqBlock.start = skipping ? std::max(gqBlock.start, end) : end;
  gqBlock.end = pos;
}

void VariantCallAlgo::Engine::closeBlocks() {
  const Shard& shard = context->shard;
  uint32_t intervalEnd = 0;
  bool known = true;
  if (shard.range)
    intervalEnd = shard.range->end;
  else if (context->contig)
    intervalEnd = context->contig->length;
  else
    known = false;
  if (gqBlock.start < gqBlock.end && known && shard.end == intervalEnd) flushGQBlock();
  if (firstGQBlock.start == kNoBlock) {
    if (gqBlock.start < gqBlock.end) {
      firstGQBlock.clearAt(gqBlock.start);
    } else {
      firstGQBlock.clearAt(shard.end);
      gqBlock.clearAt(shard.end);
    }
  }
}

void VariantCallAlgo::Engine::flushGQBlock() {
  if (firstGQBlock.start == kNoBlock) {
    firstGQBlock = gqBlock;
  } else {
    static const std::string kNoSample;
    const std::string& sample = header->samples.empty() ? kNoSample : header->samples[0];
    VCFRecord block(gqBlock, context->shard.contig, sample.c_str());
    writeRecord(block);
    if (gqBlock.start < uint64_t(context->shard.begin) + kSeamReach) leadGQBlocks.push_back(gqBlock);
  }
  gqBlock.clearAtEnd();
}

uint32_t VariantCallAlgo::Engine::addRefConfidence(uint32_t begin, uint32_t end,
                                                    const char* refBases, const int* depths,
                                                    const double* likelihoods, int ploidy) {
  GQBlock& b = gqBlock;
  if (b.start > b.end) {
    if (b.start >= end) return b.end;
    const uint32_t at = b.start;
    b.clearAt(at);
    if (begin > at) b.clearAt(begin);
  } else {
    if (b.end >= end) return b.end;
    if (b.end < begin) {
      if (b.start < b.end) flushGQBlock();
      b.clearAt(begin);
    }
  }
  const int count = ploidy + 1;
  const std::vector<int>& bands = *gqBands;
  for (uint32_t p = std::max(begin, b.end); p < end; ++p) {
    const size_t k = p - begin;
    const double* l = likelihoods + k * size_t(count);
    const int gq = positionGQ(l, count);
    if (gq < b.gqLow || gq >= b.gqHigh) {
      b.end = p;
      if (b.start < b.end) flushGQBlock();
      const auto high = std::upper_bound(bands.begin(), bands.end(), gq);
      b.gqHigh = high == bands.end() ? INT_MAX : *high;
      b.gqLow = high == bands.begin() ? 0 : *(high - 1);
      b.start = p;
    }
    b.gq.push_back(gq);
    b.dp.push_back(depths[k]);
    if (b.minPL.empty()) b.minPL.assign(size_t(count), INT_MAX);
    double best = -std::numeric_limits<double>::infinity();
    for (int g = 0; g < count; ++g) best = std::max(best, l[g]);
    for (int g = 0; g < count; ++g) {
      const double pl = std::round(-10.0 * (l[g] - best));
      int v = INT_MAX;
      if (pl < double(INT_MAX)) {
        v = pl <= double(INT_MIN) ? INT_MIN : int(pl);
        b.minPL[size_t(g)] = std::min(b.minPL[size_t(g)], v);
      }
      // Kept so that the merger can cut the block at a seam exactly.
      b.pl.push_back(v);
    }
    b.bases.push_back(refBases[k]);
  }
  b.end = end;
  return end;
}
