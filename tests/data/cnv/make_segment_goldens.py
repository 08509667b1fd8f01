#!/usr/bin/python3
"""Writes the golden files of the segmentation statistics tests, computed
here with numpy's Mersenne Twister and scipy's hypergeometric distribution
(exact integer sums where scipy's value lies within 1e-9 of the level)
(independent of the C++ code under test):

  segment_random.golden    the first 5 words of the generator seeded from 25
                           by the linear congruential sequence, one per line
  sequential_boundary.golden
                           the stopping-boundary table for 10000
                           permutations, alpha 0.01, eta 0.05, one int per line

    tests/data/cnv/make_segment_goldens.py [OUT_DIR]
"""
import math
from fractions import Fraction
import os
import sys

import numpy as np
from scipy.stats import hypergeom


def seeded_state():
    x = 25
    for _ in range(50):
        x = (69069 * x + 1) % 2**32
    words = []
    for _ in range(625):
        x = (69069 * x + 1) % 2**32
        words.append(x)
    return np.array(words[1:], dtype=np.uint32)


def lc(a, b):
    if a < b:
        return -sys.float_info.max
    return math.lgamma(a + 1) - math.lgamma(b + 1) - math.lgamma(a - b + 1)


def exact_cdf(k, m, L, draws):
    """P(X <= k) in exact integers, rounded once: decides the draws whose
    double-precision value lies too close to the level to trust."""
    lo = max(0, L + draws - m)
    num = sum(math.comb(L, x) * math.comb(m - L, draws - x) for x in range(lo, k + 1))
    return float(Fraction(num, math.comb(m, draws)))


def bisect(lo, hi, m, L, k, e):
    while hi - lo >= 2:
        mid = (lo + hi) // 2
        if k < L + mid - m:
            F = 0.0
        else:
            F = hypergeom.cdf(k, m, L, mid)
            if abs(F - e) <= 1e-9 * e:
                F = exact_cdf(k, m, L, mid)
        if F <= e:
            hi = mid
        else:
            lo = mid
    return hi


def ex(a):
    return math.exp(a) if a > -700 else 0.0


def log0(v):
    return math.log(v) if v > 0 else -math.inf


def exceedance(m, L, row, e):
    lo = 1
    for k in range(L):
        row[k] = bisect(lo, m, m, L, k, e)
        lo = row[k] + 1
    D = lc(m, L)
    P = ex(lc(m - row[0], L) - D)
    if L >= 2:
        P += ex(math.log(row[0]) + lc(m - row[1], L - 1) - D)
    if L >= 3:
        c = m - row[2]
        P += ex(math.log(row[0]) + log0(row[0] - 1) - math.log(2) + lc(c, L - 2) - D)
        P += ex(math.log(row[0]) + log0(row[1] - row[0]) + lc(c, L - 2) - D)
    for j in range(3, L):
        r1, r2, r3 = row[j - 3], row[j - 2], row[j - 1]
        c = m - row[j]
        t = lc(c, L - j) - D
        P += ex(lc(r1, j) + t)
        P += ex(lc(r1, j - 1) + log0(r3 - r1) + t)
        P += ex(lc(r1, j - 2) + log0(r2 - r1) + log0(r3 - r2) + t)
        P += ex(lc(r1, j - 2) + log0(r2 - r1) - math.log(2) + log0(r2 - r1 - 1) + t)
    return P


def boundary(nperm, alpha, eta):
    nb = int(math.floor(nperm * alpha)) + 1
    table = [0] * (nb * (nb + 1) // 2)
    table[0] = nperm - int(nperm * eta)
    e0 = eta
    for r in range(1, nb):
        L = r + 1
        row = [0] * L
        hi = 1.1 * e0
        phi = exceedance(nperm, L, row, hi)
        lo = 0.25 * e0
        plo = exceedance(nperm, L, row, lo)
        steps = 0
        while (hi - lo) / lo > 0.01 and steps < 1000:
            steps += 1
            e0 = lo + (eta - plo) * (hi - lo) / (phi - plo)
            p = exceedance(nperm, L, row, e0)
            if p > eta:
                hi, phi = e0, p
            else:
                lo, plo = e0, p
        table[r * (r + 1) // 2:r * (r + 1) // 2 + L] = row
    return table


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    rs = np.random.RandomState()
    rs.set_state(("MT19937", seeded_state(), 624, 0, 0.0))
    with open(os.path.join(out, "segment_random.golden"), "w") as f:
        for w in rs.randint(0, 2**32, size=5, dtype=np.uint32):
            f.write("%d\n" % int(w))
    with open(os.path.join(out, "sequential_boundary.golden"), "w") as f:
        for v in boundary(10000, 0.01, 0.05):
            f.write("%d\n" % v)


if __name__ == "__main__":
    main()
