/*
 * Computes the inverse error function and the inverse complementary error function from four
 * Chebyshev series, each covering one stretch of the argument. Both public functions check the
 * domain, use symmetry to reduce the argument to a magnitude, let erfc_inv_magnitude pick and
 * scale a series, and put the sign back. The coefficient ranges are shortened at compile time, so
 * the functions share only constants and can run concurrently.
 */
#include "base/erf_inv.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace {

// Chebyshev coefficients (first term at full weight) of the four series, one
// after the other. They are correctly rounded values of the expansions,
// computed by scripts/tools/erf_inv_coefficients.py.
constexpr std::array<double, 130> kCoefficients = {
    // central: 39 coefficients
    0.9928853766189408,
    0.12046751614310448,
    0.016078199342099943,
    0.0026867044371623157,
    0.0004996347302357263,
    9.889821859912044e-05,
    2.0391812763994434e-05,
    4.327271617735422e-06,
    9.380814128593406e-07,
    2.0673472086834273e-07,
    4.615969910543001e-08,
    1.0416679702714622e-08,
    2.371500999592122e-09,
    5.43928406847139e-10,
    1.255489864097987e-10,
    2.913818036632015e-11,
    6.794942180879718e-12,
    1.5912343331469283e-12,
    3.7402505852454034e-13,
    8.820877624208701e-14,
    2.086508977245107e-14,
    4.948804103865823e-15,
    1.1766394739746984e-15,
    2.8038557245651504e-16,
    6.695066384181518e-17,
    1.6016549539167284e-17,
    3.838258273050621e-18,
    9.21285149246025e-19,
    2.2146148490767167e-19,
    5.3309118790756996e-20,
    1.2848825299098699e-20,
    3.1006118769508786e-21,
    7.490664681745591e-22,
    1.8115579267342976e-22,
    4.385464985068403e-23,
    1.0626387023165314e-23,
    2.577147544103372e-24,
    6.255407384450542e-25,
    1.5195508643948852e-25,
    // tail1: 27 coefficients
    0.9121588034175537,
    -0.016266281867663695,
    0.0004335564729494455,
    0.00021443857007445922,
    2.625751075764812e-06,
    -3.0210910501037976e-06,
    -1.2406061836757172e-08,
    6.240660929999175e-08,
    -5.401247900957863e-10,
    -1.423207897531591e-09,
    3.438402819553024e-11,
    3.358487039001506e-11,
    -1.4584288516514106e-12,
    -8.10217425882949e-13,
    5.253240858800602e-14,
    1.971154086076689e-14,
    -1.749433382085999e-15,
    -4.800596619609384e-16,
    5.573030005037898e-17,
    1.1632606468006643e-17,
    -1.7262497125779907e-18,
    -2.7849697066635845e-19,
    5.244927740325795e-20,
    6.527336534074993e-21,
    -1.570655398446113e-21,
    -1.4772163422369694e-22,
    4.6481048533806846e-23,
    // tail2: 38 coefficients
    0.9566797090204925,
    -0.023107004309064906,
    -0.0043742360975084086,
    -0.0005765034226511856,
    -1.0961022307092346e-05,
    2.5108547024644305e-05,
    1.0562336067947759e-05,
    2.754412330030641e-06,
    4.3248449832833806e-07,
    -2.0530336655208857e-08,
    -4.3891536665431755e-08,
    -1.76840095080882e-08,
    -3.991289028046343e-09,
    -1.869324124559196e-10,
    2.7292273967460915e-10,
    1.328172131565504e-10,
    3.183424844822914e-11,
    1.6700607751930078e-12,
    -2.0364649611530725e-12,
    -9.648468127959683e-13,
    -2.1956727781227543e-13,
    -9.568981300993879e-15,
    1.370325722356455e-14,
    6.253850542097271e-15,
    1.4584615270645892e-15,
    1.0781239974315073e-16,
    -7.092299794268178e-17,
    -3.91411770574826e-17,
    -1.116592042109243e-17,
    -1.577036143502583e-18,
    2.853153299568488e-19,
    2.716666798011014e-19,
    9.57774830209823e-20,
    1.7683942192748847e-20,
    -9.821328118244889e-22,
    -2.0459941738506344e-21,
    -8.016203981159884e-22,
    -1.6312104445498034e-22,
    // extreme: 26 coefficients
    0.9885750640661893,
    0.010857705184599479,
    -0.0017511651027627953,
    2.1196993206563317e-05,
    1.566487140424351e-05,
    -5.190416869103123e-07,
    -3.713578974267178e-08,
    1.2174308662357452e-09,
    -1.7681155266134248e-10,
    -1.1937218255614454e-11,
    3.802505358315081e-13,
    -6.60188322347682e-14,
    -8.79170551542777e-15,
    -3.5068693154460237e-16,
    -6.972214830913978e-17,
    -1.0956792785959172e-17,
    -1.1536377704878642e-18,
    -1.3262233450588095e-19,
    -2.6392726012013855e-20,
    5.350611193650911e-22,
    -2.259977816995902e-21,
    9.561070538924826e-22,
    -5.241074041701038e-22,
    2.4970930444907846e-22,
    -1.1501507329743425e-22,
    4.905318264797986e-23,
};

// Both indices point into kCoefficients and are inclusive. The stored ranges must follow each
// other without gaps: 39 + 27 + 38 + 26 = 130, the size of the table.
struct SeriesRange {
  int first;
  int stored_last;
};

constexpr std::array<SeriesRange, 4> kStored = {{
    {0, 38},     // central
    {39, 65},    // tail1
    {66, 103},   // tail2
    {104, 129},  // extreme
}};

// Terms below 2^-54 cannot move a sum near 1; each series ends at the first
// such coefficient. Done at compile time so that no run-time state exists.
constexpr double kNegligible = 5.551115123125783e-17;

// The first negligible coefficient is itself kept as the last term. In the central series index 24
// (6.7e-17) is still above the limit and index 25 (1.6e-17) is below it, so 25 is returned and 26
// terms are used.
constexpr int trimmed_last(SeriesRange r) {
  for (int i = r.first; i <= r.stored_last; ++i) {
    const double c = kCoefficients[static_cast<std::size_t>(i)];
    // The absolute value is written out because std::fabs cannot be relied on in a constant
    // expression in every language version.
    if ((c < 0 ? -c : c) < kNegligible) return i;
  }
  return r.stored_last;
}

constexpr std::array<SeriesRange, 4> kUsed = {{
    {kStored[0].first, trimmed_last(kStored[0])},
    {kStored[1].first, trimmed_last(kStored[1])},
    {kStored[2].first, trimmed_last(kStored[2])},
    {kStored[3].first, trimmed_last(kStored[3])},
}};

// These lengths pin the trimming: a changed coefficient or threshold that moves a series' end
// stops the build.
static_assert(kUsed[0].stored_last - kUsed[0].first + 1 == 26);
static_assert(kUsed[1].stored_last - kUsed[1].first + 1 == 20);
static_assert(kUsed[2].stored_last - kUsed[2].first + 1 == 28);
static_assert(kUsed[3].stored_last - kUsed[3].first + 1 == 16);

// Clenshaw's recurrence from the last coefficient down.
inline double clenshaw(SeriesRange r, double t) {
  // Sums c[k] * T_k(t) without computing the polynomials T_k.
  const double two_t = 2.0 * t;
  double b1 = 0.0;  // b(k + 1)
  double b2 = 0.0;  // b(k + 2)
  for (int k = r.stored_last; k > r.first; --k) {
    const double b = two_t * b1 - b2 + kCoefficients[static_cast<std::size_t>(k)];
    b2 = b1;
    b1 = b;
  }
  // The first coefficient is added here and not in the loop, at full weight, so the table must not
  // hold it doubled. With two coefficients the loop runs once, giving b1 = c1 and b2 = 0, and the
  // result is t * c1 + c0.
  return t * b1 - b2 + kCoefficients[static_cast<std::size_t>(r.first)];
}

// |erfc_inv| for c = |1 - x| and q = min(x, 2 - x), both exact.
double erfc_inv_magnitude(double c, double q) {
  // Maps c from 0..0.8 onto -1..1: c = 0.8 gives 3.125 * 0.64 - 1 = 1. The series is even in c,
  // and the factor c outside makes the result go to 0 with c.
  if (c <= 0.8) return c * clenshaw(kUsed[0], 3.125 * c * c - 1.0);
  // (2 - q) * q equals 1 - c * c, but forming it from q keeps the digits that the subtraction
  // would lose when c is near 1. The result f grows without limit as q goes to 0.
  const double f = std::sqrt(-std::log((2.0 - q) * q));
  // The series variable runs from -1 at q = 5e-16 to 1 near q = 1e-300. At q = 0, f is infinite,
  // the quotient becomes 0 and the series stays finite and positive, so the result is infinity.
  if (q < 5e-16) return f * clenshaw(kUsed[3], -9.199992358830151 / std::sqrt(f) + 2.7949908201245997);
  // Covers q from 0.0025 (f about 2.302, variable -1) up to 0.2 (f about 1.011, variable 1). The
  // smaller q left over go to the next line, whose variable is 1 at 0.0025 and -1 at 5e-16.
  if (q >= 0.0025) return f * clenshaw(kUsed[1], -1.5488130423732616 * f + 2.565490123147816);
  return f * clenshaw(kUsed[2], -0.5594576313298323 * f + 2.2879157162633574);
}

}  // namespace

double erfc_inv(double x) {
  // Written as a negated range test so that a NaN argument, which fails both comparisons, is
  // caught too.
  if (!(x >= 0.0 && x <= 2.0)) return std::numeric_limits<double>::quiet_NaN();
  // Without this, x = 1 would take the negative branch below and return -0.0.
  if (x == 1.0) return 0.0;
  // q is x itself for x < 1, so a tiny argument keeps its full precision: for x = 1e-300, 1 - x
  // rounds to 1 but q is still 1e-300. For x = 1.5 both values are 0.5, and the result is negated.
  // The ends 0 and 2 give plus and minus infinity.
  const double y = erfc_inv_magnitude(std::fabs(1.0 - x), x < 1.0 ? x : 2.0 - x);
  return x < 1.0 ? y : -y;
}

double erf_inv(double x) {
  if (!(x >= -1.0 && x <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
  // Returns the argument rather than 0.0, so that -0.0 keeps its sign.
  if (x == 0.0) return x;
  const double c = std::fabs(x);
  // 1 - c is exact wherever the tail series are used (c > 0.8).
  const double y = erfc_inv_magnitude(c, 1.0 - c);
  // The ends 1 and -1 reach the magnitude function with q = 0 and come out as plus and minus
  // infinity.
  return x > 0.0 ? y : -y;
}

// Gives the bare series value, without the factor c or f that erfc_inv_magnitude applies; t is the
// series variable, already mapped. The enum value is used directly as an index, so its order must
// match kUsed: central, tail1, tail2, extreme.
double erf_inv_series(ErfInvSeries series, double t) {
  return clenshaw(kUsed[static_cast<std::size_t>(series)], t);
}
