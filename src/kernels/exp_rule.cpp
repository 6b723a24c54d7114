// A sum of weighted exponentials, several at a time:
//
//   sum_n w[n] exp((s[n] xy - h) c[n]),
//
// the Gauss-Legendre sum of the bivariate normal distribution on the
// arcsine scale (bvn.cpp), where the arguments are never positive but for
// rounding (x^2 + y^2 - 2 x y sin >= 0).
//
// The exponential: with k the integer nearest x/ln 2 and r = x - k ln 2,
// |r| <= ln(2)/2, exp(x) = 2^k exp(r), and exp(r) is its Taylor polynomial
// of degree 13, whose remainder is below r^14/14! < 5e-18, far below an
// ulp of exp(r) >= 0.7.  ln 2 is split Cody-Waite fashion into a head whose
// last 21 bits are zero, so that k ln2_head is exact for |k| < 2^21, and a
// tail.  The result is within about 2 ulps of exp(x) for
// x >= -708; below, where exp(x) < 3.4e-308, the argument is taken as -708,
// which moves the sum by less than 1e-307.  NaN stays NaN.
//
// On x86-64 the nodes go through the vector units, two to a 128-bit SSE2
// register (the baseline of the architecture) or, where the processor has
// AVX2, four to a 256-bit one.  Both run one source, written with the
// compilers' generic vectors: k formed by adding and subtracting 1.5 2^52,
// 2^k put together from k's bits, the same operations in each lane in the
// same order, and the terms added to two running sums in node order, even
// nodes to one and odd to the other, whatever the width.  So both paths
// give the same bits, which a test checks.  Elsewhere (the 32-bit x87
// library) the same formula runs one node at a time.  Neither is glibc's
// exp, so the sum differs from the one with it by rounding.
#include <cmath>
#include <cstring>

#include "kernels/kernels.h"

namespace tbsm {

namespace {

constexpr double inv_ln2 = 1.4426950408889634;          // 1/ln 2
constexpr double ln2_head = 6.93147180369123816490e-01; // 0x1.62e42feep-1
constexpr double ln2_tail = 1.90821492927058770002e-10; // ln 2 - ln2_head
constexpr double lowest = -708.0;

// 1/n!, n = 13 down to 0: the Taylor coefficients, highest first.
constexpr double taylor[14] = {
    1.6059043836821613e-10, 2.08767569878681e-09,  2.505210838544172e-08,
    2.755731922398589e-07,  2.7557319223985893e-06, 2.48015873015873e-05,
    0.0001984126984126984,  0.001388888888888889,  0.008333333333333333,
    0.041666666666666664,   0.16666666666666666,   0.5,
    1.0,                    1.0,
};

#if defined(__x86_64__)

// Lanes of doubles and of 64-bit integers, `lanes` wide.
template <int lanes>
struct vec {
    typedef double d __attribute__((vector_size(8 * lanes)));
    typedef long long i __attribute__((vector_size(8 * lanes)));
};

// The Taylor polynomial at r by Estrin's scheme: pairs of coefficients
// c_k + c_(k+1) r, then pairs of those with r^2, with r^4, with r^8.  Its
// chain of dependent operations is four multiply-adds long where Horner's
// is thirteen, and the exponentials' latency, not their arithmetic, is what
// the rule's sum waits for.  Products and sums round one by one: the
// library is built without contraction into fused multiply-adds.
template <class D>
[[gnu::always_inline]] inline void estrin(const D &r, D &p)
{
    const auto c = [](int k) { return taylor[13 - k]; }; // 1/k!
    const D r2 = r * r;
    const D r4 = r2 * r2;
    const D r8 = r4 * r4;
    const D q0 = c(1) * r + c(0), q1 = c(3) * r + c(2), q2 = c(5) * r + c(4),
            q3 = c(7) * r + c(6), q4 = c(9) * r + c(8), q5 = c(11) * r + c(10),
            q6 = c(13) * r + c(12);
    const D s0 = q1 * r2 + q0, s1 = q3 * r2 + q2, s2 = q5 * r2 + q4;
    const D u0 = s1 * r4 + s0, u1 = q6 * r4 + s2;
    p = u1 * r8 + u0;
}

// exp of every lane, in place.  (Vectors pass by reference: these
// functions are always inlined, so no 256-bit vector crosses a call in code
// built for SSE2 only.)
template <int lanes>
[[gnu::always_inline]] inline void exp_lanes(typename vec<lanes>::d &x)
{
    using D = typename vec<lanes>::d;
    using I = typename vec<lanes>::i;
    constexpr double magic = 0x1.8p52;
    x = x < lowest ? lowest : x; // NaN compares false and passes
    // k + 1.5 2^52 holds k in its low mantissa bits.
    const D shifted = x * inv_ln2 + magic;
    const D k = shifted - magic;
    const D r = (x - k * ln2_head) - k * ln2_tail;
    // 2^k: (k + 1023) << 52.  The low 11 bits of the shifted sum are those
    // of k + 1023, and everything above them leaves the word.
    I bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    bits = (bits + 1023) << 52;
    D scale;
    std::memcpy(&scale, &bits, sizeof scale);
    D p;
    estrin(r, p);
    x = p * scale;
}

// w exp((s xy - h) c) at `lanes` consecutive nodes from n.
template <int lanes>
[[gnu::always_inline]] inline void terms(const double *w, const double *s, const double *c,
                                         int n, double xy, double h,
                                         typename vec<lanes>::d &t)
{
    using D = typename vec<lanes>::d;
    D vw, vs, vc;
    std::memcpy(&vw, w + n, sizeof vw);
    std::memcpy(&vs, s + n, sizeof vs);
    std::memcpy(&vc, c + n, sizeof vc);
    t = (vs * xy - h) * vc;
    exp_lanes<lanes>(t);
    t *= vw;
}

// The sum, `lanes` nodes at a time, then two, then one.  The terms go to
// two running sums, even nodes to one and odd to the other, as two lanes
// hold them, whatever the width; a last node of an odd count is added to
// their total.
template <int lanes>
[[gnu::always_inline]] inline double rule_sum(const double *w, const double *s,
                                              const double *c, int count, double xy, double h)
{
    using D2 = typename vec<2>::d;
    D2 sums = {0.0, 0.0};
    int n = 0;
    if constexpr (lanes == 4) {
        for (; n + 4 <= count; n += 4) {
            typename vec<4>::d t;
            terms<4>(w, s, c, n, xy, h, t);
            D2 halves[2];
            std::memcpy(halves, &t, sizeof t);
            sums += halves[0];
            sums += halves[1];
        }
    }
    for (; n + 2 <= count; n += 2) {
        D2 t;
        terms<2>(w, s, c, n, xy, h, t);
        sums += t;
    }
    double total = sums[0] + sums[1];
    if (n < count) {
        const double pair_w[2] = {w[n], 0.0}, pair_s[2] = {s[n], 0.0}, pair_c[2] = {c[n], 0.0};
        D2 t;
        terms<2>(pair_w, pair_s, pair_c, 0, xy, h, t);
        total += t[0];
    }
    return total;
}

double rule_sum_sse2(const double *w, const double *s, const double *c, int count, double xy,
                     double h)
{
    return rule_sum<2>(w, s, c, count, xy, h);
}

[[gnu::target("avx2")]] double rule_sum_avx2(const double *w, const double *s, const double *c,
                                             int count, double xy, double h)
{
    return rule_sum<4>(w, s, c, count, xy, h);
}

#else

inline double exp1x(double x)
{
    x = x < lowest ? lowest : x; // NaN passes
    const double k = std::nearbyint(x * inv_ln2);
    const double r = (x - k * ln2_head) - k * ln2_tail;
    double p = taylor[0];
    for (int n = 1; n < 14; ++n)
        p = p * r + taylor[n];
    return std::ldexp(p, static_cast<int>(k));
}

#endif

} // namespace

double exp_rule_sum(const double *w, const double *s, const double *c, int count, double xy,
                    double h, exp_rule_width width)
{
#if defined(__x86_64__)
    if (width == exp_rule_width::widest)
        width = __builtin_cpu_supports("avx2") ? exp_rule_width::four : exp_rule_width::two;
    if (width == exp_rule_width::four)
        return rule_sum_avx2(w, s, c, count, xy, h);
    return rule_sum_sse2(w, s, c, count, xy, h);
#else
    (void)width;
    double total = 0.0;
    for (int n = 0; n < count; ++n)
        total += w[n] * exp1x((s[n] * xy - h) * c[n]);
    return total;
#endif
}

} // namespace tbsm
