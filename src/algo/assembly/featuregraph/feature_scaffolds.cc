/*
 * Turns the alleles that reads show at a region's features into a short list of candidate
 * haplotypes. Each read becomes a vector with one allele index per feature, -1 where it shows
 * none; equal vectors are counted in a map and the rare ones dropped. The map is flattened into
 * scaffolds that know the span of their choices, and scaffolds that do not contradict each other
 * are merged greedily into scored colors. The merging walks features in order, so it needs the
 * scaffolds sorted by first chosen feature, as ScaffoldOrder sorts them.
 */
#include <algorithm>
#include <stdexcept>

#include "algo/assembly/featuregraph/feature_clip_walk.h"

// Vectors come out by ascending first chosen index: {0,-1} sorts before {-1,0} because -1 loses to
// 0 at the first difference.
bool ScaffoldOrder::operator()(const AlleleChoice& a, const AlleleChoice& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] < 0) return false;  // no choice sorts after any choice
    if (b[i] < 0) return true;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

void setScaffoldChoice(AlleleChoice& choice, const std::string& allele, int32_t featureIndex,
                       const std::vector<Feature>& features) {
  const Feature& f = features[featureIndex];
  // An allele the feature does not list leaves the earlier choice in place; a listed one
  // overwrites it.
  auto it = f.index.find(allele);
  if (it != f.index.end()) choice[featureIndex] = it->second;
}

namespace {

// The choices a read gets from the first soft-clip record that lists it.
void chooseFromExtension(const std::vector<SoftClipExtension>& records, const Read* read,
                         const std::vector<int32_t>& featureAt, uint32_t start,
                         const std::vector<Feature>& features, AlleleChoice& choice) {
  for (const SoftClipExtension& rec : records) {
    if (!rec.hasRead(read)) continue;
    for (const auto& [pos, allele] : rec.generated) {
      // Widened to signed 64 bits so that a position before the region goes negative and is
      // rejected: 95 with start 100 gives -5.
      int64_t slot = static_cast<int64_t>(pos) - start;
      if (slot >= 0 && slot < static_cast<int64_t>(featureAt.size()) && featureAt[slot] >= 0)
        setScaffoldChoice(choice, allele, featureAt[slot], features);
    }
    return;
  }
}

}  // namespace

// Clips of one read must be adjacent, since a read is counted as soon as a usable clip of another
// read follows; one that reappears later counts again.
void buildScaffolds(uint32_t start, uint32_t end, const std::vector<ReadClip>& clips,
                    const std::vector<Feature>& features,
                    const std::vector<SoftClipExtensions>& extensions, ScaffoldMap& scaffolds,
                    const FeatureGraphOptions& opts) {
  if (start >= end) return;
  std::vector<int32_t> featureAt(end - start, -1);
  for (size_t i = 0; i < features.size(); ++i) featureAt[features[i].position - start] = static_cast<int32_t>(i);
  AlleleChoice current(features.size(), -1);
  auto hasChoice = [&] {
    return std::any_of(current.begin(), current.end(), [](int32_t c) { return c >= 0; });
  };
  const Read* previous = nullptr;
  bool haveExtensions = opts.extendSoftclip && extensions.size() == end - start;
  for (const ReadClip& clip : clips) {
    if (!usableFeatureClip(clip, start, end, opts)) continue;
    if (clip.read != previous && previous) {
      if (hasChoice()) ++scaffolds[current];
      std::fill(current.begin(), current.end(), -1);
    }
    FeatureClipView view(clip, start, end);
    // Leading, aligned and trailing evidence run in this order, so at a shared feature the later
    // one wins. The extensions have no slot for the position `end`, hence the bound.
    if (haveExtensions && view.hasLeading() && view.leadEnd < end)
      chooseFromExtension(extensions[view.leadEnd - start].leading, clip.read, featureAt, start,
                          features, current);
    view.walkAligned(opts.minBaseQual, [&](uint32_t y, const std::string& text) {
      int32_t f = featureAt[y - start];
      if (f >= 0) setScaffoldChoice(current, text, f, features);
    });
    if (haveExtensions && view.hasTrailing())
      chooseFromExtension(extensions[view.trailStart - start].trailing, clip.read, featureAt,
                          start, features, current);
    previous = clip.read;
  }
  // The loop counts a read only when another follows, so the last one is counted here.
  if (hasChoice()) ++scaffolds[current];
  for (auto it = scaffolds.begin(); it != scaffolds.end();)
    it = it->second < opts.minScaffoldSupport ? scaffolds.erase(it) : std::next(it);
}

std::vector<Scaffold> scaffoldList(const ScaffoldMap& map) {
  std::vector<Scaffold> out;
  out.reserve(map.size());
  for (const auto& [choice, support] : map) {
    // [first, last) spans the chosen entries: {-1,2,-1,0} gives 1 and 4, and a vector without
    // choices keeps -1 and -1.
    Scaffold s{choice, support, -1, -1};
    for (size_t i = 0; i < choice.size(); ++i)
      if (choice[i] >= 0) {
        if (s.first < 0) s.first = static_cast<int32_t>(i);
        s.last = static_cast<int32_t>(i) + 1;
      }
    out.push_back(std::move(s));
  }
  return out;
}

// Only features chosen on both sides can conflict: {1,-1,0} fits {1,2,-1} but not {0,2,-1}.
bool compatible(const Scaffold& s, const AlleleChoice& color) {
  for (int32_t k = s.first; k < s.last; ++k)
    if (s.choice[k] >= 0 && color[k] >= 0 && s.choice[k] != color[k]) return false;
  return true;
}

std::vector<Color> colorScaffolds(const std::vector<Scaffold>& scaffolds,
                                  const std::vector<Feature>& features, int32_t maxHaplotype,
                                  const std::function<void(const std::vector<Color>&)>& beforeDefaults) {
  std::vector<Color> colors;
  size_t next = 0;
  for (int32_t f = 0; f < static_cast<int32_t>(features.size()); ++f) {
    std::vector<const Scaffold*> group;
    while (next < scaffolds.size() && scaffolds[next].first == f) group.push_back(&scaffolds[next++]);
    // Entries whose first choice is out of step (none chosen) are skipped.
    while (next < scaffolds.size() && scaffolds[next].first < f) ++next;
    std::stable_sort(group.begin(), group.end(), [](const Scaffold* a, const Scaffold* b) {
      if (a->support != b->support) return a->support > b->support;
      return a->choice > b->choice;
    });
    for (const Scaffold* s : group) {
      Color* best = nullptr;
      double bestScore = -1.0;
      for (Color& c : colors)
        if (compatible(*s, c.choice) && c.score > bestScore) {
          best = &c;
          bestScore = c.score;
        }
      if (!best) {
        colors.push_back(Color{s->choice, static_cast<double>(s->support)});
        continue;
      }
      // A color {1,-1,-1} of score 5 that takes {1,0,-1} with support 3 becomes {1,0,-1} with
      // score 8.
      for (size_t k = 0; k < s->choice.size(); ++k) {
        if (s->choice[k] < 0) continue;
        if (best->choice[k] >= 0 && best->choice[k] != s->choice[k])
          throw std::runtime_error("coloring result is not compatiable");
        best->choice[k] = s->choice[k];
      }
      best->score += s->support;
    }
  }
  ScaffoldOrder order;
  std::stable_sort(colors.begin(), colors.end(), [&](const Color& a, const Color& b) {
    if (a.score != b.score) return a.score < b.score;
    return order(a.choice, b.choice);
  });
  std::reverse(colors.begin(), colors.end());
  uint32_t limit = static_cast<uint32_t>(maxHaplotype);
  if (colors.size() > limit) colors.resize(limit);
  // The callback still sees -1 for undecided features; the fill below erases that distinction.
  if (beforeDefaults) beforeDefaults(colors);
  for (size_t f = 0; f < features.size(); ++f) {
    // The default is the last allele from index 1 up with a positive count, else 0: counts 9, 0,
    // 4, 2 give 3.
    int32_t def = 0;
    for (size_t a = 1; a < features[f].alleles.size(); ++a)
      if (features[f].alleles[a].count > 0) def = static_cast<int32_t>(a);
    for (Color& c : colors)
      if (c.choice[f] < 0) c.choice[f] = def;
  }
  return colors;
}

std::string scaffoldText(const AlleleChoice& choice, const std::vector<Feature>& features) {
  std::string out;
  for (size_t i = 0; i < choice.size(); ++i) {
    if (choice[i] < 0) continue;
    const std::string& a = features[i].alleles[choice[i]].sequence;
    // Allele AC of feature 1 at position 205 adds "1:205_AC+"; the plus after the last entry
    // stays.
    out += std::to_string(i) + ":" + std::to_string(features[i].position) + "_" +
           (a.empty() ? std::string("-") : a) + "+";
  }
  return out;
}
