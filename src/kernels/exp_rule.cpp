// A sum of weighted exponentials, two at a time:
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
// On x86-64 two exponentials are evaluated in the two lanes of an SSE2
// register (the baseline of the architecture: no dispatch), with k formed
// by adding and subtracting 1.5 2^52 and 2^k put together from k's bits.
// Elsewhere (the 32-bit x87 library) the same formula runs one node at a
// time.  Neither is glibc's exp, so the sum differs from the one with it by
// rounding.
#include <cmath>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define TBSM_EXP_RULE_SSE2 1
#endif

#include "kernels/kernels.h"

namespace tbsm {

namespace {

constexpr double inv_ln2 = 1.4426950408889634;      // 1/ln 2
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

#if TBSM_EXP_RULE_SSE2

// The Taylor polynomial at both lanes of r by Estrin's scheme: pairs of
// coefficients c_k + c_(k+1) r, then pairs of those with r^2, with r^4,
// with r^8.  Its chain of dependent operations is four multiply-adds long
// where Horner's is thirteen, and the two exponentials' latency, not their
// arithmetic, is what the rule's sum waits for.
inline __m128d estrin(__m128d r)
{
    // taylor[] holds 1/13! first; c(k) is 1/k!.
    const auto c = [](int k) { return _mm_set1_pd(taylor[13 - k]); };
    const auto mul_add = [](__m128d x, __m128d y, __m128d z) {
        return _mm_add_pd(_mm_mul_pd(x, y), z); // two roundings: no contraction
    };
    const __m128d r2 = _mm_mul_pd(r, r);
    const __m128d r4 = _mm_mul_pd(r2, r2);
    const __m128d r8 = _mm_mul_pd(r4, r4);
    const __m128d q0 = mul_add(c(1), r, c(0)), q1 = mul_add(c(3), r, c(2)), q2 = mul_add(c(5), r, c(4)),
                  q3 = mul_add(c(7), r, c(6)), q4 = mul_add(c(9), r, c(8)), q5 = mul_add(c(11), r, c(10)),
                  q6 = mul_add(c(13), r, c(12));
    const __m128d s0 = mul_add(q1, r2, q0), s1 = mul_add(q3, r2, q2), s2 = mul_add(q5, r2, q4);
    const __m128d u0 = mul_add(s1, r4, s0), u1 = mul_add(q6, r4, s2);
    return mul_add(u1, r8, u0);
}

// exp of both lanes.
inline __m128d exp2x(__m128d x)
{
    const __m128d magic = _mm_set1_pd(0x1.8p52);
    x = _mm_max_pd(_mm_set1_pd(lowest), x); // maxpd passes its second operand on, NaN included
    // k + 1.5 2^52 holds k in its low mantissa bits.
    const __m128d shifted = _mm_add_pd(_mm_mul_pd(x, _mm_set1_pd(inv_ln2)), magic);
    const __m128d k = _mm_sub_pd(shifted, magic);
    const __m128d r = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(k, _mm_set1_pd(ln2_head))),
                                 _mm_mul_pd(k, _mm_set1_pd(ln2_tail)));
    const __m128d p = estrin(r);
    // 2^k: (k + 1023) << 52.  The low 11 bits of the shifted sum are those
    // of k + 1023, and everything above them leaves the word.
    const __m128i bits = _mm_add_epi64(_mm_castpd_si128(shifted), _mm_set1_epi64x(1023));
    return _mm_mul_pd(p, _mm_castsi128_pd(_mm_slli_epi64(bits, 52)));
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
                    double h)
{
#if TBSM_EXP_RULE_SSE2
    const __m128d vxy = _mm_set1_pd(xy);
    const __m128d vh = _mm_set1_pd(h);
    __m128d sum = _mm_setzero_pd();
    for (int n = 0; n + 1 < count; n += 2) {
        const __m128d arg = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(_mm_loadu_pd(s + n), vxy), vh),
                                       _mm_loadu_pd(c + n));
        sum = _mm_add_pd(sum, _mm_mul_pd(_mm_loadu_pd(w + n), exp2x(arg)));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, sum);
    double total = lanes[0] + lanes[1];
    if (count % 2 != 0) {
        const __m128d arg = _mm_set_sd((s[count - 1] * xy - h) * c[count - 1]);
        total += w[count - 1] * _mm_cvtsd_f64(exp2x(arg));
    }
    return total;
#else
    double total = 0.0;
    for (int n = 0; n < count; ++n)
        total += w[n] * exp1x((s[n] * xy - h) * c[n]);
    return total;
#endif
}

} // namespace tbsm
