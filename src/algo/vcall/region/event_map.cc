/*
 * Collects the candidate sites of a region from two sources into one position-keyed map. Given
 * records are split, checked and trimmed into entries without a haplotype; the assembled
 * haplotypes are then compared with the reference one and their events appended to a copy of those
 * entries. Given alleles must therefore be in the task before the haplotype events are added, and
 * at a shared position they stand first in the list.
 */
#include "algo/vcall/region/event_map.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "algo/assembly/haplotype.h"
#include "algo/vcall/region/assembly_task.h"
#include "base/profile.h"

namespace {

bool plainBases(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::strchr("ACGTNacgtn", c)) return false;
  return true;
}

}  // namespace

VarMap haplotypeEventMap(const AssemblyTask& task, int refIndex, bool givenOnly) {
  const std::vector<std::unique_ptr<Haplotype>>& haps = task.haplotypes;
  const Haplotype& refHap = *haps[size_t(refIndex)];
  VarMap vars = task.variants;
  PROFILE_SCOPE(timer, "build_variants");
  std::vector<HaplotypeEvent> events;
  auto plain = [](const std::string& t) { return t.find_first_not_of("ACGT") == std::string::npos; };
  for (int h = 0; h < int(haps.size()); ++h) {
    if (h == refIndex) continue;
    events.clear();
    haps[size_t(h)]->computeEvents(refHap, events);
    const Haplotype& hp = *haps[size_t(h)];
    // Starts afresh for each haplotype, so that events of different haplotypes at one position
    // stay separate entries.
    int32_t lastStart = -1;
    int32_t lastOffset = 0;
    for (const HaplotypeEvent& ev : events) {
      // Only positions already in the map pass, so no new site can appear in this mode.
      if (givenOnly && !vars.count(uint32_t(ev.start))) continue;
      if (ev.offset < 0 || uint64_t(ev.offset) + uint64_t(ev.length) > hp.len) continue;
      std::string ref;
      for (int32_t p = ev.start; p < (ev.type == HaplotypeEvent::INSERTION ? ev.start + 1 : ev.end); ++p)
        ref += task.refBaseAt(p);
      std::string alt(hp.bases + ev.offset, size_t(ev.length));
      if (!plain(ref) || !plain(alt)) continue;
      if (ev.start == lastStart) {
        // Two events of one haplotype at one position (a substitution
        // and an indel) make one entry spanning both.
        VarEntry& last = vars[uint32_t(ev.start)].back();
        // back() is this haplotype's own entry, because lastStart is set only after a push. The
        // longer REF and the longer ALT win: A to G followed by ACT to G becomes ACT to G, with
        // both strings read again from their sources.
        const size_t refLen = std::max(last.ref.size(), ref.size());
        const size_t altLen = std::max(last.alt.size(), alt.size());
        last.ref.clear();
        for (size_t k = 0; k < refLen; ++k) last.ref += task.refBaseAt(int64_t(ev.start) + int64_t(k));
        if (uint64_t(lastOffset) + altLen <= hp.len) last.alt.assign(hp.bases + lastOffset, altLen);
        continue;
      }
      vars[uint32_t(ev.start)].push_back({h, ref, alt, ev.type != HaplotypeEvent::SNP});
      lastStart = ev.start;
      lastOffset = ev.offset;
    }
  }
  return vars;
}

GivenEntry addGivenAlleles(uint32_t pos, std::string ref, const std::string& altText, uint32_t end,
                           VarMap& variants) {
  std::vector<std::string> alts;
  if (altText != ".") {
    size_t at = 0;
    // A trailing comma gives one last empty piece, which plainBases drops.
    while (at <= altText.size()) {
      size_t comma = altText.find(',', at);
      if (comma == std::string::npos) comma = altText.size();
      std::string a = altText.substr(at, comma - at);
      at = comma + 1;
      if (plainBases(a)) alts.push_back(a);
    }
  }
  uint32_t p = pos;
  if (!plainBases(ref)) return GivenEntry::kSkipped;
  if (alts.empty()) {
    ref.resize(1);
    if (p + 1 > end) return GivenEntry::kSkipped;
    variants[p].push_back({-1, ref, ""});
    return GivenEntry::kAdded;
  }
  // Common suffix, then common prefix, keeping one base in each.
  auto minLen = [&] {
    size_t m = ref.size();
    for (auto& a : alts) m = std::min(m, a.size());
    return m;
  };
  // Trimming the suffix first leaves an indel at its leftmost place: CAA to CA becomes CA to C at
  // `pos`, while prefix first would give AA to A one base further on. One ALT that disagrees stops
  // the trimming for all.
  while (minLen() > 1) {
    const char c = ref.back();
    bool all = true;
    for (auto& a : alts) all = all && a.back() == c;
    if (!all) break;
    ref.pop_back();
    for (auto& a : alts) a.pop_back();
  }
  // ACG to ATG at 100 has lost its G by now; dropping the A here leaves C to T at 101.
  while (minLen() > 1) {
    bool all = true;
    for (auto& a : alts) all = all && a[0] == ref[0];
    if (!all) break;
    ref.erase(0, 1);
    for (auto& a : alts) a.erase(0, 1);
    ++p;
  }
  if (p + ref.size() > end) return GivenEntry::kBeyondEnd;
  bool differs = false;
  for (auto& a : alts) differs = differs || a != ref;
  if (!differs) return GivenEntry::kSkipped;
  for (auto& a : alts) variants[p].push_back({-1, ref, a});
  return GivenEntry::kAdded;
}
