// One table of cases through the library of this build, every output
// printed as a hex float.  The 32-bit and the 64-bit build each run it;
// compare.py lines the two outputs up and measures how far they part.
//
// Output: one line per call,
//   FAMILY LABEL STATUS VALUE...
// with each VALUE in %a form, so that nothing is lost in printing.
// Outputs a failing call leaves untouched print as the sentinel they
// were filled with.
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "kernels/kernels.h" // exp_ff_integral, the closed form behind dLambda2
#include "support/baseline_params.h"
#include "tbsm.h"

namespace {

// Every output variable handed to a call starts at this constant, so a call that fails without
// writing prints the same fixed text in both builds instead of leftover memory.
constexpr double sentinel = -12345.678;

// The index follows a # after the label, so family, label and index together name a case. For
// example, "shocks N_star#12 0" followed by a value is the third threshold of the second parameter
// set, with status 0.
void emit(const char *family, const char *label, int index, int status,
          std::initializer_list<double> values)
{
    std::printf("%s %s#%d %d", family, label, index, status);
    // A double printed with %a reads back to the same bits: 0.1 comes out as 0x1.999999999999ap-4,
    // so a difference in the last bit shows.
    for (double v : values)
        std::printf(" %a", v);
    std::printf("\n");
}

// Returns a copy, so a caller may alter fields, as equilibria does with price_slope, without
// touching the other cases.
tbsm_params baseline()
{
    const tbsm_params p = TBSM_BASELINE_PARAMS;
    return p;
}

// Negative loadings and factor, a steeper period-2 map, a weaker price
// impact and the level form's neighbourhood.
tbsm_params variant()
{
    // The initialiser is positional over the 22 doubles of tbsm_params: index 9 is rho = -0.3,
    // index 13 is price_slope = 0.8 and index 21 is x = -0.5. A field moved or inserted in the
    // struct would shift these values without a compile error if the types still fit.
    return tbsm_params{0.35, 0.25, 0.8, -0.6, -0.9, 0.05, 0.2, 3.0, 1.0, -0.3, -0.4,
                       0.5,  0.9,  0.8, 0.3,  0.7,  1.0,  0.1, 0.8, 1.5, 0.1,  -0.5};
}

// Covers the calls that need no work area, which is why none is passed in. Indices start at 10 *
// set, so the two parameter sets never share a number as long as a table stays at ten rows or
// fewer.
void closed_forms(const tbsm_params *p, int set)
{
    // The ends probe the tails: the standard normal area below -38 is about 3e-316, smaller than
    // the smallest normal double, where the handling of tiny values matters.
    const double xs[] = {-38.0, -8.5, -1.3, -0.2, 0.0, 0.7, 2.9, 9.0};
    int i = 0;
    // The Gaussian functions take no parameters, so a second set would only repeat these lines.
    if (set == 0)
        for (double x : xs) {
            emit("gauss", "gpdf", i, 0, {gpdf(x)});
            emit("gauss", "gcdf", i, 0, {gcdf(x)});
            // Advances after both lines, so the density and the distribution function at one x
            // carry the same index.
            ++i;
        }
    const double ps[] = {1e-300, 1e-12, 0.013, 0.31, 0.5, 0.77, 0.999999};
    i = 0;
    if (set == 0)
        for (double q : ps)
            emit("gauss", "gicdf", i++, 0, {gicdf(q)});

    const double ks[] = {-2.4, -0.95, -0.1, 0.6, 1.8};
    i = 10 * set;
    for (double k : ks) {
        // For the second set and k = -0.1, x * rho is 0.15 and the scale is sqrt(1 - 0.09), about
        // 0.954, so eps* is -0.25 / 0.954, about -0.262.
        emit("shocks", "eps_star", i, 0, {tbsm_eps_star(k, p)});
        emit("shocks", "N_star", i, 0, {tbsm_N_star(k, p)});
        ++i;
    }
    // Reuses the probabilities of the quantile table. At q = 0.5 the quantile is 0, so N*^-1
    // reduces to rho * x, which is 0.15 for the second set.
    i = 10 * set;
    for (double q : ps)
        emit("shocks", "N_star_inv", i++, 0, {tbsm_N_star_inv(q, p)});

    const double pairs[][2] = {{-0.95, -0.85}, {-1.6, 0.2}, {0.4, -2.1}};
    i = 10 * set;
    for (const auto &k : pairs) {
        // Refilled for each pair, so a failing case cannot show the values of the pair before it.
        double impact = sentinel, kdag = sentinel;
        const int s = tbsm_k_dags_impacted(k[0], k[1], &impact, &kdag, p);
        emit("shocks", "k_dags_impacted", i++, s, {impact, kdag});
    }

    const double abs[][3] = {{-0.6, -1.4, 0.0}, {-1.1, -0.3, 0.0}, {0.5, 1.2, 0.0},
                             {-2.5, -2.7, 0.0}};
    i = 10 * set;
    for (const auto &m : abs) {
        double I = sentinel, K = sentinel, L = sentinel;
        // The null pointer stands where the work area goes; period 1 is run here without one.
        const int s = tbsm_map_coefs_period_1(m[0], m[1], m[2], &I, &K, &L, p, nullptr);
        emit("period1", "map_coefs_period_1", i++, s, {I, K, L});
    }

    const double bounds[][4] = {{0.3, 0.6, -0.8, -0.75}, {0.01, 1.0, -0.95, -0.7}};
    i = 10 * set;
    for (const auto &b : bounds) {
        double ka = sentinel, kb = sentinel;
        // The last two columns are bounds supplied by the table, whereas searches calls
        // tbsm_k_fcls_from_ps with the probabilities alone.
        const int s = tbsm_k_fcls_from_ps_given_bounds(b[0], b[1], b[2], b[3], &ka, &kb, p,
                                                       nullptr);
        emit("shocks", "k_fcls_from_ps_given_bounds", i++, s, {ka, kb});
    }
}

// The arguments of the four Lambda2 integrals and a few of their own.
const double integrands[][5] = {
    // a, b, c, d, e
    {-1.0, 2.0, 0.3, -0.8, 0.2},   {-0.4, -1.6, 0.24, -3.8, 1.1}, {0.7, 0.0, 0.09, -0.31, 0.4},
    {-2.5, 3.5, -1.2, 2.0, -0.5},  {1.5, -0.5, 2.5, 0.0, 0.0},    {-6.0, 6.0, 0.0, 9.0, 3.0},
};

// The index is 4 * row + range, so #13 is row 3 with range 1. The loops in integrals and
// closed_form_engine count the same way, so one number means the same arguments in all three.
void exp_forms()
{
    int i = 0;
    for (const auto &g : integrands)
        for (int range = 0; range < 4; ++range)
            emit("exp_forms", "exp_ff_integral", i++, 0,
                 {tbsm::exp_ff_integral(range, g[0], g[1], g[2], g[3], g[4])});
}

// Relies on the work area still having its fresh settings, the quadrature engine and tolerances of
// 1e-5; main therefore calls it before anything that switches them.
void integrals(tbsm_work *work)
{
    int i = 0;
    for (const auto &g : integrands)
        for (int range = 0; range < 4; ++range) {
            double v = sentinel;
            const int s = tbsm_work_stdinteg(range, g[0], g[1], g[2], g[3], g[4], &v, work);
            emit("stdinteg", "stdinteg", i++, s, {v});
        }

    // Failures agree too: a range outside 0..3, and tolerances GSL rejects.
    double v = sentinel;
    emit("stdinteg", "stdinteg.range", 0, tbsm_work_stdinteg(4, 0.0, 1.0, 0.0, 1.0, 0.0, &v, work),
         {v});
    // With both tolerances at zero, GSL's adaptive integrator refuses the request as unattainable.
    // The old values are kept because the same work area serves all the later cases.
    const double epsabs = work->epsabs, epsrel = work->epsrel;
    work->epsabs = work->epsrel = 0.0;
    emit("stdinteg", "stdinteg.refused", 0,
         tbsm_work_stdinteg(1, 0.0, 1.0, 0.0, 1.0, 0.0, &v, work), {v});
    work->epsabs = epsabs;
    work->epsrel = epsrel;
}

// The closed-form engine: the integrals and Lambda2 through the bivariate
// normal, where no quadrature or search decides anything.
void closed_form_engine(const tbsm_params *p, tbsm_work *work)
{
    // Only the engine changes; the integral loop below repeats the calls made in integrals, so
    // equal indices in the two families are the same integral reached by two methods.
    tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
    int i = 0;
    for (const auto &g : integrands)
        for (int range = 0; range < 4; ++range) {
            double v = sentinel;
            const int s = tbsm_work_stdinteg(range, g[0], g[1], g[2], g[3], g[4], &v, work);
            emit("closed_form", "stdinteg", i++, s, {v});
        }
    // These are rows 0, 2 and 4 of the table in lambda2, numbered 0 to 2 here, so the indices of
    // the two families do not correspond.
    const double abc[][3] = {{-0.6, -1.4, 0.1}, {-1.1, -0.3, 1.7}, {-2.5, -2.7, 3.9}};
    i = 0;
    for (const auto &m : abc) {
        double L2 = sentinel, dL2 = sentinel;
        const int s = tbsm_map_coefs_period_2(m[0], m[1], m[2], &L2, &dL2, p, work);
        emit("closed_form", "Lambda2", i++, s, {L2, dL2});
    }
    // The functions that main runs next expect quadrature on this shared work area.
    tbsm_work_set_engine(work, TBSM_ENGINE_QUADRATURE);
}

// Reaches Lambda2 twice for each row, through the period-2 call alone and through tbsm_map_coefs,
// so both entry points are compared across the builds. All four lines of a row share one index.
void lambda2(const tbsm_params *p, int set, tbsm_work *work)
{
    const double abc[][3] = {{-0.6, -1.4, 0.1}, {-0.6, -1.4, -2.2}, {-1.1, -0.3, 1.7},
                             {0.5, 1.2, -0.4},  {-2.5, -2.7, 3.9}};
    int i = 10 * set;
    for (const auto &m : abc) {
        double L2 = sentinel, dL2 = sentinel;
        const int s = tbsm_map_coefs_period_2(m[0], m[1], m[2], &L2, &dL2, p, work);
        emit("lambda2", "Lambda2", i, s, {L2});
        emit("dlambda2", "dLambda2", i, s, {dL2});
        double I = sentinel, K = sentinel, L = sentinel, L2b = sentinel;
        // The null pointer takes the place of the derivative output, which the call above has
        // already printed.
        const int s2 = tbsm_map_coefs(m[0], m[1], m[2], &I, &K, &L, &L2b, nullptr, p, work);
        emit("period1", "map_coefs.IKL", i, s2, {I, K, L});
        emit("lambda2", "map_coefs.Lambda2", i, s2, {L2b});
        ++i;
    }
}

void searches(const tbsm_params *p, int set, tbsm_work *work)
{
    int i = 10 * set;
    double k_glob = sentinel;
    emit("searches", "k_fcl_global_ubound", i, tbsm_find_k_fcl_global_ubound(&k_glob, p, work),
         {k_glob});
    // The bank searches take k_glob as an input, so the global bound has to be found first. Three
    // probabilities for each of two banks give indices 0 to 5, or 10 to 15 for the second set.
    for (int bank = 0; bank < 2; ++bank)
        for (double q : {0.01, 0.37, 1.0}) {
            double k = sentinel;
            const int s = tbsm_find_k_fcl_bank_ubound(bank, q, &k, k_glob, p, work);
            emit("searches", "k_fcl_bank_ubound", i++, s, {k});
        }
    i = 10 * set;
    for (const auto &q : {std::pair<double, double>{0.3, 0.6}, {0.9, 0.05}}) {
        double ka = sentinel, kb = sentinel;
        const int s = tbsm_k_fcls_from_ps(q.first, q.second, &ka, &kb, p, work);
        emit("searches", "k_fcls_from_ps", i++, s, {ka, kb});
    }

    // (a, b, ratio, cap, size, c): searches inside the bracket, one clamped.
    const double cases[][6] = {{-0.6, -1.4, 1, 0.1, 1.0, 0.08},  {-0.6, -1.4, 1, 0.1, 1.0, 0.12},
                               {-1.1, -0.3, 0, 0.11, 2.0, 0.15}, {-0.6, -1.4, 0, 0.1, 1.0, 0.2},
                               {-0.6, -1.4, 1, 0.1, 1.0, 1e6}};
    i = 10 * set;
    for (const auto &c : cases) {
        double e = sentinel;
        // The table holds only doubles, so the 0 or 1 in column 2 is converted back to int, which
        // is exact for these values.
        const int s = tbsm_find_eps_dag_2_given_c(c[0], c[1], static_cast<int>(c[2]), c[3], c[4],
                                                  c[5], &e, p, work);
        emit("searches", "eps_dag_2", i, s, {e});
        double pdf = sentinel, cdf = sentinel;
        // Runs the same row through the pdf and cdf call, with the fixed -0.9 inserted as third
        // argument, and shares the row's index with the search.
        const int s2 = tbsm_raw_cap2_pdf_cdf(c[0], c[1], -0.9, static_cast<int>(c[2]), c[3],
                                             c[4], c[5], &pdf, &cdf, p, work);
        emit("cap2", "raw_cap2_pdf_cdf", i, s2, {pdf, cdf});
        ++i;
    }
}

void objectives(const tbsm_params *p, int set, tbsm_work *work)
{
    const double pairs[][2] = {{-0.95, -0.85}, {-1.3, -0.8}};
    int i = 10 * set;
    for (const auto &k : pairs) {
        for (int bank = 0; bank < 2; ++bank) {
            double pdf = sentinel, cdf = sentinel;
            // The bank number is passed twice, so only the combinations (0, 0) and (1, 1) are
            // exercised.
            const int s = tbsm_cap2_pdf_cdf(k[0], k[1], bank, bank, 0.09, &pdf, &cdf, p, work);
            // Doubling i leaves room for both banks: the second pair of the second set has i = 11
            // and prints as 22 and 23.
            emit("cap2", "cap2_pdf_cdf", 2 * i + bank, s, {pdf, cdf});
        }
        double impact = sentinel, kdag = sentinel, oa = sentinel, ob = sentinel;
        const int s = tbsm_two_objectives(k[0], k[1], &impact, &kdag, &oa, &ob, p, work);
        emit("shocks", "two_objectives.impact", i, s, {impact, kdag});
        emit("objectives", "two_objectives", i, s, {oa, ob});
        double o = sentinel;
        // Takes the impact and kdag that tbsm_two_objectives has just written, so it must follow
        // that call; a difference between the builds there carries over into this result.
        const int s1 = tbsm_single_objective(impact, k[0], kdag, 0.1, 1.0, &o, p, work);
        emit("objectives", "single_objective", i, s1, {o});
        ++i;
    }
}

void grid(const tbsm_params *p, int set, tbsm_work *work)
{
    constexpr int n = 3;
    // One row per output array, each large enough for the full 3 by 3 grid. The order of the rows
    // must match both the argument order of the call and the names table.
    double g[8][n * n];
    for (auto &row : g)
        for (double &v : row)
            v = sentinel;
    const int s = tbsm_compute_Omega_data(n, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], p,
                                          work);
    const char *names[8] = {"pa", "pb", "bound_a", "bound_b", "ka", "kb", "omega_a", "omega_b"};
    for (int k = 0; k < 8; ++k) {
        // The two bound arrays hold one value per grid line rather than per cell, so only 3 of
        // their 9 places are printed; the other six arrays print all 9.
        const int count = (k == 2 || k == 3) ? n : n * n;
        // Printed by hand because emit takes a braced list whose length is fixed in the source,
        // while the count here varies.
        std::printf("grid Omega_data.%s#%d %d", names[k], set, s);
        for (int c = 0; c < count; ++c)
            std::printf(" %a", g[k][c]);
        std::printf("\n");
    }
}

// The research setting: the closed form, the fast threshold search and
// tolerances 1e-12, for the searches, the objectives and a grid.
void analysis(const tbsm_params *p, int set, tbsm_work *work)
{
    // These settings stay in the work area after the calls, so they must be undone at the end:
    // main goes on to run the second set's quadrature cases on the same work area.
    tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
    tbsm_work_set_search(work, TBSM_SEARCH_FAST);
    work->epsabs = work->epsrel = 1e-12;
    const double cases[][6] = {{-0.6, -1.4, 1, 0.1, 1.0, 0.08}, {-1.1, -0.3, 0, 0.11, 2.0, 0.15},
                               {-1.22, -3.02, 1, 0.1, 1.0, 0.08}, {-0.6, -1.4, 1, 0.1, 1.0, 1e6}};
    int i = 10 * set;
    for (const auto &c : cases) {
        double e = sentinel;
        const int s = tbsm_find_eps_dag_2_given_c(c[0], c[1], static_cast<int>(c[2]), c[3], c[4],
                                                  c[5], &e, p, work);
        emit("analysis", "eps_dag_2", i++, s, {e});
    }
    i = 10 * set;
    for (const auto &k : {std::pair<double, double>{-0.95, -0.85}, {-1.3, -0.8}}) {
        double impact = sentinel, kdag = sentinel, oa = sentinel, ob = sentinel;
        const int s = tbsm_two_objectives(k.first, k.second, &impact, &kdag, &oa, &ob, p, work);
        emit("analysis", "two_objectives", i++, s, {oa, ob});
    }
    constexpr int n = 3;
    double g[8][n * n];
    const int s =
        tbsm_compute_Omega_data(n, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], p, work);
    // Prints just the two objective grids, rows 6 and 7.
    for (int k = 6; k < 8; ++k) {
        std::printf("analysis Omega_data.%s#%d %d", k == 6 ? "omega_a" : "omega_b", set, s);
        // The array is not filled beforehand, so its cells are read only after a success;
        // otherwise the sentinel is printed in their place.
        for (int c = 0; c < n * n; ++c)
            std::printf(" %a", s == 0 ? g[k][c] : sentinel);
        std::printf("\n");
    }
    // Puts back the engine, search and tolerances that a fresh work area holds.
    tbsm_work_set_engine(work, TBSM_ENGINE_QUADRATURE);
    tbsm_work_set_search(work, TBSM_SEARCH_BRENT);
    work->epsabs = work->epsrel = 1e-5;
}

// Certified equilibria and best responses at the research setting: the
// baseline's corner pairs at two price slopes, a record with one
// equilibrium inside the square, and the steeper slope's again on the range
// [1e-4, 1] (its corner pairs at the lower end).
void equilibria(tbsm_work *work)
{
    tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
    tbsm_work_set_search(work, TBSM_SEARCH_FAST);
    work->epsabs = work->epsrel = 1e-12;
    tbsm_params records[4] = {baseline(), baseline(),
                              {0.1074, 0.2539, 0.6137, -0.7028, -1.532, 0.071, 0.1026, 0.7924,
                               1.255, 0.1976, 0.6891, 0.2503, 0.8347, 2.097, 0.2528, 1.025,
                               0.3677, 0.0687, 0.6315, 2.443, 0.04205, 0.2313},
                              baseline()};
    // Records 1 and 3 are the same game at slope 2.2; they differ only in the lower end of the
    // range set inside the loop.
    records[1].price_slope = records[3].price_slope = 2.2;
    for (int r = 0; r < 4; ++r) {
        // Set on every pass, so the lower end of one record never carries over to the next.
        tbsm_work_set_p_min(work, r == 3 ? 1e-4 : 0.01);
        tbsm_equilibrium e[4];
        // If the call fails without writing a count, -1 is printed and the loop below runs no
        // passes.
        int count = -1;
        const int s = tbsm_equilibria(e, 4, &count, &records[r], work);
        emit("equilibria", "count", r, s, {static_cast<double>(count)});
        // The second condition keeps the reads inside the four-entry buffer whatever count is
        // reported, and keeps 4 * r + k unique across records.
        for (int k = 0; k < count && k < 4; ++k) {
            std::printf("equilibria equilibrium.%d#%d %d %a %a %a %a %a %a %a %a\n", k, r, s,
                        e[k].pa, e[k].pb, e[k].omega_a, e[k].omega_b, e[k].regret_a,
                        e[k].regret_b, static_cast<double>(e[k].stable),
                        static_cast<double>(e[k].flags));
            emit("response_slopes", "equilibrium", 4 * r + k, s, {e[k].slope_a, e[k].slope_b});
            // One entry for each field of tbsm_params, indexed in field order; only entries 9
            // (rho) and 13 (price_slope) are printed.
            tbsm_statics d[22];
            const int sd = tbsm_equilibrium_statics(&e[k], d, 22, &records[r], work);
            for (int f : {9, 13})
                emit("statics", f == 9 ? "rho" : "price_slope", 4 * r + k, sd,
                     {d[f].dpa, d[f].dpb, d[f].domega_a, d[f].domega_b,
                      static_cast<double>(d[f].flags)});
        }
        tbsm_planner pl;
        const int sp = tbsm_planner_optimum(1.0, 1.0, &pl, &records[r], work);
        emit("equilibria", "planner", r, sp,
             {pl.pa, pl.pb, pl.omega_a, pl.omega_b, pl.welfare, static_cast<double>(pl.flags)});
        tbsm_maximiser m[2];
        const double p_other = r == 2 ? 0.09 : 0.5;
        // The bank alternates with the record: bank 0 for records 0 and 2, bank 1 for records 1
        // and 3.
        const int sb = tbsm_best_response(r % 2, p_other, m, 2, &count, &records[r], work);
        emit("equilibria", "best_response.count", r, sb, {static_cast<double>(count)});
        for (int k = 0; k < count && k < 2; ++k)
            emit("equilibria", "best_response", 2 * r + k, sb,
                 {m[k].p, m[k].omega, m[k].lower, m[k].upper});
    }
    // The last record left the lower end at 1e-4; 0.01 is the default.
    tbsm_work_set_p_min(work, 0.01);
    tbsm_work_set_engine(work, TBSM_ENGINE_QUADRATURE);
    tbsm_work_set_search(work, TBSM_SEARCH_BRENT);
    work->epsabs = work->epsrel = 1e-5;
}

// Equilibrium branches along price_slope at the research setting: the
// baseline's three switches between corners, and a fold of the audit's
// record; each event's kind, change and value.
void branches(tbsm_work *work)
{
    tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
    tbsm_work_set_search(work, TBSM_SEARCH_FAST);
    work->epsabs = work->epsrel = 1e-12;
    const tbsm_params fold = {0.2623, 0.379,  0.7007, -0.999, -0.9,   0.07099, 0.09495, 0.5365,
                              2.159,  0.6063, 0.6711, 0.2926, 0.8708, 2.512,   0.4514,  1.459,
                              0.336,  0.07477, 0.5754, 1.396, 0.05213, 0.2316};
    // The sweep values replace the record's own price_slope. Over 0 to 3, 31 seeds are 0.1 apart;
    // the second run needs just two, because 2.6195 and 2.6205 enclose the fold near 2.62015.
    struct Run {
        tbsm_params p;
        double start, stop;
        int num;
    } runs[2] = {{baseline(), 0.0, 3.0, 31}, {fold, 2.6195, 2.6205, 2}};
    for (int r = 0; r < 2; ++r) {
        // Static storage keeps this large array off the stack. The second run overwrites it, which
        // is harmless because the points themselves are not printed.
        static tbsm_branch_point points[4096];
        tbsm_branch_event events[16];
        int n = -1;
        int ne = -1;
        // Field 13 is price_slope. The two closing null pointers mean no progress callback and no
        // context for it.
        const int s = tbsm_equilibrium_branches(13, runs[r].start, runs[r].stop, runs[r].num,
                                                &runs[r].p, work, points, 4096, &n, events, 16,
                                                &ne, nullptr, nullptr);
        std::printf("branches events.count#%d %d %a\n", r, s, static_cast<double>(ne));
        for (int k = 0; k < ne && k < 16; ++k)
            emit("branches", "event", 16 * r + k, s,
                 {static_cast<double>(events[k].kind), static_cast<double>(events[k].change),
                  events[k].value});
    }
    tbsm_work_set_engine(work, TBSM_ENGINE_QUADRATURE);
    tbsm_work_set_search(work, TBSM_SEARCH_BRENT);
    work->epsabs = work->epsrel = 1e-5;
}

} // namespace

// Runs every case on one shared work area, which works because each function that changes its
// settings restores them before returning. The parameter-free cases come first, then everything
// that depends on a set.
int main()
{
    // GSL's default handler aborts the program, so without this line the deliberate failures in
    // integrals would end the run.
    gsl_set_error_handler_off(); // statuses are compared; reports are not
    tbsm_work *work = tbsm_work_alloc();
    if (work == nullptr)
        return 1;
    const tbsm_params sets[2] = {baseline(), variant()};
    exp_forms();
    integrals(work);
    closed_form_engine(&sets[0], work);
    for (int set = 0; set < 2; ++set) {
        const tbsm_params *p = &sets[set];
        closed_forms(p, set);
        lambda2(p, set, work);
        searches(p, set, work);
        objectives(p, set, work);
        grid(p, set, work);
        analysis(p, set, work);
    }
    // Builds its own records, as branches does, so both sit outside the loop over the two sets.
    equilibria(work);
    branches(work);
    tbsm_work_free(work);
    // Failed calls do not affect the exit code; they appear only as statuses in the output.
    return 0;
}
