// The two-bank model's internals: the small formulas every model source
// shares, the map coefficients prepared at fixed period-1 thresholds, the
// period-2 threshold search's target, and the pieces of the grid.
//
// Private to the library (hidden in the shared objects; the internal test
// target links the same objects).  The model builds on the kernels and the
// frame; neither of them may include this header.
#ifndef TBSM_MODEL_MODEL_H
#define TBSM_MODEL_MODEL_H

#if defined(TBSM_LAYER) && TBSM_LAYER < 3
#error "the kernels and the frame must not depend on the model: do not include model/model.h"
#endif

#include <cmath>
#include <cstring>
#include <optional>

#include "kernels/kernels.h"
#include "tbsm.h"

namespace tbsm {

// ---------------------------------------------------------------------------
// Shared formulas
// ---------------------------------------------------------------------------

// The idiosyncratic scale sqrt(1 - r^2) of a shock loading r on a standard
// normal factor: s of the conditional shocks (r = rho), s2 of period 2
// (r = rho2).  A divisor wherever it appears: |r| < 1 is needed.
inline double conditional_scale(double r) { return std::sqrt(1.0 - r * r); }

// The banks' shares in the price impact and in the bounds,
// w_a = size_a/(size_a + size_b) and w_b = size_b/(size_a + size_b).
struct bank_weights {
    explicit bank_weights(const tbsm_params *params)
        : a(params->size_a / (params->size_a + params->size_b)),
          b(params->size_b / (params->size_a + params->size_b))
    {
    }
    double a, b;
};

// Price impact price_base + price_slope (w_a N*(ka) + w_b N*(kb)).
double impact(double ka, double kb, const tbsm_params *params);

// Whether two doubles have the same bits (NaN with the same payload alike,
// 0 and -0 not): the test of a kept value's key.
inline bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// ---------------------------------------------------------------------------
// What a parameter record fixes for every (a, b)
// ---------------------------------------------------------------------------

// The slopes of Lambda2's integrals, which depend on rho2 and gamma2 alone:
// -(rho2 + gamma2)/s2 of I and II, -rho2/s2 of III and IV, with
// s2 = sqrt(1 - rho2^2).
struct lambda2_slopes {
    explicit lambda2_slopes(const tbsm_params *params);
    double s2, inner, outer;
};

// What the objectives prepare from the parameter record and the work
// area's search alone: both correlations of Lambda2's closed form
// prepared, the radius of its Taylor polynomial, and the spread term's
// quantiles z1 = Phi^-1(q_1) and z2 = Phi^-1(q_2).  Made as the
// computation at each (a, b) would make them, so whether it comes from the
// work area's memo or is made afresh changes no result.
// What the map argument a fixes for the fast setting's objectives,
// whichever b: the period-1 coefficients' Phi(a), Phi(a - sigma1) and
// exp((sigma1/2 - a) sigma1), the factor exp(-sigma2 gamma2 a) of H, and
// Lambda2's integrals III and IV over [a, inf), prepared, with their values
// at the last threshold at which they were evaluated.  Both banks of a
// grid cell (of tbsm_two_objectives) have the same a and evaluate Lambda2
// in full at the same threshold, so the second bank finds what the first
// made.  Every value is made by the same operations either way, so no
// result depends on whether it was found.
struct a_prepared {
    a_prepared(double a, const tbsm_params *params, const stdinteg_slope &outer);

    double a, sigma1; // made from these (and the record holding it)
    double Phi_a, Phi_a_shifted, g;
    double H_over_G;
    stdinteg_closed_in_e III, IV;
    double c; // where V_III and V_IV are III and IV's values (NaN: nowhere yet)
    double V_III, V_IV;
};

struct record_prepared {
    record_prepared(const tbsm_params *params, int search);
    // The fields it was made from: sigma2, rho2, gamma2, q_1, q_2, search.
    bool made_from(const tbsm_params *params, int search) const;
    // What the map argument a fixes (a_prepared), kept for the next
    // objective at the same a.
    a_prepared &at_a(double a, const tbsm_params *params);

    double sigma2, rho2, gamma2, q_1, q_2;
    int search;
    stdinteg_slope inner, outer; // of I and II, of III and IV
    double taylor_radius[2]; // of lambda2_taylor's low and high degree
    double z1, z2;

private:
    std::optional<a_prepared> last_a_;
};

// The record for params and the work area's search: the one in the work
// area's memo when it was made from the same fields, else a new one made
// there.  Valid until the next call with another record on this work area.
record_prepared &prepared_record(const tbsm_params *params, tbsm_work *work);

// prepared_record where the work area's engine is the closed form, else
// null (the quadrature keeps nothing in the memo): the one place the model
// reads the engine.
record_prepared *closed_form_record(const tbsm_params *params, tbsm_work *work);

// ---------------------------------------------------------------------------
// Map coefficients at fixed period-1 thresholds (a, b)
// ---------------------------------------------------------------------------

// One of the four integrals of Lambda2, in the weighted integral's
// arguments but the offset: range type, first and second limit, weight,
// slope.
struct lambda2_integral {
    int range;
    double lower, upper;
    double weight, slope;
    const char *reason; // report when its quadrature fails
};

// The four integrals I to IV of Lambda2 at map arguments (a, b), and
// s2 = sqrt(1 - rho2^2).  Only their offsets depend on the period-2
// threshold c.
struct lambda2_integrals {
    lambda2_integrals(double a, double b, const tbsm_params *params);
    // The offsets of I to IV at threshold c.
    void offsets(double c, double offset[4]) const;

    double s2;
    lambda2_integral in[4];

private:
    double gamma2_a_;  // gamma2 a
    double sigma2_s2_; // sigma2 s2
};

// Lambda2 about a threshold c0 at which it has been evaluated: its Taylor
// polynomial in h = c - c0, of one of two degrees, and within a radius of
// c0 that depends on the degree it is Lambda2 to 1e-18, far below the
// error of an evaluation (lambda2_taylor.cpp).  Its value and slope at c
// within the radius replace an evaluation there.  The high degree reaches
// from an objective's first threshold to its others (0.7 on the baseline),
// the low one across a threshold search's last steps (0.03) at a third of
// the cost.
struct lambda2_taylor {
    enum degree_kind { low, high };
    static constexpr int degrees[2] = {8, 24};
    static constexpr int max_degree = 24;
    typedef double pair __attribute__((vector_size(16)));
    int degree; // 0: no polynomial
    double c0;
    double coef[max_degree + 1]; // coef[0] = Lambda2(c0), coef[1] its slope there
    pair terms[max_degree + 1];  // (coef[n], n coef[n]) for n >= 1: the value's and the slope's
    // Lambda2 and its slope at c.
    void at(double c, double *Lambda2, double *slope) const;
};

// The radius of lambda2_taylor of a degree for sigma2 and s2 =
// sqrt(1 - rho2^2): 0 for sigma2 < 0 or arguments that are not finite,
// infinite for sigma2 = 0 (Lambda2 is then constant in c).
double lambda2_taylor_radius(double sigma2, double s2, int degree);

// Lambda2 as a function of the period-2 threshold c at fixed (a, b).  The
// work area's engine is read here, once, and the object carries the
// choice: with the closed form, everything in the four integrals that does
// not depend on c is prepared on construction (vectorised, as
// stdinteg_slope, when the work area's search is the fast one); with the
// quadrature, each evaluation runs the four adaptive integrals on the work
// area.  Not copyable: the prepared integrals point into the object.
class lambda2_at {
public:
    lambda2_at(double a, double b, const tbsm_params *params, tbsm_work *work);
    lambda2_at(const lambda2_at &) = delete;
    lambda2_at &operator=(const lambda2_at &) = delete;

    // Lambda2 at c and, when dLambda2 is not null, its derivative in c.
    // When slope is not null, the derivative also in its short form
    // -sigma2 (H V_I + G V_III), which the integrals give for two products
    // (the long form needs their four density-weighted companions).  0, or
    // 5 after the reports of the failing integral; outputs written only on
    // success.
    int operator()(double c, double *Lambda2, double *dLambda2, double *slope = nullptr) const;

    // True when no evaluation can fail (the closed form).
    bool exact() const { return closed_.has_value(); }

    // The radius within which a Taylor polynomial of a degree is Lambda2
    // to 1e-18 (a bound on Lambda2's next derivative); 0 where no such
    // polynomial is formed: the quadrature, the Brent search (whose results
    // stay those of full evaluations), sigma2 < 0, or parameters that are
    // not finite.
    double taylor_radius(lambda2_taylor::degree_kind kind) const { return taylor_radius_[kind]; }

    // The Taylor polynomial about c0 from Lambda2 and its short-form slope
    // there (as operator() gives them).  Only where taylor_radius() > 0.
    // Degree 0 (none) where c0 or a coefficient is not finite.
    void taylor(double c0, double Lambda2, double slope, lambda2_taylor::degree_kind kind,
                lambda2_taylor *out) const;

    // Keeps the high-degree polynomial about c0: from then on, operator()
    // takes Lambda2 and the slope from it within its radius (where the
    // long-form derivative is not asked for).  Only where the radius > 0.
    void expand(double c0, double Lambda2, double slope);
    // What the map argument a fixes, in the work area's memo (the fast
    // setting), or null.
    const a_prepared *shared() const { return shared_; }
    // Whether operator() takes Lambda2 at c from the kept polynomial.
    bool expanded_at(double c) const
    {
        return around_.degree > 0 && std::fabs(c - around_.c0) <= taylor_radius_[1];
    }

private:
    // The four integrals, on the correlations of the record prepared in
    // the work area's memo (I and II on its inner slope, III and IV on its
    // outer one), which outlives the object: a call chain uses one record.
    struct closed_form {
        closed_form(const lambda2_integrals &at, const record_prepared &record,
                    const a_prepared *shared);
        stdinteg_closed_in_e integral[4];
    };

    // The four integrals V at c (and their density-weighted companions D,
    // when D is not null).  0, or 5 after the failing integral's reports.
    int integrals(double c, double V[4], double D[4]) const;

    const tbsm_params *params_;
    tbsm_work *work_;
    lambda2_integrals integrals_;
    // The parts of G = exp(sigma2^2 (1 - rho2^2)/2 - c sigma2) and
    // H = exp(-sigma2 gamma2 a) G that do not depend on c, and P(u > b).
    double G_exponent_0_, H_over_G_, upper_b_;
    double taylor_radius_[2] = {0.0, 0.0};
    std::optional<closed_form> closed_;
    a_prepared *shared_ = nullptr;
    lambda2_taylor around_; // kept by expand (degree 0: none)
};

// The combined map at fixed (a, b): the period-1 coefficients, which do not
// depend on the period-2 threshold, and Lambda2 prepared for any threshold.
// It also carries the work area's choice of period-2 threshold search.
struct map_at {
    map_at(double a, double b, const tbsm_params *params, tbsm_work *work);

    double a, b;
    const tbsm_params *params;
    int search; // TBSM_SEARCH_BRENT or TBSM_SEARCH_FAST
    lambda2_at lambda2;
    double I, K, L;
    int period_1_status; // of tbsm_map_coefs_period_1, which cannot fail (after I, K, L)
};

// tbsm_map_coefs_period_1 at (a, b), with Phi(a), Phi(a - sigma1) and
// exp((sigma1/2 - a) sigma1) from shared where it is not null.
int map_coefs_period_1(double a, double b, const tbsm_params *params, const a_prepared *shared,
                       double *I, double *K, double *L);

// tbsm_map_coefs at threshold c: I, K, L written, then Lambda2 and, when
// dLambda2 is not null, its derivative (slope: lambda2_at's short form).
// 0, or 5 after the chain ending in "Failed computing Lambda2".
int map_coefs(const map_at &map, double c, double *I, double *K, double *L, double *Lambda2,
              double *dLambda2, double *slope = nullptr);

// A threshold at which Lambda2 and its slope are known already: what the
// objective's other terms leave to the period-2 threshold search.
struct lambda2_point {
    double t, Lambda2, slope;
};

// ---------------------------------------------------------------------------
// Period-2 threshold and capitalisation
// ---------------------------------------------------------------------------

// The period-2 threshold is looked for on [eps_dag_2_lower, eps_dag_2_upper]
// by both searches; where C - c keeps one sign there, the search returns the
// upper end where it is positive and the lower end where it is negative.
constexpr double eps_dag_2_lower = -5.0;
constexpr double eps_dag_2_upper = 5.0;

// Parameter block of the period-2 threshold search (Brent's target).
struct dag2finder_state {
    int ratio;          // non-zero: capital ratio; zero: capital level
    const map_at *map;  // the map coefficients at the search's (a, b)
    double cap;         // the bank's capital term
    double size;        // the bank's size (level form only)
    double c;           // the capitalisation to reach
};

// C(t) - c at trial threshold t, or a quiet NaN after its report when
// Lambda2 fails.
double dag2finder_fun(double t, void *state);

// tbsm_find_eps_dag_2_given_c at the map's (a, b), with the map's search;
// `known` (n_known points, may be 0) are where Lambda2 is known already,
// which the fast search may start from; Brent ignores them.
int find_eps_dag_2(const map_at &map, int ratio, double cap, double size, double c,
                   const lambda2_point *known, int n_known, double *eps_dag_2, tbsm_work *work);

// The fast search (eps_dag_2_newton.cpp): true with *eps_dag_2 written, or
// false where Brent must run instead (a value that is not finite, a
// refused tolerance, more than max_iter evaluations), after the reports of
// any failing evaluation.
bool find_eps_dag_2_newton(const map_at &map, int ratio, double cap, double size, double c,
                           const lambda2_point *known, int n_known, double *eps_dag_2,
                           tbsm_work *work);

// tbsm_raw_cap2_pdf_cdf at the map's (a, b), with known points as for
// find_eps_dag_2.  With want_pdf false, pdf is not written, and Lambda2's
// derivative at the threshold found, which only the density needs, is not
// computed where Lambda2 is exact (where it cannot fail, so the statuses
// and chains stay those of the full computation).
int raw_cap2_pdf_cdf(const map_at &map, double kdag, int ratio, double cap, double size,
                     double c, const lambda2_point *known, int n_known, double *pdf, double *cdf,
                     bool want_pdf, const tbsm_params *params, tbsm_work *work);

// ---------------------------------------------------------------------------
// The objective grid
// ---------------------------------------------------------------------------

// Grid value p_i = i step + 0.01 of the objective grid.
inline double grid_value(int i, double step) { return static_cast<double>(i) * step + 0.01; }

// Step between grid values: 0.99/(n - 1), and 0 for a grid of one value.
inline double grid_step(int n) { return n == 1 ? 0.0 : 0.99 / static_cast<double>(n - 1); }

// A grid's values: values[i] where values is not null (the game's scan
// over a range other than the grid's), else the objective grid's own.
inline double grid_value(int i, double step, const double *values)
{
    return values != nullptr ? values[i] : grid_value(i, step);
}

// Bounds of every grid value (2 n bank bounds) from the global bound.
// 0, or 5 after the reports of the failing bound.
int omega_bounds(int n, double step, const double *values, double k_glob, double *bound_a, double *bound_b,
                 const tbsm_params *params, tbsm_work *work);

// N*(bound) of a grid's bounds, each made the first time a cell needs it:
// a cell (i, j) maps its ps to ks through N*(bound_a[j]) and N*(bound_b[i]),
// which its column and its row share, so a grid of n values evaluates at
// most 2 n of them instead of 2 n^2.  Grids of more than `capacity` values
// evaluate them per cell, and so does the x87 build (FLT_EVAL_METHOD 2),
// where tbsm_k_fcls_from_ps_given_bounds multiplies N* as it comes, in
// extended precision, which a kept double would round: kept values are
// those of double arithmetic, exactly as tbsm_k_fcls_from_ps_given_bounds
// makes them, so no result changes.
class grid_bound_probabilities {
public:
    static constexpr int capacity = 1024;
    grid_bound_probabilities(int n, const double *bound_a, const double *bound_b,
                             const tbsm_params *params);
    bool kept() const { return kept_; }
    // N*(bound_a[j]) and N*(bound_b[i]), when kept().
    double of_a(int j) { return of(j, bound_a_, N_a_); }
    double of_b(int i) { return of(i, bound_b_, N_b_); }

private:
    double of(int k, const double *bounds, double *N);
    bool kept_;
    const double *bound_a_, *bound_b_;
    const tbsm_params *params_;
    double N_a_[capacity], N_b_[capacity]; // NaN: not made yet
};

// One cell (i, j) of the objective grid, written into the eight arrays
// as the serial grid writes it, with the bounds' N* from `shared` where
// it is not null.  0, or 5 after the cell's reports.
int omega_cell(int n, int i, int j, double step, const double *values, double *pa_grid, double *pb_grid,
               const double *bound_a, const double *bound_b, double *ka_grid, double *kb_grid,
               double *omega_a, double *omega_b, const tbsm_params *params, tbsm_work *work,
               grid_bound_probabilities *shared = nullptr);

// How the parallel grid shares out `total` cells computed with the work
// area's engine and search among at most n_works threads (and at most
// 64): the threads it runs (1 <= threads <= min(n_works, 64); fewer
// where the grid is too small to repay starting them) and the cells per
// block (a multiple of 8 when 8 or more).  Changes no result, only how
// the cells are handed out.
struct grid_share {
    int threads;
    long block;
};
grid_share omega_share(long total, const tbsm_work *work, int n_works);

// The cells of an n-value grid whose bounds bound_a and bound_b are known,
// on works[0] (the calling thread) and up to n_works - 1 started threads,
// as omega_share picks them; each cell as omega_cell makes it, so the
// arrays are bit for bit the serial grid's whatever the threads.  progress
// (may be null) as for tbsm_compute_Omega_data_parallel.  0; 5 after the
// failing cell's reports; TBSM_ECANCELLED, with no report made, when
// progress stopped the cells.  *threads_used (when not null): the threads
// that computed, the calling one included.
int omega_cells_parallel(int n, double step, const double *values, double *pa_grid, double *pb_grid,
                         const double *bound_a, const double *bound_b, double *ka_grid,
                         double *kb_grid, double *omega_a, double *omega_b,
                         const tbsm_params *params, tbsm_work *const *works, int n_works,
                         tbsm_progress_fn progress, void *ctx, int *threads_used = nullptr);

} // namespace tbsm

#endif
