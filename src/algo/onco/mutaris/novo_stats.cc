/*
 * Scores how well each ALT explains the tumour's and the normal's reads, working from rows of
 * per-read log10 likelihoods. In calcClassTNInfo the normal's genotype comes first, because it
 * sets the background that the tumour counts are taken against, and these counts give the
 * fractions used in the likelihood sums. It may overwrite the rows' REF column, so a calcAltRefCnt
 * that runs later on the same rows measures ALT against that background. The other functions share
 * no state with these two; withoutStartWeight returns the matrix layout that
 * selectSupportedHaplotypes reads.
 */
#include "algo/onco/mutaris/novo_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <boost/math/distributions/hypergeometric.hpp>

#include "algo/vcall/core/call_fields.h"
#include "base/log_math.h"
#include "base/message.h"
#include "readdata/reads/read.h"

namespace {

// Subtracting this from a log10 likelihood halves it, the weight of one of a genotype's two
// alleles.
constexpr double kLog10Two = 0.3010299956639812;

// Every bit of the mask must be set, so a mask of 0 admits every read.
bool inClass(const std::vector<int>& status, size_t r, int mask) { return (status[r] & mask) == mask; }

// log10(f 10^alt + (1 - f) 10^background); f 0 leaves the background.
double mixture(double f, double alt, double background) {
  // At f 1 the background drops out likewise. With f 0.5, alt -1 and background -3 the result is
  // log10(0.05 + 0.0005), about -1.30.
  const double lf = f > 0 ? std::log10(f) : -std::numeric_limits<double>::infinity();
  const double lg = f < 1 ? std::log10(1 - f) : -std::numeric_limits<double>::infinity();
  return approx_log10_sum_log10(lf + alt, lg + background);
}

void printClip(const char* prefix, const ReadClip& clip, char side) {
  const Read& r = *clip.read;
  std::string cigar;
  r.getCigarString(cigar);
  print_message("%s%s\t%u\t%d\t%s\t%c\n", prefix, r.name ? r.name : "", clip.refStart + 1,
                int(clip.readEnd - clip.readStart), cigar.c_str(), side);
}

}  // namespace

// The zeros matter: calcClassTNInfo only adds to the counts and sums, and an ALT without
// informative reads keeps fraction 0.
AlleleClassStats::AlleleClassStats(int n)
    : af(size_t(n), 0.0),
      refCount(size_t(n), 0),
      altCount(size_t(n), 0),
      tumorGL(size_t(n) + 1, 0.0),
      normalGL(size_t(n) + 1, 0.0),
      normalGLF(size_t(n) + 1, 0.0) {}

void calcClassTNInfo(const ClassStatsInput& in, int mask, AlleleClassStats& st) {
  const std::vector<ReadClip>& clips = *in.clips;
  const std::vector<int>& status = *in.clipstatus;
  std::vector<double>& rows = *in.rows;
  const int n = in.nAlts, nA = n + 1;
  const size_t R = clips.size();
  auto row = [&](size_t r) { return rows.data() + r * size_t(nA); };
  auto isTumor = [&](size_t r) { return readSample(*clips[r].read) == in.tumorSampleId; };

  std::vector<double> G(size_t(nA) * size_t(nA), 0.0);
  for (size_t r = 0; r < R; ++r) {
    if (!inClass(status, r, mask) || isTumor(r)) continue;
    const double* L = row(r);
    // Only pairs with i <= j are filled and searched; for one ALT these are 0/0, 0/1 and 1/1.
    for (int i = 0; i < nA; ++i)
      for (int j = i; j < nA; ++j)
        G[size_t(i) * size_t(nA) + size_t(j)] += approx_log10_sum_log10(L[i] - kLog10Two, L[j] - kLog10Two);
  }
  int bi = 0, bj = 0;
  // Only a strictly better genotype replaces REF/REF, so ties with it, or a class without normal
  // reads, leave the REF background in place.
  double best = G[0];
  for (int i = 0; i < nA; ++i)
    for (int j = i; j < nA; ++j)
      if (G[size_t(i) * size_t(nA) + size_t(j)] > best) {
        best = G[size_t(i) * size_t(nA) + size_t(j)];
        bi = i;
        bj = j;
      }
  st.bestI = bi;
  st.bestJ = bj;
  if (in.debug) print_message("besti=%d bestj=%d bestL=%f\n", bi, bj, best);

  std::vector<double> background(R);
  const bool replace = in.synMode >= 1 && in.synMode <= 4 && (bi != 0 || bj != 0);
  for (size_t r = 0; r < R; ++r) {
    double* L = row(r);
    background[r] = L[0];
    if (replace && inClass(status, r, mask)) {
      // With L = {-5, -1}, genotype 0/1 gives about -1.30, so a tumour read still counts for the
      // ALT by 0.30. Genotype 1/1 gives -1, the ALT's own value, and the read tells nothing about
      // it: a germline ALT gains no tumour support.
      background[r] = bi == bj ? L[bi] : approx_log10_sum_log10(L[bi] - kLog10Two, L[bj] - kLog10Two);
      L[0] = background[r];
    }
  }
  for (size_t r = 0; r < R; ++r) {
    if (!inClass(status, r, mask) || !isTumor(r)) continue;
    const double* L = row(r);
    for (int k = 0; k < n; ++k) {
      const double d = background[r] - L[k + 1];
      // Written as a negation so that a NaN difference is skipped too.
      if (!(std::fabs(d) >= 0.1)) continue;
      if (d > 0)
        ++st.refCount[size_t(k)];
      else
        ++st.altCount[size_t(k)];
    }
  }
  for (int k = 0; k < n; ++k) {
    const int sum = st.refCount[size_t(k)] + st.altCount[size_t(k)];
    // Reads that favour neither side are left out of the depth: 3 alt and 9 ref reads give 0.25,
    // however many others there are.
    if (sum > 0) st.af[size_t(k)] = double(st.altCount[size_t(k)]) / sum;
  }
  for (size_t r = 0; r < R; ++r) {
    if (!inClass(status, r, mask)) continue;
    const double* L = row(r);
    const double bg = background[r];
    if (isTumor(r)) {
      st.tumorGL[0] += bg;
      for (int k = 0; k < n; ++k)
        st.tumorGL[size_t(k) + 1] += mixture(std::max(st.af[size_t(k)], in.tumorAfFloor), L[k + 1], bg);
      continue;
    }
    // Reads of mapping quality 0 count towards normalGLF but not normalGL. The two also differ in
    // model: normalGL assumes a fixed ALT fraction of one half, normalGLF the tumour's fraction
    // raised to at least normalAfFloor.
    const bool mapped = clips[r].read->mapq != 0;
    st.normalGLF[0] += bg;
    if (mapped) st.normalGL[0] += bg;
    for (int k = 0; k < n; ++k) {
      if (mapped) st.normalGL[size_t(k) + 1] += approx_log10_sum_log10(L[k + 1], bg) - kLog10Two;
      st.normalGLF[size_t(k) + 1] += mixture(std::max(st.af[size_t(k)], in.normalAfFloor), L[k + 1], bg);
    }
  }
  if (in.debug) {
    print_message("Calculated allelic fraction :");
    for (double v : st.af) print_message("\t%.6f", v);
    print_message("\nCalculated tumorGLs :");
    for (double v : st.tumorGL) print_message("\t%.6f", v);
    print_message("\nCalculated normalGLs :");
    for (double v : st.normalGL) print_message("\t%.6f", v);
    print_message("\nCalculated normalGLFs :");
    for (double v : st.normalGLF) print_message("\t%.6f", v);
    print_message("\n");
  }
}

void calcAltRefCnt(const ClassStatsInput& in, int mask, int k, std::array<int, 6>& c) {
  c.fill(0);
  const std::vector<ReadClip>& clips = *in.clips;
  const std::vector<int>& status = *in.clipstatus;
  const std::vector<double>& rows = *in.rows;
  const int nA = in.nAlts + 1;
  const size_t R = clips.size();
  auto row = [&](size_t r) { return rows.data() + r * size_t(nA); };
  auto isTumor = [&](size_t r) { return readSample(*clips[r].read) == in.tumorSampleId; };
  auto side = [&](size_t r) { return isTumor(r) ? 'T' : 'N'; };
  auto printRow = [&](const char* prefix, size_t r) {
    printClip(prefix, clips[r], side(r));
    for (int j = 0; j < nA; ++j) print_message("\t%f", row(r)[j]);
    print_message("\n");
  };

  double sum = 0;
  int count = 0;
  for (size_t r = 0; r < R; ++r) {
    if (!isTumor(r)) continue;
    const double d = row(r)[k + 1] - row(r)[0];
    if (d >= 0.1) {
      sum += d;
      ++count;
    }
  }
  // The bar scales with the evidence of the reads that favour this ALT: gains of 2 and 4 average
  // 3, and a scale of 0.5 asks for 1.5. It never drops below the 0.1 that makes a read
  // informative, so c[4] cannot exceed c[2], nor c[5] exceed c[3].
  const double sigThresh = std::max(count ? sum / count * in.hcDiffScale : 0.0, 0.1);
  if (in.debug) print_message("call_alt_idx = %d sig_thresh = %f\n", k, sigThresh);
  for (size_t r = 0; r < R; ++r) {
    if (!isTumor(r)) continue;
    const double alt = row(r)[k + 1], ref = row(r)[0];
    if (in.debug && std::fabs(ref - alt) >= 0.1 && ref <= alt) printRow("tumorAlt ", r);
    if (!(std::fabs(alt - ref) >= sigThresh)) continue;
    if (alt > ref)
      ++c[0];
    else
      ++c[1];
  }
  if (in.debug) print_message("high confidence tumor alt cnt = %d, depth = %d\n", c[0], c[0] + c[1]);
  if (!in.withNormal) return;
  for (size_t r = 0; r < R; ++r) {
    if (!inClass(status, r, mask) || isTumor(r)) continue;
    const double alt = row(r)[k + 1], ref = row(r)[0];
    if (!(std::fabs(ref - alt) >= 0.1)) continue;
    if (ref > alt) {
      ++c[3];
    } else {
      ++c[2];
      if (in.debug) printRow("normalAlt ", r);
    }
    if (std::fabs(alt - ref) >= sigThresh) {
      if (alt > ref)
        ++c[4];
      else
        ++c[5];
    }
  }
  if (in.debug) print_message("high confidence normal alt cnt = %d, depth = %d\n", c[4], c[4] + c[5]);
}

double fisherExactTest(unsigned a, unsigned b, unsigned x, unsigned y) {
  using namespace boost::math::policies;
  using Quiet = policy<domain_error<ignore_error>, overflow_error<ignore_error>, evaluation_error<ignore_error>,
                       pole_error<ignore_error>>;
  const uint64_t N = uint64_t(a) + b + x + y, r = uint64_t(x) + a, m = uint64_t(x) + y;
  if (N == 0) return 1.0;
  // The row total x + a and the column total x + y fix the margins. For x 3, a 1, y 1, b 3 the sum
  // runs over k = 3 and 4, giving (16 + 1) / 70, about 0.243.
  const boost::math::hypergeometric_distribution<double, Quiet> dist{unsigned(r), unsigned(m), unsigned(N)};
  double p = 0;
  const unsigned last = x + std::min(a, y);
  for (unsigned k = x; k <= last; ++k) {
    double term = boost::math::pdf(dist, k);
    // The policy ignores errors rather than throwing, so a NaN term can arrive here; it counts as
    // 0.
    if (!(term >= 0)) term = 0;
    p += std::min(term, 1.0);
  }
  return p;
}

namespace {

// Reads closer than this to their best haplotype tie with it. Gapped
// alignments that reach past a read's ends give haplotypes that agree over
// the read values some 1e-5 apart (more beside repeats), while a base of
// evidence usually moves a value by tenths. The realignment picks a read's
// haplotype with the same margin.
constexpr double kSupportTie = 1e-4;

}  // namespace

std::vector<double> withoutStartWeight(int readCount, const std::vector<int>& lengths,
                                       const std::vector<double>& matrix) {
  const size_t H = lengths.size();
  std::vector<double> out(matrix.begin(), matrix.begin() + ptrdiff_t(size_t(readCount) * H));
  for (size_t h = 0; h < H; ++h) {
    if (lengths[h] < 1) continue;
    const double w = std::log10(double(lengths[h]));
    // A read scoring v - 2 on 100 bases and v - 2.301 on 200 ends at v on both.
    for (size_t r = 0; r < size_t(readCount); ++r) out[r * H + h] += w;
  }
  return out;
}

void selectSupportedHaplotypes(int readCount, int haplotypeCount, const std::vector<double>& matrix,
                               std::vector<int>& selected, int minSupport) {
  const size_t H = size_t(haplotypeCount);
  std::vector<int> support(H, 0), unique(H, 0);
  std::vector<std::vector<int>> readsOf(H), hapsOf(static_cast<size_t>(readCount));
  std::vector<bool> explained(size_t(readCount), false);
  for (int r = 0; r < readCount; ++r) {
    const double* row = matrix.data() + size_t(r) * H;
    if (H == 0 || std::isnan(row[0])) continue;
    double maxV = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (size_t h = 0; h < H; ++h)
      if (!std::isnan(row[h]) && (!any || row[h] > maxV)) {
        maxV = row[h];
        any = true;
      }
    if (!any) continue;
    // NaN fails the comparison, and so does a row holding nothing above minus infinity: such a
    // read supports no haplotype.
    for (size_t h = 0; h < H; ++h)
      if (row[h] > maxV - kSupportTie) {
        readsOf[h].push_back(r);
        ++support[h];
        hapsOf[size_t(r)].push_back(int(h));
      }
    if (hapsOf[size_t(r)].size() == 1) ++unique[size_t(hapsOf[size_t(r)][0])];
  }
  // A read counts as explained once. It then stops supporting its other unselected haplotypes, so
  // support[h] of an unselected haplotype is the number of its reads still unexplained.
  auto select = [&](size_t h) {
    selected[h] = 1;
    for (int r : readsOf[h]) {
      if (explained[size_t(r)]) continue;
      explained[size_t(r)] = true;
      for (int g : hapsOf[size_t(r)])
        if (!selected[size_t(g)]) --support[size_t(g)];
    }
  };
  // Uniquely supported haplotypes go first, whatever their total support, and their reads are used
  // up before the greedy rounds.
  for (size_t h = 0; h < H; ++h)
    if (unique[h] >= minSupport && !selected[h]) select(h);
  while (true) {
    int bestH = -1;
    // Equal support goes to the lowest index. At a minimum of 2, haplotypes with reads {1, 2, 3}
    // and {2, 3, 4} yield only the first: the second is left with read 4 alone.
    for (size_t h = 0; h < H; ++h)
      if (!selected[h] && support[h] > 0 && (bestH < 0 || support[h] > support[size_t(bestH)])) bestH = int(h);
    // Without a positive support left the choice would never end (a
    // minimum support of 0 or less admits every haplotype).
    if (bestH < 0 || support[size_t(bestH)] < minSupport) break;
    select(size_t(bestH));
  }
}
