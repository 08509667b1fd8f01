/*
 * Scores reads against candidate haplotypes as log10 likelihoods, with a parameter model deciding
 * how each read is loaded and the calling thread's engines doing the arithmetic. The factories
 * bind a PairHMM to one model. computeLikelihoods sizes the primary engine once for the longest
 * read and haplotype, then loads each read, scores the haplotypes in sorted order and lets the
 * model finish the row. A score below the threshold is computed again by the fallback engine, if
 * there is one.
 */
#include "algo/vcall/likelihood/pair_hmm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "algo/vcall/likelihood/pair_hmm_engines.h"
#include "algo/vcall/likelihood/pair_hmm_models.h"
#include "base/message.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_record.h"

PairHMM::PairHMM(std::unique_ptr<Model> model) : model_(std::move(model)) {}

PairHMM::~PairHMM() = default;

std::unique_ptr<PairHMM> PairHMM::forIndels(int gapOpen, int gapContinuation) {
  return std::make_unique<PairHMM>(std::make_unique<IndelModel>(gapOpen, gapContinuation));
}

std::unique_ptr<PairHMM> PairHMM::forHaplotypes(int pcrModel) {
  return std::make_unique<PairHMM>(std::make_unique<HaploModel>(pcrModel));
}

std::unique_ptr<PairHMM> PairHMM::forTumorNormal(int pcrModel, int normalSample) {
  return std::make_unique<PairHMM>(std::make_unique<TumorNormalModel>(pcrModel, normalSample));
}

void PairHMM::setParams(const Params& params) { model_->setParams(params); }

void PairHMM::computeLikelihoods(const std::vector<ReadClip>& reads,
                                 const std::vector<Allele>& haplotypes, double* result,
                                 unsigned first, unsigned last, int debug) const {
  const int count = static_cast<int>(haplotypes.size());
  if (first >= last || count == 0) return;
  int maxRead = 0, maxHap = 0, ref = -1;
  for (unsigned a = first; a < last; ++a)
    maxRead = std::max(maxRead, reads[a].readEnd - reads[a].readStart);
  for (int h = 0; h < count; ++h) {
    maxHap = std::max(maxHap, haplotypes[h].len);
    // Stays -1 when no haplotype is marked, and finishRead receives that value.
    if (haplotypes[h].refSuffix) ref = h;
  }

  // Neighbours in sequence order share long prefixes and suffixes, which
  // the engine reuses.
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    const Allele &a = haplotypes[x], &b = haplotypes[y];
    const int common = std::min(a.len, b.len);
    const int c = common > 0 ? std::memcmp(a.seq, b.seq, static_cast<size_t>(common)) : 0;
    // When one sequence is a prefix of the other the shorter comes first: AC sorts before ACG.
    return c != 0 ? c < 0 : a.len < b.len;
  });

  selectPairHMMEngine();
  Engine& primary = *pairHMMPrimaryEngine();
  Engine* fallback = pairHMMFallbackEngine();
  const int scratch = model_->scratchSize(maxRead);
  primary.initialize(maxRead, maxHap, scratch);

  for (unsigned a = first; a < last; ++a) {
    // Indexed by the read's position in the whole vector, not by its offset from first: with 4
    // haplotypes, read 3 starts at entry 12.
    double* row = result + static_cast<size_t>(a) * count;
    if (std::isnan(row[0])) continue;
    const ReadClip& clip = reads[a];
    const int n = clip.readEnd - clip.readStart;
    if (n <= 0) continue;  // nothing to score; the engine would keep the last read
    // Cells count from 1, row by row: with 4 haplotypes, debug 7 means cell 6, which is read 1 and
    // haplotype 2.
    const bool readDebug = debug < 0 || (debug > 0 && static_cast<unsigned>(debug - 1) / count == a);
    model_->loadRead(clip, primary, readDebug);
    const char* bases = clip.read->getBases() + clip.readStart;
    for (int h : order) {
      const Allele& hap = haplotypes[h];
      if (debug < 0 || (debug > 0 && static_cast<unsigned>(debug - 1) == h + a * count))
        print_message("%s\t%.*s\n", hap.refSuffix ? "REF" : "HAP", hap.len, hap.seq);
      double v = primary.computeLikelihood(n, bases, hap.len, hap.seq, readDebug);
      if (v < kPairHMMFloatFallbackThreshold && fallback) {
        fallback->initialize(maxRead, maxHap, scratch);
        // Loading position 0 makes the fallback forget its previous haplotype, so each retry is
        // computed in full, while the primary engine keeps its rows for the next haplotype.
        model_->loadRead(clip, *fallback, readDebug);
        v = fallback->computeLikelihood(n, bases, hap.len, hap.seq, readDebug);
      }
      row[h] = v;
    }
    model_->finishRead(clip, row, count, ref);
  }
}
