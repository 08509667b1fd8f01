#!/usr/bin/env python3
"""Computes the Chebyshev coefficients of the inverse error function series
used by src/base/erf_inv.cc and prints them as C++ array bodies.

Needs mpmath (Debian: python3-mpmath). Each series approximates a smooth
function of t on [-1, 1]; its coefficients come from Chebyshev-Gauss
quadrature at high precision, so the printed doubles are correctly rounded
values of the true coefficients (aliasing is far below double precision).

  central: erfinv(c) / c,      c = sqrt((t + 1) / 3.125),      0 <= c <= 0.8
  tail1:   erfcinv(q) / f,     f = (2.565490123147816 - t) / 1.5488130423732616
  tail2:   erfcinv(q) / f,     f = (2.2879157162633574 - t) / 0.5594576313298323
  extreme: erfcinv(q) / f,     sqrt(f) = 9.199992358830151 / (2.7949908201245997 - t)
where f = sqrt(-ln((2 - q) q)) in the three tail series.
"""
import mpmath as mp

mp.mp.dps = 60
NODES = 256


def erfcinv(q):
    # Newton on ln(erfc(y)) = ln(q): stays well conditioned down to q ~ 1e-320.
    lq = mp.log(q)
    y = mp.sqrt(-lq) if q < mp.mpf("0.5") else mp.erfinv(1 - q)
    for _ in range(200):
        e = mp.erfc(y)
        step = (mp.log(e) - lq) / (-2 * mp.exp(-y * y) / (mp.sqrt(mp.pi) * e))
        y -= step
        if abs(step) < mp.mpf(10) ** (-55) * max(1, abs(y)):
            break
    return y


def q_of_f(f):
    # (2 - q) q = exp(-f^2), solved for the smaller root without cancellation.
    e = mp.exp(-f * f)
    return e / (1 + mp.sqrt(1 - e))


def central(t):
    c = mp.sqrt((t + 1) / mp.mpf("3.125"))
    return mp.erfinv(c) / c


def tail(a, b):
    def g(t):
        f = (mp.mpf(b) - t) / mp.mpf(a)
        return erfcinv(q_of_f(f)) / f
    return g


def extreme(t):
    s = mp.mpf("9.199992358830151") / (mp.mpf("2.7949908201245997") - t)
    f = s * s
    return erfcinv(q_of_f(f)) / f


def chebyshev(g, count):
    vals = []
    for j in range(NODES):
        th = mp.pi * (j + mp.mpf("0.5")) / NODES
        vals.append((th, g(mp.cos(th))))
    coeffs = []
    for k in range(count):
        s = mp.fsum(v * mp.cos(k * th) for th, v in vals)
        coeffs.append(s * (1 if k == 0 else 2) / NODES)
    return coeffs


SERIES = [
    ("central", central, 39),
    ("tail1", tail("1.5488130423732616", "2.565490123147816"), 27),
    ("tail2", tail("0.5594576313298323", "2.2879157162633574"), 38),
    ("extreme", extreme, 26),
]

for name, g, count in SERIES:
    print(f"// {name}: {count} coefficients")
    for c in chebyshev(g, count):
        print(f"    {float(c)!r},")
