// Indel candidates from the reads' CIGARs, and their genotyping: every read
// over the site is scored against one haplotype per allele with the pair
// HMM, and the scores become per-sample genotype likelihoods.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "algo/vcall/genotyper/genotyper.h"
#include "base/log_math.h"
#include "base/logging.h"
#include "base/profile.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

// Finds indel candidates and genotypes them. findIndels() fills indelAlleles, unless process() has
// taken them from given records, and callIndel() then handles one position. There each ALT becomes
// a haplotype spanning the whole reference window, usable reads are scored against reference and
// ALTs, the rows are folded into genotype likelihoods per sample, and the haplotype views are cut
// back to VCF alleles for output. Row i of matrix belongs to entry i of clips, and the Allele
// views point into givenTexts_, haplotypes and refBases, whose characters must stay in place while
// the views are in use.
Logger logger("Genotyper");

// True for an empty text, which is needed because an insertion has an empty REF and a deletion an
// empty ALT. Lower case and N are refused.
bool upperAcgtOnly(const std::string& s) {
  for (char ch : s)
    if (ch != 'A' && ch != 'C' && ch != 'G' && ch != 'T') return false;
  return true;
}

// (REF, ALT) texts without the anchor base, byte-wise, a proper prefix first.
using Candidates = std::map<std::pair<std::string, std::string>, int>;

}  // namespace

void Genotyper::Engine::findIndels(const std::list<Read*>& reads, uint32_t b, uint32_t c) {
  indelAlleles.clear();
  givenTexts_.clear();
  const size_t n = c - b;
  // Scratch counters, reused across windows: coverage and events of the
  // current sample, insertions and deletions of all samples.
  indelScratch_.assign(4 * n, 0);
  int* coverage = indelScratch_.data();
  int* events = coverage + n;
  int* insertions = events + n;
  int* deletions = insertions + n;
  std::map<int, Candidates> candidates;
  const char* ref = refBases.data();
  for (int s = 0; s < samples_; ++s) {
    // The fraction test needs the sample's final counts, so pass 1 counts coverage and events and
    // pass 2 collects the texts.
    for (int pass = 1; pass <= 2; ++pass) {
      for (Read* r : reads) {
        if (sampleOf(r) != s || r->mapq < minBaseQual) continue;
        ReadBlockIter it;
        r->initBlocks(it, b, uint32_t(INT_MAX), 2 | 4);
        uint32_t cb = uint32_t(std::max(it.winBegin, 0)), ce = uint32_t(std::max(it.winEnd, 0));
        clipAdapter(*r, cb, ce);
        if (ce < cb) ce = cb;
        it.winBegin = int32_t(cb);
        it.winEnd = int32_t(ce);
        if (pass == 1)
          for (uint32_t x = cb; x < std::min(ce, c); ++x) ++coverage[x - b];
        const char* bases = pass == 2 ? r->getBases() : nullptr;
        while (r->nextBlock(it)) {
          const uint32_t start = uint32_t(it.refBegin);
          // An event is filed at the base before it. In window [100, 200) a start of 100 belongs
          // to position 99 and is left out, while 200 is kept at 199, so neighbouring windows do
          // not share an event.
          if (start <= b) continue;
          if (start > c) break;
          if (start == cb) continue;
          const uint32_t x = start - 1;
          if (pass == 1) {
            ++events[x - b];
            continue;
          }
          const bool isDeletion = it.kind == 4;
          ++(isDeletion ? deletions : insertions)[x - b];
          // At least a quarter of this sample's coverage must show an event: at coverage 20, 4 are
          // too few and 5 suffice.
          if (events[x - b] < 0.25 * coverage[x - b]) continue;
          Candidates& at = candidates[int(x)];
          if (isDeletion) {
            at[{std::string(ref + (start - refBegin), size_t(it.refEnd - it.refBegin)), std::string()}] += 1;
            continue;
          }
          if (it.kindBefore == 4) continue;
          std::string alt(bases + it.readBegin, size_t(it.readEnd - it.readBegin));
          int weight = 1;
          if (start == ce) {
            // The read ends inside the insertion: what it shows may be cut short.
            for (auto e = at.begin(); e != at.end() && e->first.first.empty(); ++e) {
              const std::string& other = e->first.second;
              // A cut insertion supports each known one it is a prefix of, without an entry of its
              // own: AC raises ACG from 3 to 4. If instead a shorter known one is its prefix, it
              // takes over that count: A seen 2 times gives way to AC with 3.
              if (other.compare(0, alt.size(), alt) == 0) {
                e->second += 1;
                weight = 0;
              } else if (other.size() < alt.size() && alt.compare(0, other.size(), other) == 0) {
                weight += e->second;
                at.erase(e);
                break;
              }
            }
          }
          if (weight >= 1) at[{std::string(), alt}] += weight;
        }
      }
    }
    // Coverage and events are per sample; insertions and deletions go on adding up over the
    // samples.
    std::fill(coverage, coverage + 2 * n, 0);
  }
  for (auto& [x, entries] : candidates) {
    const size_t w = size_t(x) - b;
    if (insertions[w] <= 4 && deletions[w] <= 4) continue;
    if (x < 80 || int64_t(x) >= int64_t(refEnd) - 80) continue;
    for (auto& [texts, count] : entries) {
      if (count <= 4 || !upperAcgtOnly(texts.first) || !upperAcgtOnly(texts.second)) continue;
      givenTexts_.push_back(std::make_unique<std::string>(texts.first));
      Allele refAllele = Allele::view(givenTexts_.back()->c_str(), int(texts.first.size()));
      givenTexts_.push_back(std::make_unique<std::string>(texts.second));
      Allele altAllele = Allele::view(givenTexts_.back()->c_str(), int(texts.second.size()));
      // Tells callIndel() that the texts start after p; given alleles start at p itself and are
      // not marked this way.
      altAllele.refSuffix = kAnchorFlag;
      indelAlleles[x].emplace_back(refAllele, altAllele);
    }
  }
}

void Genotyper::Engine::callIndel(int p, uint32_t, uint32_t, const std::list<Read*>& reads) {
  const std::vector<AllelePair>& pairs = indelAlleles[p];
  const int64_t wb = refBegin, we = refEnd;
  int D = 0;
  for (const AllelePair& pr : pairs) {
    const int m = (pr.second.refSuffix & kAnchorFlag) ? 1 : 0;
    const int d = pr.second.len - pr.first.len;
    if (std::abs(d) > std::abs(D)) D = d;
    if (we < p + m + pr.first.len) {
      if (given)
        warnGivenNotCalled(logger, "given indel at %s:%d reaches beyond the reference window and is not called",
                           context->shard.contig, p + 1);
      return;
    }
  }
  // Sized once up front, because alts will point into the buffer and growth would move it.
  size_t total = 0;
  for (const AllelePair& pr : pairs) total += size_t(we - wb + pr.second.len - pr.first.len);
  haplotypes.resize(total);
  alts.clear();
  char* h = haplotypes.data();
  for (const AllelePair& pr : pairs) {
    const int m = (pr.second.refSuffix & kAnchorFlag) ? 1 : 0;
    const int d = pr.second.len - pr.first.len;
    char* start = h;
    // For an inserted AC after p = 1000 in a window [800, 1400), 201 bases are copied up to and
    // including p, then AC, then the other 399, giving 602.
    const int64_t head = p + m - wb;
    std::memcpy(h, refBases.data(), size_t(head));
    h += head;
    std::memcpy(h, pr.second.seq, size_t(pr.second.len));
    h += pr.second.len;
    const int64_t tail = p + m + pr.first.len - wb;
    std::memcpy(h, refBases.data() + tail, size_t(we - wb - tail));
    h += we - wb - tail;
    Allele a = Allele::view(start, int(we - wb + d));
    // In alts, refSuffix holds the length change, which toVcfAlleles() depends on.
    a.refSuffix = d;
    alts.push_back(a);
  }
  if (!given)
    std::stable_sort(alts.begin(), alts.end(), [](const Allele& x, const Allele& y) {
      const int k = std::memcmp(x.seq, y.seq, size_t(std::min(x.len, y.len)));
      return k != 0 ? k < 0 : x.len < y.len;
    });

  const size_t H = alts.size(), width = H + 1;
  matrix.clear();
  matrix.reserve(reads.size() * width);
  std::vector<ReadClip> clips, one(1);
  std::vector<Allele> cut(width);
  const int64_t lo = std::max<int64_t>(wb, p < 200 ? 0 : p - 200), hi = std::min<int64_t>(p + 201, we);
  const int absD = std::abs(D);
  {
    PROFILE_SCOPE(t, "pairhmm");
    for (Read* r : reads) {
      if (!(r->pos <= p && p < r->end) || r->mapq < minBaseQual || sampleOf(r) < 0) continue;
      uint32_t cb = uint32_t(std::max<int64_t>(r->pos, wb)), ce = uint32_t(r->end);
      cb = std::max<uint32_t>(cb, uint32_t(r->pos));
      clipAdapter(*r, cb, ce);
      if (!(int64_t(cb) <= p && p < int64_t(ce))) continue;
      ReadClip clip;
      clip.read = r;
      clip.readStart = 0;
      clip.readEnd = r->length;
      clip.refStart = cb;
      clip.refEnd = ce;
      ReadClip& trimmed = one[0];
      trimmed = ReadClip();
      const bool ok = r->getClippedRange(uint32_t(lo + 4), uint32_t(hi - 3), uint32_t(p), D, 20, trimmed);
      if (!ok) {
        // Nothing of the read is usable around the site: a neutral row.
        clips.push_back(clip);
        matrix.resize(matrix.size() + width, 0.0);
        continue;
      }
      const int64_t u = std::max<int64_t>(lo, trimmed.refStart < 3 ? 0 : int64_t(trimmed.refStart) - 3);
      int64_t t = std::min<int64_t>(int64_t(trimmed.refEnd) + 3, hi);
      const int64_t clipLength = trimmed.readEnd - trimmed.readStart;
      if (t < u + clipLength + 2) t = u + clipLength;
      // Leaves room for the largest length change, so that the same n bases exist in every
      // haplotype. With lo 800, hi 1201, D -3 and 80 read bases over [960, 1040), u is 957, t and
      // v are 1043 and n is 85.
      const int64_t v = std::min<int64_t>(t, hi - 1 - absD);
      const int64_t n = v - u - 1;
      // Too close to the window's edge for this read: drop the read, not the site.
      if (n < 1) continue;
      cut[0] = Allele::view(refBases.data() + (u - wb), int(n));
      for (size_t k = 0; k < H; ++k) cut[k + 1] = Allele::view(alts[k].seq + (u - wb), int(n));
      clips.push_back(clip);
      matrix.resize(matrix.size() + width, 0.0);
      pairHMM->computeLikelihoods(one, cut, matrix.data() + matrix.size() - width, 0, 1, 0);
    }
  }

  bool anyData = false;
  for (int s = 0; s < samples_; ++s) {
    std::vector<double>& list = likelihoods[size_t(s)].likelihoods;
    list.clear();
    std::vector<const double*> rows;
    for (size_t i = 0; i < clips.size(); ++i)
      if (sampleOf(clips[i].read) == s && !std::isnan(matrix[i * width])) rows.push_back(&matrix[i * width]);
    if (rows.empty()) continue;
    anyData = true;
    // A read comes from either allele with equal chance, so log10 of 2 is subtracted from the sum.
    // The list runs 0/0, 0/1, 1/1, 0/2 and so on, as GenotypeIndex does; 3 alleles give 6 entries.
    if (ploidy == 2) {
      list.assign(width * (width + 1) / 2, 0.0);
      for (const double* row : rows)
        for (size_t i = 0, g = 0; i < width; ++i)
          for (size_t j = 0; j <= i; ++j, ++g)
            list[g] += approx_log10_sum_log10(row[i], row[j]) - 0.3010299956639812;
    } else if (ploidy == 1) {
      list.assign(width, 0.0);
      for (const double* row : rows)
        for (size_t k = 0; k < width; ++k) list[k] += row[k];
    } else {
      // Other ploidies weight each allele by its copies: counts {2, 1} give log10((2 * 10^r0 +
      // 10^r1) / 3) per read.
      GenotypeIndex gi(H, 0);
      for (gi.reset(ploidy); gi.index >= 0; gi.next()) {
        double sum = 0;
        for (const double* row : rows) {
          double fold = -std::numeric_limits<double>::infinity();
          for (size_t k = 0; k < width; ++k)
            if (gi.counts[k] > 0) fold = approx_log10_sum_log10(fold, row[k] + log10_int(gi.counts[k]));
          sum += fold - log10_int(ploidy);
        }
        list.push_back(sum);
      }
    }
    double m = -std::numeric_limits<double>::infinity();
    for (double v : list) m = std::max(m, v);
    // The best genotype becomes 0 and the rest are rounded to tenths, which are whole phred units:
    // -3.27 becomes -3.3.
    for (double& v : list) v = std::round((v - m) * -10) * -0.1;
  }

  // Cuts the haplotypes to alleles starting at p. With length changes +2 and -3, lowest is -3, REF
  // gets 4 bases and the ALTs 6 and 1. Entries with length 0 are passed over, and unless all is
  // set they do not lengthen REF either.
  auto toVcfAlleles = [&](bool all, Allele& ref) {
    int lowest = 0;
    for (const Allele& a : alts)
      if (all || a.len != 0) lowest = std::min(lowest, a.refSuffix);
    for (Allele& a : alts) {
      if (a.len == 0) continue;
      const int d = a.refSuffix;
      a = Allele::view(a.seq + (p - wb), d - lowest + 1);
    }
    ref = Allele::view(refBases.data() + (p - wb), 1 - lowest);
  };
  Allele ref;
  if (!anyData) {
    // A given SNP at p has already gone through the SNP step in process(), so no empty indel
    // record is added there.
    if (emitMode == EMIT_ALL && given && !givenSnpAlleles.count(p)) {
      toVcfAlleles(true, ref);
      writeEmpty(p, ref, &alts, reads);
    }
    return;
  }
  double qual = 0;
  const int result = calcVariantQual(alts, likelihoods, &qual, emitMode, false, callConf, emitConf);
  if (result == 0) return;
  toVcfAlleles(result == -1, ref);
  outputVariant(p, &ref, &alts, &likelihoods, &reads, qual, &clips, matrix.data());
}
