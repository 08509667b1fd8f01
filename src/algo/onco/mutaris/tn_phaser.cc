/*
 * Groups calls whose ALTs sit on the same or on opposite haplotypes and writes a shared PID and a
 * PGT for each group. phase stores one pattern per accepted call, and writePhase then merges and
 * labels them all, so it belongs after the last phase call.
 */
#include "algo/onco/mutaris/tn_phaser.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

BuggyTNPhaser::BuggyTNPhaser(size_t haplotypeCount, std::vector<VCFRecord>& records,
                             const std::vector<int>& selection)
    : haplotypeCount_(haplotypeCount), records_(records), selection_(selection) {}

void BuggyTNPhaser::phase(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& carriers,
                          int altIndex, bool germlineRisk) {
  int called = 0;
  for (const Allele& a : alts)
    if (a.len != 0) ++called;
  if (called == 0 || (germlineRisk && called != 1)) return;
  if (altIndex < 0 || size_t(altIndex) >= alts.size() || alts[size_t(altIndex)].len == 0) return;
  const size_t H = haplotypeCount_;
  size_t anchor = H;
  for (size_t h = 0; h < H; ++h)
    if (int(h) != skippedHaplotype_ && selection_[h] != 0) {
      anchor = h;
      break;
    }
  const std::vector<int>& list = carriers[size_t(altIndex) + 1];
  // Patterns are flipped so that the anchor's bit is false. With four selected haplotypes and
  // anchor 0, carriers {0, 1} and {2, 3} both give 0011; only the sign of the reference tells them
  // apart.
  const bool carried = std::find(list.begin(), list.end(), int(anchor)) != list.end();
  Pattern pattern(H, carried);
  for (int h : list) pattern[size_t(h)] = !carried;
  for (size_t h = 0; h < H; ++h)
    if (selection_[h] == 0) pattern[h] = false;
  patterns_.push_back(std::move(pattern));
  // References are 1-based so that each can bear a sign. The call's record must already be the
  // last in records_ when phase runs.
  const int32_t n = int32_t(records_.size());
  references_.push_back(carried ? n : -n);
  germlineRisk_.push_back(germlineRisk);
}

void BuggyTNPhaser::writePhase(const char* sample) {
  using GroupMap = std::map<Pattern, std::vector<int32_t>>;
  GroupMap risk, other;
  const Pattern clear(haplotypeCount_, false);
  for (size_t i = 0; i < patterns_.size(); ++i) {
    // An all-false pattern means that every selected haplotype carries the ALT or none does, which
    // links it to nothing.
    if (patterns_[i] == clear) continue;
    (germlineRisk_[i] ? risk : other)[patterns_[i]].push_back(references_[i]);
  }
  GroupMap final = risk;
  struct Pairing {
    const Pattern* other;
    const Pattern* risk;
    int distance;
  };
  auto within = [](const Pattern& a, const Pattern& b) {
    for (size_t h = 0; h < a.size(); ++h)
      if (a[h] && !b[h]) return false;
    return true;
  };
  std::vector<Pairing> pairings;
  for (const auto& o : other)
    for (const auto& g : risk)
      if (within(o.first, g.first) || within(g.first, o.first)) {
        int d = 0;
        for (size_t h = 0; h < o.first.size(); ++h) d += o.first[h] != g.first[h];
        pairings.push_back({&o.first, &g.first, d});
      }
  // The closest patterns join first, and ties keep map order. 0110 lies within 0111 at distance 1,
  // while 0110 and 0011 never pair.
  std::stable_sort(pairings.begin(), pairings.end(),
                   [](const Pairing& a, const Pairing& b) { return a.distance < b.distance; });
  std::set<const Pattern*> taken, joined;
  for (const Pairing& p : pairings) {
    // Each group lands in one final group: a record holds one PID.
    if (taken.count(p.risk) || joined.count(p.other)) continue;
    std::vector<int32_t>& dst = final[*p.risk];
    const std::vector<int32_t>& src = other[*p.other];
    dst.insert(dst.end(), src.begin(), src.end());
    taken.insert(p.risk);
    joined.insert(p.other);
  }
  for (const auto& o : other)
    if (!joined.count(&o.first)) {
      // This is a new key: a pattern equal to a risk group's has distance 0 and was joined above.
      std::vector<int32_t>& dst = final[o.first];
      dst.insert(dst.end(), o.second.begin(), o.second.end());
    }
  for (const auto& group : final) {
    const std::vector<int32_t>& refs = group.second;
    // A lone call has nothing to be phased with and gets neither field.
    if (refs.size() < 2) continue;
    const VCFRecord& first = records_[size_t(std::abs(refs[0]) - 1)];
    std::string id = std::to_string(unsigned(first.pos + 1)) + "_" + std::string(first.ref.seq, size_t(first.ref.len)) +
                     "_" + (first.alts.empty() ? std::string() : std::string(first.alts[0].seq, size_t(first.alts[0].len)));
    // Signs are read relative to the group's first call, which also names the PID: it gets 0|1,
    // and calls of the opposite sign 1|0.
    const bool firstSign = refs[0] > 0;
    for (int32_t ref : refs) {
      VCFRecord& rec = records_[size_t(std::abs(ref) - 1)];
      rec.addFormat(sample, "PID", "%s", id.c_str());
      rec.addFormat(sample, "PGT", "%s", (ref > 0) == firstSign ? "0|1" : "1|0");
    }
  }
}
