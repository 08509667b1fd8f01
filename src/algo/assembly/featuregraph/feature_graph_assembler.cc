/*
 * Builds the candidate haplotypes of one region from its read clips. Allele tallies per position,
 * optionally widened by soft-clipped bases, are split into features and single features. Each
 * built haplotype carries the single features, while the features set how many are built: one
 * without features, one per allele of a lone feature, otherwise one per colour. They gather in a
 * local collection that drops equal sequences and reach the caller's only after sorting, so a
 * throw while building leaves that one unchanged.
 */
#include "algo/assembly/featuregraph/feature_graph_assembler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/align/sw_prefix.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/profile.h"

namespace {

Logger logger("FeatureGraphAssembler");

// Each allele uses up exactly one reference base, so the caller can step to the next position: ""
// adds no text and 1 deletion, "G" adds 1 match, "ACG" adds 2 inserted bases and 1 match for its
// last base.
void appendAllele(const std::string& allele, std::string& text, Cigar& walk) {
  text += allele;
  if (allele.empty()) {
    walk.append(1, BAM_CDEL);
  } else if (allele.size() == 1) {
    walk.append(1, BAM_CMATCH);
  } else {
    walk.append(static_cast<int32_t>(allele.size() - 1), BAM_CINS);
    walk.append(1, BAM_CMATCH);
  }
}

void dumpFeature(const char* title, const char* contig, const Feature& f,
                 const std::vector<int64_t>* coverage) {
  print_message("%s%s:%u(%c,%d) ", title, contig, f.position, f.refBase, f.count);
  for (size_t a = 0; a < f.alleles.size(); ++a) {
    long long n = coverage ? (*coverage)[a] : f.alleles[a].count;
    if (f.alleles[a].sequence.empty())
      print_message("-(%lld) ", n);
    else
      print_message("%s(%lld) ", f.alleles[a].sequence.c_str(), n);
  }
  print_message("\n");
}

}  // namespace

// Scores are cut to millionths, not rounded: 2.0000004 and 2.0000001 tie and length decides.
// memcmp runs only on equal lengths, so it stays inside both base arrays.
bool haplotypeLess(const Haplotype* a, const Haplotype* b) {
  if (a == b) return false;
  if (a->isRef != b->isRef) return a->isRef;
  // Whole millionths; 64 bits so that deep regions' scores do not wrap.
  int64_t sa = static_cast<int64_t>(a->score * 1000000), sb = static_cast<int64_t>(b->score * 1000000);
  if (sa != sb) return sa > sb;
  if (a->len != b->len) return a->len < b->len;
  return std::memcmp(a->bases, b->bases, a->len) < 0;
}

// Merges two lists that must both be sorted by position; `b` is the first reference position not
// yet written. With start 100, end 110 and a chosen "" at 104, the walk is 4 matches, 1 deletion,
// 5 matches, and the text has 9 bases.
Haplotype* buildHaplotype(const std::vector<Feature>& features, const AlleleChoice& choice,
                          const std::vector<Feature>& singles, uint32_t start, uint32_t end,
                          const char* refBases, bool useSWCigar) {
  std::string text;
  Cigar walk;
  uint32_t b = start;
  // selectFeatures makes no single feature of a lone reference base, so having one already means a
  // difference from the reference.
  bool isRef = singles.empty();
  auto copyRefTo = [&](uint32_t p) {
    // Adjacent features leave nothing to copy, and the unsigned p - b must not wrap.
    if (p <= b) return;
    text.append(refBases + (b - start), p - b);
    walk.append(static_cast<int32_t>(p - b), BAM_CMATCH);
  };
  auto applySingle = [&](const Feature& s) {
    copyRefTo(s.position);
    appendAllele(s.alleles[0].sequence, text, walk);
    b = s.position + 1;
  };
  size_t si = 0;
  for (size_t fi = 0; fi < features.size(); ++fi) {
    const Feature& f = features[fi];
    while (si < singles.size() && singles[si].position < f.position) applySingle(singles[si++]);
    if (si < singles.size() && singles[si].position == f.position)
      throw std::runtime_error("p_scaffold == p_singleFeature");
    // An open choice (-1) leaves `b` where it is, so a later copyRefTo fills the position with its
    // reference base.
    if (fi < choice.size() && choice[fi] >= 0) {
      const std::string& allele = f.alleles[choice[fi]].sequence;
      if (allele.size() != 1 || allele[0] != f.refBase) isRef = false;
      copyRefTo(f.position);
      appendAllele(allele, text, walk);
      b = f.position + 1;
    }
  }
  while (si < singles.size()) applySingle(singles[si++]);
  copyRefTo(end);

  // The unique_ptr frees the haplotype if the alignment throws; release hands it to the caller,
  // who must delete it.
  auto h = std::make_unique<Haplotype>();
  h->len = text.size();
  h->ownBases(copyBases(text.data(), text.size()));
  h->isRef = isRef;
  if (useSWCigar)
    computeSWCigar(refBases, static_cast<int32_t>(end - start), text.data(),
                   static_cast<int32_t>(text.size()), h->cigar);
  else
    h->cigar = std::move(walk);
  return h.release();
}

void FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& clips,
                                     AssembledHaplotypes& out) {
  const FeatureGraphOptions& opts = *options;
  const bool dumps = debugLevel & 4;
  const uint32_t start = static_cast<uint32_t>(ref.loc.start), end = static_cast<uint32_t>(ref.loc.end);
  const char* contig = ref.loc.contigName ? ref.loc.contigName : "";
  AssembledHaplotypes local;
  // The reference goes in first, so a built haplotype with the same bases is dropped as a
  // duplicate and the given one stays.
  local.add(&ref);

  std::vector<Feature> observations, features, singles;
  std::vector<SoftClipRuns> runs;
  std::vector<SoftClipExtensions> extensions;
  collectObservations(start, end, clips, ref.bases, observations, runs, opts);
  // Has to run before selectFeatures, because the clipped bases join the tallies judged there.
  // When switched off, `extensions` stays empty.
  if (opts.extendSoftclip)
    extendSoftClips(start, end, ref.bases, runs, observations, extensions, opts.extendSoftclipThresh);
  selectFeatures(observations, features, singles, opts);

  if (dumps) {
    if (opts.extendSoftclip && !extensions.empty()) {
      for (size_t i = 0; i < extensions.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          const auto& list = side == 0 ? extensions[i].leading : extensions[i].trailing;
          for (const SoftClipExtension& rec : list) {
            print_message(side == 0 ? "leading softclip at %s:%u %s generates "
                                      : "trailing softclip at %s:%u %s generates ",
                    contig, static_cast<unsigned>(start + i), rec.sequence.c_str());
            for (const auto& [p, a] : rec.generated) print_message("%d:%s ", p, a.c_str());
            print_message("\n");
          }
        }
      }
    }
    for (const Feature& f : features) dumpFeature("Features at ", contig, f, nullptr);
    for (const Feature& f : singles) dumpFeature("Single Features at ", contig, f, nullptr);
  }

  // Takes ownership of `made` and frees it on return. The collection stores its own copy, so score
  // and location must be set before add. Among equal sequences the first one stays, with its
  // score.
  auto keep = [&](Haplotype* made, double score) {
    std::unique_ptr<Haplotype> h(made);
    h->score = score;
    h->loc.contigIndex = 0;
    h->loc.start = static_cast<int32_t>(start);
    h->loc.end = static_cast<int32_t>(end);
    h->loc.contigName = ref.loc.contigName;
    if (dumps) print_message("haplotype: %s \n", h->toString(true).c_str());
    local.add(h.get());
  };

  if (features.empty()) {
    keep(buildHaplotype(features, {}, singles, start, end, ref.bases, opts.useSWCigar), 0);
  } else if (features.size() == 1) {
    // A lone feature has no other to be linked with, so scaffolds are not needed: two alleles give
    // the choices {0} and {1}.
    for (size_t a = 0; a < features[0].alleles.size(); ++a)
      keep(buildHaplotype(features, {static_cast<int32_t>(a)}, singles, start, end, ref.bases,
                          opts.useSWCigar),
           0);
  } else {
    ScaffoldMap map;
    buildScaffolds(start, end, clips, features, extensions, map, opts);
    if (dumps)
      for (const auto& [c, n] : map) print_message("%s(%d)\n", scaffoldText(c, features).c_str(), n);
    std::vector<Scaffold> scaffolds = scaffoldList(map);
    // Counts a scaffold's support once, however many colours it fits: support 5 with choice
    // {0,-1,1} adds 5 to cover[0][0] and to cover[2][1]. Scaffolds that fit no colour are left
    // out.
    auto coverageDump = [&](const std::vector<Color>& colors) {
      if (!debugLevel) return;
      print_message("Features covered by color:\n");
      std::vector<std::vector<int64_t>> cover(features.size());
      for (size_t f = 0; f < features.size(); ++f) cover[f].assign(features[f].alleles.size(), 0);
      for (const Scaffold& s : scaffolds) {
        bool any = std::any_of(colors.begin(), colors.end(),
                               [&](const Color& c) { return compatible(s, c.choice); });
        if (!any) continue;
        for (size_t f = 0; f < s.choice.size(); ++f)
          if (s.choice[f] >= 0) cover[f][s.choice[f]] += s.support;
      }
      for (size_t f = 0; f < features.size(); ++f) dumpFeature("Features at ", contig, features[f], &cover[f]);
    };
    std::vector<Color> colors = colorScaffolds(scaffolds, features, opts.maxHaplotype, coverageDump);
    for (const Color& c : colors)
      keep(buildHaplotype(features, c.choice, singles, start, end, ref.bases, opts.useSWCigar), c.score);
    if (dumps)
      logger.log(LOG_INFO, "%lu features, %lu scaffolds, %lu colors",
                 static_cast<unsigned long>(features.size()), static_cast<unsigned long>(scaffolds.size()),
                 static_cast<unsigned long>(colors.size()));
  }
  if (dumps) print_message("total haplotype: %d \n", static_cast<int>(local.haplotypes.size()));

  // Only the pointers are reordered; `local` still owns the haplotypes and deletes them on return,
  // after out.add has made its copies.
  std::vector<Haplotype*> ordered = local.haplotypes;
  std::stable_sort(ordered.begin(), ordered.end(), haplotypeLess);
  for (const Haplotype* h : ordered) out.add(h);

  if (dumps) {
    print_message("select %d haplotypes\n", static_cast<int>(out.haplotypes.size()));
    for (size_t i = 0; i < out.haplotypes.size(); ++i)
      print_message("haplotype %d : %s \n", static_cast<int>(i), out.haplotypes[i]->toString(true).c_str());
  }
}
