// Joint genotypes of one site: the ALT limit, every sample's likelihoods
// and attributes remapped onto the merged alleles, QUAL, spanning
// deletions, merged INFO values and the record.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/vcall/core/annotator_registry.h"
#include "algo/vcall/core/call_fields.h"
#include "algo/vcall/genotype/genotype_index.h"
#include "algo/vcall/joint/deredudid.h"
#include "base/logging.h"
#include "base/parse.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

const Logger logger("DEREdudid");

// Warnings about malformed samples printed per input and engine before
// they are only counted.
constexpr int kWarningsShown = 10;

// Most genotypes a sample may have over a site's merged alleles. The count
// grows as C(alleles + ploidy - 1, ploidy): a damaged GT of high ploidy
// joined with a many-allele site from another input would otherwise ask for
// billions of likelihoods. Diploid samples reach it only past 1400 alleles.
constexpr int64_t kMaxSampleGenotypes = int64_t(1) << 20;

bool keyIs(const VCFLine::FieldIterator& f, const char* key) {
  const size_t n = std::strlen(key);
  return f.keyLength == n && std::memcmp(f.key, key, n) == 0;
}

bool missing(const char* v, size_t n) { return n == 0 || (n == 1 && v[0] == '.'); }

// One count (a non-negative int) written as digits only: "12x", "-3",
// "1e3" or a value past INT32_MAX read as some number would turn a damaged
// sample into confident evidence.
bool parseCount(const char* v, size_t n, int& out) {
  // The buffer leaves room for 15 digits and the terminator that parse_int_range gets. Longer
  // input is refused before the copy.
  char text[16];
  if (n == 0 || n >= sizeof text) return false;
  for (size_t i = 0; i < n; ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  std::memcpy(text, v, n);
  text[n] = '\0';
  int32_t value = 0;
  if (parse_int_range(text, &value, 0, INT32_MAX) != 0) return false;
  out = value;
  return true;
}

// Comma-separated counts; "." entries read as 0 where `dots` allows them.
// False when an entry is no count.
bool parseCounts(const char* v, size_t n, std::vector<int>& out, bool dots) {
  out.clear();
  const char* end = v + n;
  for (;;) {
    const char* comma = static_cast<const char*>(std::memchr(v, ',', size_t(end - v)));
    const char* stop = comma ? comma : end;
    int value = 0;
    // An empty entry is no count, so "10,,5" and "5," both fail. On failure `out` may already hold
    // the entries read before the bad one.
    if (!(dots && stop - v == 1 && *v == '.') && !parseCount(v, size_t(stop - v), value)) return false;
    out.push_back(value);
    if (!comma) return true;
    v = comma + 1;
  }
}

// Every allele of a GT value is "." or an allele number of the record.
bool gtFits(const char* v, size_t n, int alleles) {
  if (n == 0) return true;  // a trailing field left out
  const char* end = v + n;
  for (;;) {
    // Both separators are accepted. In a record with REF and one ALT, "./1" fits, while "0/2" does
    // not, since allele 2 would index past the record's PL and AD values.
    const char* stop = v;
    while (stop < end && *stop != '/' && *stop != '|') ++stop;
    int allele = 0;
    if (!(stop - v == 1 && *v == '.') &&
        (!parseCount(v, size_t(stop - v), allele) || allele >= alleles))
      return false;
    if (stop == end) return true;
    v = stop + 1;
  }
}

// A single count, "." (or nothing) read as 0.
bool parseDepth(const char* v, size_t n, int& out) {
  out = 0;
  return missing(v, n) || parseCount(v, n, out);
}

bool isSymbolic(const Allele& a) {
  // Tests where the text lies, not what it says: a one-base allele from a record has the same
  // length but does not point into the table.
  return a.len == 1 && a.seq >= SymbolicAlleleCodes && a.seq < SymbolicAlleleCodes + 27;
}

// Counts the equal bases at the right end but leaves the ALT at least one. For ATT and GTT the
// result is 2; for ATT and A it is 0, as no base of the ALT could be spared. REF is not protected
// in the same way, so finishSite caps its trim itself.
int commonSuffix(const Allele& ref, const Allele& alt) {
  int c = 0;
  const int limit = std::min(ref.len, alt.len - 1);
  while (c < limit && ref.seq[ref.len - 1 - c] == alt.seq[alt.len - 1 - c]) ++c;
  return c;
}

int64_t binomial(int64_t n, int64_t k) {
  if (k < 0 || k > n) return 0;
  int64_t r = 1;
  // Multiplying before dividing keeps each step exact, because every intermediate value is itself
  // a binomial. C(5, 2) runs through 4 and then 4 * 5 / 2 = 10.
  for (int64_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

}  // namespace

// Index of a genotype in the order VCF uses for PL. The caller's vector is sorted in place, since
// the formula needs rising alleles. Alleles 2 and 1 give 1 + 2 * 3 / 2 = 4; the triploid 0, 1, 2
// gives 0 + 1 + 4 = 5.
int64_t genotypePosition(std::vector<int>& alleles) {
  std::sort(alleles.begin(), alleles.end());
  if (alleles.size() == 2) return alleles[0] + int64_t(alleles[1]) * (alleles[1] + 1) / 2;
  int64_t index = 0;
  for (size_t i = 0; i < alleles.size(); ++i)
    index += binomial(alleles[i] + int64_t(i), int64_t(i) + 1);
  return index;
}

// Maps old allele numbers to new ones, with -1 for a dropped allele; entry 0 is REF and stays. The
// lowest sums win, because support is counted as a negative PL difference. The allele order is
// kept.
std::vector<int> selectAltAlleles(const std::vector<int>& sums, int limit) {
  std::vector<int> kept(sums.size(), -1);
  if (!kept.empty()) kept[0] = 0;
  const size_t alts = sums.empty() ? 0 : sums.size() - 1;
  if (limit <= 0 || size_t(limit) >= alts) {
    for (size_t i = 1; i < sums.size(); ++i) kept[i] = int(i);
    return kept;
  }
  std::vector<int> values(sums.begin() + 1, sums.end());
  std::nth_element(values.begin(), values.begin() + limit, values.end());
  const int t = values[size_t(limit)];
  // Ties at the threshold are given to the earlier alleles. For sums 0, -10, -50, -10 and a limit
  // of 2, t is -10 and e is 1: the first -10 takes the one free place, -50 is below t, and the
  // last -10 is dropped, which gives 0, 1, 2, -1.
  int e = int(std::count(values.begin(), values.begin() + limit, t));
  int next = 1;
  for (size_t i = 1; i < sums.size(); ++i) {
    if (sums[i] < t || (sums[i] == t && e-- > 0)) kept[i] = next++;
  }
  return kept;
}

void DEREdudid::Engine::warnSample(size_t input, const char* what, const char* why) {
  int& shown = warnings_[input];
  if (shown > kWarningsShown || replaying_) return;
  const JointEvent& ev = events_[input];
  // Ten warnings are printed in full, the eleventh call prints the closing notice, and later ones
  // return above. The event must hold a record, as its position is printed.
  if (shown++ == kWarningsShown) {
    logger.log(LOG_WARN, "%s: further samples skipped in %s are not shown", algo->name.c_str(),
               readers[input]->path().c_str());
    return;
  }
  logger.log(LOG_WARN, "%s: %s of a sample at %s:%u in %s %s; sample skipped", algo->name.c_str(), what,
             context->shard.contig, unsigned(ev.line->pos + 1), readers[input]->path().c_str(), why);
}

bool DEREdudid::Engine::samplePL(size_t input, const char* value, size_t length, int ploidy,
                                 std::vector<int>& pls) {
  if (!parseCounts(value, length, pls, false)) {
    warnSample(input, "PL", "is not a list of counts");
    return false;
  }
  // ALTs dropped from the site are counted as well, because the PL list follows the record's own
  // alleles. A diploid sample with two ALTs needs 6 values.
  const int alleles = int(events_[input].alts.size()) + 1;
  if (pls.size() != GenotypeIndex::genotypeCount(alleles, ploidy)) {
    warnSample(input, "PL");
    return false;
  }
  return true;
}

// Adds this input's support for each site allele to `sums`. Per sample it takes the best genotype
// that holds a counted allele and beats hom-ref, and adds the PL difference to the alleles in it.
// A PL of 50,0,60 over one ALT adds -50 to that ALT. Sums therefore stay at or below 0.
void DEREdudid::Engine::sumLikelihoods(size_t input, std::vector<int>& sums) {
  const JointEvent& ev = events_[input];
  scratch_.assign(siteAlts.size() + 1, 0);
  for (const JointAlt& alt : ev.alts)
    if (alt.len > 0 && alt.merged > 0) scratch_[size_t(alt.merged)] = 1;
  // `a` is the first site allele the record does not name, and it receives the evidence of the
  // record's NON_REF. If the site has G and T and the record has G and NON_REF, `a` is 2; it stays
  // 0 when the record names them all.
  int a = 0;
  for (size_t i = 1; i < scratch_.size(); ++i)
    if (!scratch_[i]) {
      a = int(i);
      break;
    }
  std::vector<int> candidates;
  for (size_t j = 0; j < ev.alts.size(); ++j)
    if (ev.alts[j].len > 0 && ev.alts[j].merged == -1) candidates.push_back(int(j) + 1);
  const int inputAlleles = int(ev.alts.size()) + 1;
  const std::vector<int>& columns = sampleIndex[input];
  for (size_t col = 0; col < columns.size(); ++col) {
    if (columns[col] < 0) continue;
    int ploidy = 0;
    const char* pl = nullptr;
    size_t plLen = 0;
    bool gtBad = false;
    for (VCFLine::FieldIterator f(*ev.line, int(col)); f.index >= 0; f.next()) {
      if (keyIs(f, "GT")) {
        ploidy = gtPloidy(f.value, f.valueLength);
        gtBad = !gtFits(f.value, f.valueLength, inputAlleles);
      }
      if (keyIs(f, "PL")) {
        pl = f.value;
        plLen = f.valueLength;
      }
    }
    // A sample that mergeGenotypes skips adds nothing here either.
    if (ploidy == 0 || gtBad || !pl || missing(pl, plLen)) continue;
    if (!parseCounts(pl, plLen, pls_, false)) continue;
    if (pls_.size() != GenotypeIndex::genotypeCount(inputAlleles, ploidy)) continue;
    int chosen = candidates.empty() ? 0 : candidates[0];
    if (candidates.size() > 1) {
      int best = INT32_MAX;
      // Several shortened alleles can stand for the one star. The candidate with the lowest
      // homozygous PL is taken, by the same rule as in mergeGenotypes, so the limit judges the
      // star on the likelihoods that are used later.
      for (int c : candidates) {
        std::vector<int> hom(size_t(ploidy), c);
        const int v = pls_[size_t(genotypePosition(hom))];
        if (v < best) {
          best = v;
          chosen = c;
        }
      }
    }
    // Tells whether allele j of the record stands for an allele of the site. Star candidates that
    // were not chosen do not count, nor does NON_REF when there is no unnamed allele for it.
    auto counts = [&](int j) {
      if (j == 0) return false;
      if (j == ev.nonRef) return a > 0;
      if (j == chosen) return true;
      const JointAlt& alt = ev.alts[size_t(j) - 1];
      return alt.len > 0 && alt.merged > 0;
    };
    const int homRef = pls_[0];
    int bestPL = homRef;
    std::vector<int> bestCounts;
    size_t k = 0;
    // The walk and `k` advance together, also on `continue`, so pls_[k] belongs to the genotype in
    // `c`.
    for (GenotypeWalk walk(ploidy, inputAlleles); !walk.done() && k < pls_.size();
         walk.next(), ++k) {
      const std::vector<int>& c = walk.counts();
      if (ev.nonRef > 0 && a == 0 && c[size_t(ev.nonRef)] > 0) continue;
      bool any = false;
      for (int j = 1; j < inputAlleles; ++j)
        if (c[size_t(j)] > 0 && counts(j)) any = true;
      if (!any) continue;
      // A genotype must be strictly better than hom-ref, so a sample with a tie leaves bestCounts
      // empty and adds nothing.
      if (pls_[k] < bestPL) {
        bestPL = pls_[k];
        bestCounts = c;
      }
    }
    if (bestCounts.empty()) continue;
    for (int j = 1; j < inputAlleles; ++j) {
      if (bestCounts[size_t(j)] == 0 || !counts(j)) continue;
      const size_t i = j == ev.nonRef ? size_t(a)
                       : j == chosen  ? siteAlts.size()
                                      : size_t(ev.alts[size_t(j) - 1].merged);
      // The difference is added once per allele, whatever its copy number. If 1/2 has PL 0 and
      // hom-ref 90, both alleles receive -90.
      sums[i] += bestPL - homRef;
    }
  }
}

// Cuts the site down to the ALT limit. The support is summed while the events still carry the old
// numbers; after that the events and siteAlts are renumbered together, as mergeGenotypes uses one
// to index the other.
void DEREdudid::Engine::limitAlts() {
  std::vector<int> sums(siteAlts.size() + 1, 0);
  for (size_t i = 0; i < events_.size(); ++i)
    if (events_[i].line) sumLikelihoods(i, sums);
  const std::vector<int> kept = selectAltAlleles(sums, *maxAltAlleles);
  const bool star = starInSite();
  const bool starKept = star && kept.back() >= 0;
  for (JointEvent& ev : events_) {
    if (!ev.line) continue;
    for (JointAlt& alt : ev.alts) {
      if (alt.len == 0) continue;
      if (alt.merged > 0) {
        // Length 0 takes the allele out of the site but leaves it in `alts`, so the record's
        // allele count still matches its PL and AD lists.
        if (kept[size_t(alt.merged)] < 0)
          alt.len = 0;
        else
          alt.merged = kept[size_t(alt.merged)];
      } else if (alt.merged == -1 && star && !starKept) {
        alt.len = 0;
      }
    }
  }
  std::vector<Allele> compact;
  for (size_t i = 1; i < kept.size(); ++i)
    if (kept[i] >= 0) compact.push_back(siteAlts[i - 1]);
  siteAlts.swap(compact);
  // The count goes to 0 with the star, because the last entry of siteAlts is now an ordinary
  // allele.
  if (star && !starKept) starCandidates_ = 0;
}

// Rewrites the input's samples over the merged alleles. The map goes from site allele to record
// allele, and one the record does not name falls to its NON_REF, or to REF without one. For a
// record with G and NON_REF at a site with T and G, the map is 0, 2, 1.
void DEREdudid::Engine::mergeGenotypes(size_t input) {
  const JointEvent& ev = events_[input];
  const size_t merged = siteAlts.size() + 1;
  std::vector<int>& map = alleleMaps[input];
  map.assign(merged, ev.nonRef);
  map[0] = 0;
  std::vector<int> candidates;
  for (size_t j = 0; j < ev.alts.size(); ++j) {
    const JointAlt& alt = ev.alts[j];
    if (alt.len == 0) continue;
    if (alt.merged > 0)
      map[size_t(alt.merged)] = int(j) + 1;
    else if (alt.merged == -1)
      candidates.push_back(int(j) + 1);
  }
  const bool star = starInSite();
  if (star && !candidates.empty()) map[merged - 1] = candidates[0];
  const int inputAlleles = int(ev.alts.size()) + 1;
  const std::vector<int>& columns = sampleIndex[input];
  std::vector<int> sampleMap, alleles, values;
  for (size_t col = 0; col < columns.size(); ++col) {
    const int s = columns[col];
    if (s < 0 || size_t(s) >= likelihoods.size()) continue;
    GenotypeLikelihoods& g = likelihoods[size_t(s)];
    GenotypeAttr& at = attrs_[size_t(s)];
    int ploidy = 0;
    bool bad = false;
    // Each sample works on a copy because its star may point to another candidate. alleleMaps
    // keeps the first candidate, and finishSite uses that map for the INFO values.
    sampleMap = map;
    for (VCFLine::FieldIterator f(*ev.line, int(col)); f.index >= 0 && !bad; f.next()) {
      if (keyIs(f, "GT")) {
        ploidy = gtPloidy(f.value, f.valueLength);
        if (!gtFits(f.value, f.valueLength, inputAlleles)) {
          warnSample(input, "GT");
          bad = true;
          break;
        }
      } else if (keyIs(f, "PL")) {
        // The size of a PL list depends on the ploidy, so PL is read only after a GT has set it.
        if (ploidy == 0 || missing(f.value, f.valueLength)) continue;
        if (!samplePL(input, f.value, f.valueLength, ploidy, pls_)) {
          bad = true;
          break;
        }
        // Tested before the walk below, which stores one likelihood per genotype.
        if (GenotypeIndex::genotypeCount(int(merged), ploidy) > uint64_t(kMaxSampleGenotypes)) {
          warnSample(input, "GT", "has too many genotypes over the site's alleles");
          bad = true;
          break;
        }
        if (star && candidates.size() > 1) {
          int best = INT32_MAX;
          for (int c : candidates) {
            alleles.assign(size_t(ploidy), c);
            const int v = pls_[size_t(genotypePosition(alleles))];
            if (v < best) {
              best = v;
              sampleMap[merged - 1] = c;
            }
          }
        }
        g.ploidy = ploidy;
        g.likelihoods.clear();
        // Each genotype over the site's alleles is translated into the record's alleles and looked
        // up there. With the map 0, 2, 1 the genotype 1/2 becomes 2/1, which is position 4 of the
        // PL list. The factor turns a phred value into a log10 one: PL 30 gives -3.
        for (GenotypeWalk walk(ploidy, int(merged)); !walk.done(); walk.next()) {
          const std::vector<int>& c = walk.counts();
          alleles.clear();
          for (size_t i = 0; i < merged; ++i)
            for (int r = 0; r < c[i]; ++r) alleles.push_back(sampleMap[i]);
          g.likelihoods.push_back(-0.1 * pls_[size_t(genotypePosition(alleles))]);
        }
      } else if (keyIs(f, "DP")) {
        if (!parseDepth(f.value, f.valueLength, at.DP)) {
          warnSample(input, "DP", "is not a count");
          bad = true;
          break;
        }
      }
    }
    // A sample with a GT but no usable PL still keeps the ploidy of its GT.
    if (ploidy > 0 && g.likelihoods.empty()) g.ploidy = ploidy;
    // A second pass is needed because AD and SAC go through sampleMap, whose star entry is settled
    // by PL, and PL may come after them in the line. It also lets MIN_DP replace DP whichever is
    // written first.
    for (VCFLine::FieldIterator f(*ev.line, int(col)); f.index >= 0 && !bad; f.next()) {
      if (keyIs(f, "AD") || keyIs(f, "SAC")) {
        const bool ad = keyIs(f, "AD");
        const size_t per = ad ? 1 : 2;
        if (missing(f.value, f.valueLength)) {
          values.assign(per * size_t(inputAlleles), 0);
        } else if (!parseCounts(f.value, f.valueLength, values, true)) {
          warnSample(input, ad ? "AD" : "SAC", "is not a list of counts");
          bad = true;
          break;
        }
        if (values.size() != per * size_t(inputAlleles)) {
          warnSample(input, ad ? "AD" : "SAC");
          bad = true;
          break;
        }
        std::vector<int>& out = ad ? at.AD : at.SAC;
        out.clear();
        // AD has one value per allele and SAC two, so `per` scales the index. AD 10,5,0 under the
        // map 0, 2, 1 becomes 10,0,5.
        for (size_t i = 0; i < merged; ++i)
          for (size_t r = 0; r < per; ++r) out.push_back(values[size_t(sampleMap[i]) * per + r]);
      } else if (keyIs(f, "MIN_DP") && !missing(f.value, f.valueLength)) {
        if (!parseDepth(f.value, f.valueLength, at.DP)) {
          warnSample(input, "MIN_DP", "is not a count");
          bad = true;
          break;
        }
      }
      if (keyIs(f, "GT") || keyIs(f, "PL") || keyIs(f, "AD") || keyIs(f, "SAC") ||
          keyIs(f, "DP") || keyIs(f, "GQ") || missing(f.value, f.valueLength))
        continue;
      // What is left goes to the output as text. MIN_DP is among it, besides having set DP; GQ is
      // not passed on.
      at.extras.emplace_back(std::string(f.key, f.keyLength), std::string(f.value, f.valueLength));
    }
    // Fields read before the damaged one may already be stored. They are put back to the state
    // visit prepared, so the sample counts as having no data.
    if (bad) {
      g.likelihoods.clear();
      g.ploidy = s < int(ploidies->size()) ? (*ploidies)[size_t(s)] : 2;
      at.AD.clear();
      at.SAC.clear();
      at.DP = 0;
      at.extras.clear();
    }
  }
}

// A positive `n` is the number of ALTs of a variant, a negative one marks a site written without a
// variant, and 0 means nothing is written. The deletion spans are updated before the replay check,
// since they are what a replay is for.
void DEREdudid::Engine::finishSite(uint32_t p, int n, bool replay, double qual) {
  const bool confidentModes = emitMode == EMIT_CONFIDENT || emitMode == EMIT_ALL;
  const bool star = starInSite();
  if (n > 0) {
    std::erase_if(deletionSpans, [p](const Span& s) { return s.end <= p; });
    // The start is excluded, so a deletion does not support a star at its own first position.
    // ATT>A at 100 gives the span 100 to 103, which supports a star at 101 and 102.
    const bool spanned = std::any_of(deletionSpans.begin(), deletionSpans.end(),
                                     [p](const Span& s) { return s.start < p && p < s.end; });
    for (size_t i = 0; i < siteAlts.size(); ++i) {
      Allele& alt = siteAlts[i];
      if (alt.len == 0) continue;
      // A star needs a called deletion over this position; a shortened allele in some input is not
      // enough, as its site may not have been called.
      if (star && i + 1 == siteAlts.size() && !spanned) {
        alt.len = 0;
        --n;
        continue;
      }
      if (alt.len < siteRef_.len)
        deletionSpans.push_back({p, p + uint32_t(siteRef_.len - commonSuffix(siteRef_, alt))});
    }
    // When the star was the only ALT, the site can still be written as a non-variant one in the
    // modes that emit those.
    if (n == 0) n = confidentModes ? -1 : 0;
  }
  if (n == 0 || replay) return;

  // The longest REF may have come from an allele that is no longer there. If ATT>GTT is what
  // remains, two bases are shared and the site becomes A>G. Starting at one less than the REF
  // length leaves REF a base.
  int c = siteRef_.len - 1;
  bool other = false;
  for (size_t i = 0; i < siteAlts.size(); ++i) {
    const Allele& alt = siteAlts[i];
    if (alt.len == 0) continue;
    if (!(star && i + 1 == siteAlts.size())) other = true;
    if (!isSymbolic(alt)) c = std::min(c, commonSuffix(siteRef_, alt));
  }
  // A star alone tells nothing beyond the deletion's own record.
  if (n > 0 && !other) return;

  const std::vector<std::string>& names = header->samples;
  std::vector<int> dpSums(events_.size(), 0);
  for (size_t k = 0; k < events_.size(); ++k) {
    if (!events_[k].line) continue;
    for (int s : sampleIndex[k]) {
      if (s < 0 || size_t(s) >= likelihoods.size() || likelihoods[size_t(s)].likelihoods.empty())
        continue;
      const GenotypeAttr& at = attrs_[size_t(s)];
      const char* sample = names[size_t(s)].c_str();
      for (size_t i = 0; i <= siteAlts.size(); ++i) {
        if (i > 0 && siteAlts[i - 1].len == 0) continue;
        // Without AD the whole depth is credited to REF: a DP of 12 with one ALT is written as
        // 12,0. Skipping dropped ALTs keeps the list in step with the alleles written.
        record.addFormatInt(sample, "AD", at.AD.empty() ? (i == 0 ? at.DP : 0) : at.AD[i]);
      }
      if (!at.SAC.empty())
        for (size_t i = 0; i <= siteAlts.size(); ++i) {
          if (i > 0 && siteAlts[i - 1].len == 0) continue;
          record.addFormatInt(sample, "SAC", at.SAC[2 * i]);
          record.addFormatInt(sample, "SAC", at.SAC[2 * i + 1]);
        }
      record.addFormatInt(sample, "DP", at.DP);
      for (const auto& [key, value] : at.extras)
        record.format[sample][key].push_back(value);
      dpSums[k] += at.DP;
    }
  }

  static const char* const kNotMerged[] = {"AC", "AF", "AN", "MLEAC", "MLEAF", "END", "DB",
                                           "ExcessHet"};
  // Creates a key's accumulator on first use and returns the same one for later inputs and sites
  // of the window. A key without a registered annotator gets the base class's raw data.
  auto accumulator = [&](const std::string& key) -> AnnotationRawData& {
    std::unique_ptr<AnnotationRawData>& r = rawData_[key];
    if (!r) {
      auto it = infoAnnotatorRegistry.find(key);
      r.reset(it != infoAnnotatorRegistry.end() && it->second ? it->second->newRawData(key.c_str())
                                                              : Annotator::newRawData(key.c_str()));
    }
    return *r;
  };
  // MQ is averaged over the reads whose squared mapping qualities RAW_MQ
  // sums: only the depth of the inputs that brought a RAW_MQ counts.
  int64_t mqDepth = 0;
  for (size_t k = 0; k < events_.size(); ++k) {
    const JointEvent& ev = events_[k];
    if (!ev.line) continue;
    bool dpSeen = false, rawMq = false;
    double depth = 0;
    for (VCFLine::FieldIterator f(*ev.line, -1); f.index >= 0; f.next()) {
      if (f.valueLength == 0) continue;
      const std::string key(f.key, f.keyLength);
      if (ev.starts) {
        if (std::any_of(std::begin(kNotMerged), std::end(kNotMerged),
                        [&](const char* x) { return key == x; }))
          continue;
      } else if (key != "DP") {
        continue;
      }
      const bool taken = accumulator(key).accumulate(alleleMaps[k], f.value, f.valueLength);
      if (key == "DP") {
        dpSeen = true;
        if (taken) depth = std::strtod(std::string(f.value, f.valueLength).c_str(), nullptr);
      }
      if (key == "RAW_MQ" && taken) rawMq = true;
    }
    if (!dpSeen) {
      char text[16];
      const int len = std::snprintf(text, sizeof text, "%d", dpSums[k]);
      // An input without INFO DP contributes the summed depth of its samples, so the site's DP
      // covers it too.
      accumulator("DP").accumulate(alleleMaps[k], text, size_t(len));
      depth = dpSums[k];
    }
    // strtod accepts "inf" and "nan", which the test keeps out, and the cap keeps the conversion
    // to an integer in range.
    if (rawMq && std::isfinite(depth) && depth > 0) mqDepth += int64_t(std::min(depth, 1e15));
  }
  rawMqDepth = mqDepth;
  for (auto& [key, raw] : rawData_) {
    std::string outKey, value;
    if (raw->format(outKey, value)) record.addInfo(outKey.c_str(), "%s", value.c_str());
    // The reset also covers a value that could not be formatted; without it this site's data would
    // flow into the next one.
    raw->reset();
  }

  if (n > 0) {
    const VCFRecord::Values& dp = record.getInfo("DP");
    long long total = 0;
    for (const std::string& v : dp) total += std::strtoll(v.c_str(), nullptr, 10);
    if (dp.empty() || total == 0) {
      // Likely a damaged input; say so rather than lose a call unnoticed.
      logger.log(LOG_WARN, "%s: variant at %s:%u skipped: its INFO DP sums to 0", algo->name.c_str(),
                 context->shard.contig, unsigned(p + 1));
      // FORMAT and INFO values have been added by now and would otherwise end up in the next
      // record.
      record.clear();
      return;
    }
  }
  if (n < 0 && refOnly_) {
    bool any = false;
    for (GenotypeLikelihoods& g : likelihoods) {
      if (g.likelihoods.empty()) continue;
      double sum = 0;
      for (double v : g.likelihoods) sum += v;
      // Likelihoods are -0.1 times a whole PL, so a single PL of 1 already brings the sum to -0.1.
      // The threshold thus separates samples whose PLs are all 0, which carry no evidence, from
      // the rest: 0,0,0 is cleared, 0,1,5 sums to -0.6 and stays.
      if (sum > -0.09)
        g.likelihoods.clear();
      else
        any = true;
    }
    if (!any) {
      if (emitMode != EMIT_ALL) {
        record.clear();
        return;
      }
      // No sample has evidence, so the site is written without a number for QUAL.
      qual = std::nan("");
    }
  }
  // The alleles are views into other texts, so trimming the shared end means shortening the
  // lengths. Symbolic alleles and the star have no bases to trim and keep theirs.
  siteRef_.len -= c;
  siteRef_.refSuffix = 0;
  for (Allele& alt : siteAlts) {
    alt.refSuffix = 0;
    if (alt.len > 0 && !isSymbolic(alt) && !(alt.seq == Allele::STAR.seq)) alt.len -= c;
  }
  outputVariant(int(p), &siteRef_, &siteAlts, &likelihoods, nullptr, qual, nullptr, nullptr);
}
