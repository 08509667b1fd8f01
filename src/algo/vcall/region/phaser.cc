/*
 * Gathers calls with a single ALT as sets of haplotypes, then links those whose sets are equal or
 * complementary and writes the phase of each linked group into the held records. Calls are only
 * stored as they come in; all linking waits for the finishing step, which compares every pair.
 * Each call then has a parent and one bit telling whether it is flipped against that parent. The
 * best pair of haplotypes, found from the read scores, can limit beforehand which carriers count.
 */
#include "algo/vcall/region/phaser.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "base/log_math.h"

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

}  // namespace

Phaser::Phaser(int haplotypeCount, int refIndex, std::vector<VCFRecord>& records, bool gvcf,
               std::vector<bool> phased)
    : haplotypeCount_(haplotypeCount),
      refIndex_(refIndex),
      records_(records),
      gvcf_(gvcf),
      phased_(std::move(phased)) {
  // An empty `phased` is filled with true, so every haplotype counts; one that is too short is
  // filled up with false.
  phased_.resize(size_t(haplotypeCount), phased_.empty());
}

void Phaser::phase(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& carriers,
                   long record) {
  int count = 0, first = -1;
  for (size_t i = 0; i < alts.size(); ++i) {
    if (alts[i].len == 0) continue;
    if (gvcf_ && alts[i] == Allele::NON_REF) continue;
    if (first < 0) first = int(i);
    ++count;
  }
  if (count != 1 || records_.empty() || size_t(first) + 1 >= carriers.size()) return;
  Call call;
  call.carriers.assign(size_t(haplotypeCount_), false);
  // carriers starts with REF, hence the + 1: if alts[0] is dropped and alts[1] is the call's ALT,
  // its haplotypes are in carriers[2].
  for (int h : carriers[size_t(first) + 1])
    if (h >= 0 && h < haplotypeCount_ && phased_[size_t(h)]) call.carriers[size_t(h)] = true;
  if (refIndex_ >= 0) call.carriers[size_t(refIndex_)] = false;
  // An index survives growth of the record buffer where a pointer would not, but the records must
  // keep their places until finish.
  call.record = record < 0 ? records_.size() - 1 : size_t(record);

  calls_.push_back(std::move(call));
}

// Walks to the root without shortening the path; two flips on the way cancel out, so `flip` ends
// as the orientation of x against the root.
int Phaser::find(int x, bool& flip) {
  flip = false;
  while (parent_[size_t(x)] != x) {
    flip = flip != flipToParent_[size_t(x)];
    x = parent_[size_t(x)];
  }
  return x;
}

void Phaser::finish(const char* sample) {
  const size_t m = calls_.size();
  parent_.resize(m);
  flipToParent_.assign(m, false);
  for (size_t i = 0; i < m; ++i) parent_[i] = int(i);
  std::vector<bool> linked(m, false);
  // Complement of a carrier set among the non-reference haplotypes.
  auto complement = [&](const std::vector<bool>& s) {
    std::vector<bool> c(s.size());
    for (size_t h = 0; h < s.size(); ++h) c[h] = int(h) != refIndex_ && phased_[h] && !s[h];
    return c;
  };
  for (size_t i = 0; i < m; ++i) {
    const std::vector<bool> opposite = complement(calls_[i].carriers);
    bool anyI = false;
    for (bool b : calls_[i].carriers) anyI = anyI || b;
    if (!anyI) continue;  // carried by no assembled haplotype: nothing to link
    for (size_t j = i + 1; j < m; ++j) {
      bool flip;
      if (calls_[j].carriers == calls_[i].carriers)
        flip = false;
      else if (calls_[j].carriers == opposite)
        flip = true;
      else
        continue;
      bool fi, fj;
      const int ri = find(int(i), fi), rj = find(int(j), fj);
      if (ri == rj) continue;  // already linked; an inconsistent link is ignored
      parent_[size_t(rj)] = ri;
      // The new bit is the flip of root rj against root ri, composed over rj, j, i and ri. If i is
      // flipped against ri, j is not flipped against rj, and i and j are opposite, the two flips
      // cancel and rj agrees with ri.
      flipToParent_[size_t(rj)] = (fi != fj) != flip;
      linked[i] = linked[j] = true;
    }
  }
  // root -> group ID and orientation of the group's first call, which is 0|1
  std::map<int, std::pair<std::string, bool>> ids;
  for (size_t j = 0; j < m; ++j) {
    if (!linked[j]) continue;
    bool flip;
    const int root = find(int(j), flip);
    VCFRecord& rec = records_[calls_[j].record];
    auto it = ids.find(root);
    if (it == ids.end()) {
      // The ID is taken from the group's first call: 0-based position 99 with REF A and ALT G
      // gives 100_A_G.
      std::string id = std::to_string(unsigned(rec.pos) + 1) + "_" + std::string(rec.ref.seq, size_t(rec.ref.len)) + "_";
      if (!rec.alts.empty()) id.append(rec.alts[0].seq, size_t(rec.alts[0].len));
      it = ids.emplace(root, std::make_pair(id, flip)).first;
    }
    rec.addFormat(sample, "PID", "%s", it->second.first.c_str());
    rec.addFormat(sample, "PGT", "%s", flip != it->second.second ? "1|0" : "0|1");
  }
}

std::vector<bool> bestHaplotypePair(const std::vector<double>& readHap, size_t R, int H) {
  std::vector<bool> pair(size_t(H), false);
  if (H <= 0) return pair;
  double best = kMinusInf;
  int bi = 0, bj = 0;
  // j starts at i, so a pair of the same haplotype twice competes too.
  for (int i = 0; i < H; ++i)
    for (int j = i; j < H; ++j) {
      double sum = 0;
      for (size_t l = 0; l < R; ++l) {
        const double* row = readHap.data() + l * size_t(H);
        if (std::isnan(row[0])) continue;
        sum += approx_log10_sum_log10(row[i], row[j]);
      }
      // With no read that counts, every sum is 0 and the pair (0, 0) wins.
      if (sum > best) {
        best = sum;
        bi = i;
        bj = j;
      }
    }
  pair[size_t(bi)] = pair[size_t(bj)] = true;
  return pair;
}
