#pragma once
// Random read/haplotype pairs for the pair-HMM tests, and the plain forward
// algorithm in double precision that every engine must agree with.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/likelihood/pair_hmm.h"

namespace phmm_test {

struct PositionQuals {
  uint8_t base, ins, del, gcp;
};

struct Pair {
  std::string read, hap;
  std::vector<PositionQuals> quals;
};

inline double errorProb(int q) { return std::pow(10.0, -q / 10.0); }

// log10 P(read | hap): the three-state forward recurrences with a uniform
// start over the haplotype positions, written out without any reuse,
// scaling or lane tricks. Minus infinity when the sum underflows.
inline double plainForward(const Pair& p) {
  const int R = static_cast<int>(p.read.size()), H = static_cast<int>(p.hap.size());
  std::vector<double> M((R + 1) * (H + 1), 0.0), X(M.size(), 0.0), Y(M.size(), 0.0);
  auto at = [&](int r, int h) { return r * (H + 1) + h; };
  for (int h = 0; h <= H; ++h) Y[at(0, h)] = 1.0 / H;
  for (int r = 1; r <= R; ++r) {
    const PositionQuals& q = p.quals[r - 1];
    const int lo = std::min(q.ins, q.del), hi = std::max(q.ins, q.del);
    double s = errorProb(lo) + (hi - lo <= 80 ? errorProb(hi) : 0.0);
    const double mm = s >= 1 ? 0.0 : 1.0 - s;
    const double gm = 1 - errorProb(q.gcp), mi = errorProb(q.ins), ii = errorProb(q.gcp),
                 md = errorProb(q.del), dd = errorProb(q.gcp);
    const double match = 1 - errorProb(q.base), mismatch = errorProb(q.base) / 3;
    for (int h = 1; h <= H; ++h) {
      const char x = p.read[r - 1], y = p.hap[h - 1];
      const double e = (x == y || x == 'N' || y == 'N') ? match : mismatch;
      M[at(r, h)] = e * (mm * M[at(r - 1, h - 1)] + gm * (X[at(r - 1, h - 1)] + Y[at(r - 1, h - 1)]));
      X[at(r, h)] = mi * M[at(r - 1, h)] + ii * X[at(r - 1, h)];
      Y[at(r, h)] = md * M[at(r, h - 1)] + dd * Y[at(r, h - 1)];
    }
  }
  double sum = 0;
  for (int h = 1; h <= H; ++h) sum += M[at(R, h)] + X[at(R, h)];
  return std::log10(sum);
}

inline void loadRead(PairHMM::Engine& e, const Pair& p) {
  const int n = static_cast<int>(p.read.size());
  for (int i = 0; i < n; ++i)
    e.setTransitions(n, i, p.quals[i].base, p.quals[i].ins, p.quals[i].del, p.quals[i].gcp);
}

class PairMaker {
 public:
  explicit PairMaker(uint32_t seed) : rng_(seed) {}

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string randomBases(int n) {
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = kBases[uniform(0, 3)];
    return s;
  }

  // A haplotype of hapLen bases and a read of readLen bases drawn from it
  // with substitutions, short indels, the odd 'N' and lower-case base; a
  // fraction of reads is unrelated random sequence.
  Pair make(int readLen, int hapLen) {
    Pair p;
    p.hap = randomBases(hapLen);
    if (uniform(0, 9) == 0 || readLen > hapLen + 20) {
      p.read = randomBases(readLen);
    } else {
      std::string src = p.hap;
      while (static_cast<int>(src.size()) < readLen + 10) src += randomBases(10);
      int pos = uniform(0, static_cast<int>(src.size()) - readLen);
      std::string r;
      while (static_cast<int>(r.size()) < readLen && pos < static_cast<int>(src.size())) {
        int roll = uniform(0, 99);
        if (roll < 3) {
          r += randomBases(1);  // substitution
          ++pos;
        } else if (roll < 4) {
          r += randomBases(uniform(1, 3));  // insertion
        } else if (roll < 5) {
          pos += uniform(1, 3);  // deletion
        } else {
          r += src[pos++];
        }
      }
      while (static_cast<int>(r.size()) < readLen) r += randomBases(1);
      r.resize(readLen);
      p.read = r;
    }
    for (std::string* s : {&p.read, &p.hap}) {
      for (char& c : *s) {
        int roll = uniform(0, 199);
        if (roll == 0) c = 'N';
        else if (roll == 1) c = static_cast<char>(c + ('a' - 'A'));
      }
    }
    p.quals.resize(readLen);
    for (PositionQuals& q : p.quals) {
      q.base = static_cast<uint8_t>(uniform(6, 41));
      q.ins = static_cast<uint8_t>(uniform(10, 50));
      q.del = static_cast<uint8_t>(uniform(10, 50));
      q.gcp = 10;
    }
    return p;
  }

 private:
  std::mt19937 rng_;
};

// Read and haplotype lengths that cover every lane-width edge (W-1, W,
// W+1 for W = 2, 4, 8, and a few multiples), short lengths, and long ones up
// to 300.
inline std::vector<Pair> randomPairs(uint32_t seed, int count) {
  PairMaker m(seed);
  static const int kEdges[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65};
  auto length = [&](int roll) {
    if (roll < 45) return m.uniform(1, 40);
    if (roll < 80) return kEdges[m.uniform(0, static_cast<int>(std::size(kEdges)) - 1)];
    return m.uniform(41, 300);
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < count; ++i) {
    int readLen = length(m.uniform(0, 99));
    int hapLen = length(m.uniform(0, 99));
    pairs.push_back(m.make(readLen, hapLen));
  }
  // The longest pair of all, both at 300.
  pairs.push_back(m.make(300, 300));
  return pairs;
}

}  // namespace phmm_test
