/*
 * tbsm.h -- public C interface of the two-period, two-bank threshold model.
 *
 * One header for hosts in C and C++.  The same exports are delivered by
 * libtbsm64.so (x86-64) and libtbsm32.so (32-bit x86).
 *
 * Call sequence of a host:
 *   1. choose how failures are reported, before the first model call:
 *        gsl_set_error_handler(&errhandler);   one stderr line per report
 *        gsl_set_error_handler_off();          reports dropped, statuses only
 *      Without either, GSL's default handler aborts the process at the first
 *      report.  The library never installs a handler itself.
 *   2. tbsm_work *w = tbsm_work_alloc();     one per concurrent call chain
 *   3. fill a tbsm_params record and the output arrays;
 *   4. call model functions; read out-pointers only when the status is 0;
 *   5. tbsm_work_free(w).
 *
 * Statuses are GSL's: 0 (GSL_SUCCESS), 5 (GSL_EFAILED), from
 * tbsm_work_stdinteg only 4 (GSL_EINVAL), and from the two searches that
 * fill a caller's buffer (tbsm_best_response, tbsm_equilibria) 19
 * (GSL_EBADLEN) when it is too small.  A failure is reported through
 * gsl_error() once per level, innermost first, with the file name "tbsm".
 * Outputs are written only on success unless a function says otherwise.
 *
 * No function validates its arguments or the parameter record: values
 * outside the ranges the formulas need give infinities, NaN, or a failed
 * root search with its report chain.
 */
#ifndef TBSM_H
#define TBSM_H

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_roots.h>

#if defined(__GNUC__)
#define TBSM_API __attribute__((visibility("default")))
#else
#define TBSM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Records
 * ---------------------------------------------------------------------- */

/* Work area: scratch objects of every root search and every integral.
 * One work area serves one call chain at a time.  The library writes the
 * fields only in tbsm_work_alloc, tbsm_work_set_engine and
 * tbsm_work_set_search; a host may lower or raise the limits and
 * tolerances (limit must not exceed 128, the workspace size) and should set
 * engine and search through their setters.  Beyond these fields, a work
 * area from tbsm_work_alloc keeps what the last parameter record fixed for
 * every objective (the closed form's correlations, the spread term's
 * quantiles) and what the last map argument fixed (shared by both banks of
 * a grid cell), so that calls with one record prepare it once; they are
 * made by the same operations whether kept or new, so no result depends on
 * them.  Only the closed-form engine keeps them, in room that
 * tbsm_work_alloc adds behind the record: with that engine use only work
 * areas from tbsm_work_alloc (not copies of one); with the quadrature the
 * library reads and writes nothing of a work area beyond its fields but
 * the game's range (tbsm_work_set_p_min), which it reads only for a work
 * area it allocated and has not freed: a copy plays on the default range.
 *
 * Tolerances: epsrel and epsabs bound every adaptive integral and stop every
 * root search (gsl_root_test_interval on the final bracket).  At the default
 * 1e-5 the objectives carry errors up to about 1e-5 from the threshold
 * search, and more where a quadrature's error estimate falls short (an
 * objective 2e-3 off on the baseline grid).  With the closed-form engine
 * the integrals do not read them and are exact to about 1e-15, so a host
 * may set both as low as 1e-12: the period-2 threshold search and the
 * bounds then converge to that tolerance within the default max_iter
 * (except, in the 32-bit build, a bound whose Brent search stalls with one
 * end within rounding of the root: some need 80 iterations there, and fail
 * at 64), and Lambda2 and the objectives come within 1e-11 of exact.  The quadrature
 * engine reaches 1e-12 too on the baseline, at about twice its cost, but
 * below about 1e-13 its integrals fail on rounding. */
typedef struct tbsm_work {
    gsl_root_fsolver *solver;             /* Brent solver of every root search   */
    int max_iter;                         /* iterations per search (64)          */
    gsl_integration_workspace *workspace; /* workspace of every integral (128)   */
    int limit;                            /* subinterval limit per integral (128)*/
    double epsrel;                        /* relative tolerance (1e-5)           */
    double epsabs;                        /* absolute tolerance (1e-5)           */
    int engine;                           /* integration engine (quadrature)     */
    int search;                           /* period-2 threshold search (Brent)   */
} tbsm_work;

/* Model parameter record: 22 doubles in this order; only ever read. */
typedef struct tbsm_params {
    double sigma1;      /* period-1 scale                                     */
    double sigma2;      /* period-2 scale                                     */
    double gamma2;      /* period-2 loading of the first map argument         */
    double price_base;  /* intercept of the price impact                      */
    double kdag_base;   /* level blended with the price impact in k-dagger    */
    double cap_a;       /* bank A's capital term                              */
    double cap_b;       /* bank B's capital term                              */
    double size_a;      /* bank A's size                                      */
    double size_b;      /* bank B's size                                      */
    double rho;         /* factor loading, |rho| < 1                          */
    double rho2;        /* period-2 correlation, |rho2| < 1                   */
    double x_decay;     /* decay of the factor into period 2                  */
    double x_vol;       /* scale of the period-2 innovation, non-zero         */
    double price_slope; /* slope of the price impact, >= 0 for the bounds     */
    double kdag_weight; /* weight of the price impact in k-dagger             */
    double w_cap;       /* weight of the capital term (0 switches it off)     */
    double w_spread;    /* weight of the spread term (0 switches it off)      */
    double q_1;         /* first probability level of the spread term         */
    double q_2;         /* second probability level of the spread term        */
    double w_tail;      /* weight of the tail-risk term (0 switches it off)   */
    double tail_cap;    /* capital-ratio floor of the tail term               */
    double x;           /* current value of the systematic factor             */
} tbsm_params;

/* ------------------------------------------------------------------------
 * Work area, Gaussian functions, error handler
 * ---------------------------------------------------------------------- */

/* New work area (max_iter 64, limit 128, tolerances 1e-5, the quadrature
 * engine and the Brent search), or NULL. */
TBSM_API tbsm_work *tbsm_work_alloc(void);
/* Releases a work area; NULL is allowed. */
TBSM_API void tbsm_work_free(tbsm_work *work);

/* Integration engine of tbsm_work_stdinteg, and through it of Lambda2, the
 * period-2 threshold search, the capitalisation distribution, the
 * objectives and both grids:
 *   TBSM_ENGINE_QUADRATURE   GSL's adaptive quadrature to the work area's
 *                            tolerances; the default, unchanged results;
 *   TBSM_ENGINE_CLOSED_FORM  the exact value through the bivariate normal
 *                            distribution: about 1e-15; Lambda2 and a grid
 *                            cell each about eleven times faster.
 * Statuses and report chains are the same with either engine. */
enum { TBSM_ENGINE_QUADRATURE = 0, TBSM_ENGINE_CLOSED_FORM = 1 };
/* Selects the engine of a work area: 0; or, for any other value, 4 with the
 * report "Invalid integration engine" and the engine unchanged. */
TBSM_API int tbsm_work_set_engine(tbsm_work *work, int engine);

/* Root search of the period-2 threshold eps_dag_2 (tbsm_find_eps_dag_2_given_c,
 * and through it the capitalisation distribution, the objectives' tail
 * term and both grids):
 *   TBSM_SEARCH_BRENT  GSL's Brent search on the bracket [-5, 5] after both
 *                      ends are evaluated; the default, unchanged results;
 *   TBSM_SEARCH_FAST   a safeguarded Newton search on the analytic
 *                      derivative of Lambda2, -sigma2 (H V_I + G V_III).
 * The fast search keeps a bracket and never leaves [-5, 5]; a step that
 * would leave the bracket, or that does not shrink it fast enough, is a
 * bisection step instead, and near the root the steps converge
 * quadratically.  Where sigma2 >= 0 and a >= b, Lambda2 falls in the
 * threshold and the capitalisation is monotone, so one point on each side
 * of the root settles that C - c changes sign on [-5, 5]: the ends are
 * evaluated only when the search walks up to one of them.  Elsewhere both
 * ends are evaluated first, as with Brent.  Guarantees, against Brent:
 *   - where C - c keeps one sign on [-5, 5], the same end comes back (+5
 *     where it is positive, -5 where it is negative);
 *   - otherwise the threshold returned lies in a bracket on which C - c
 *     changes sign and which passes gsl_root_test_interval at the work
 *     area's epsabs and epsrel: the same root to the tolerances;
 *   - failures return the same status, and the report chain ends with the
 *     same reports; a target value that is not finite hands the whole
 *     search to Brent;
 *   - the result depends on the call's arguments and the work area's
 *     settings only: not on earlier calls, nor, in the parallel grid, on
 *     the thread or the order of the cells.
 * The objectives let the search start from the thresholds at which their
 * other terms have evaluated Lambda2 already.  With the closed-form
 * engine, the fast setting takes Lambda2 near a threshold where it has
 * been evaluated from its Taylor polynomial there, within a radius where a
 * bound on the next derivative keeps it within 1e-18 of Lambda2 (far below
 * the error of an evaluation): an objective keeps one of degree 24 about
 * its first term's threshold, from which its other terms and, usually, the
 * whole search take Lambda2, and the search forms one of degree 8 near the
 * root where it has had to evaluate in full; a grid cell then evaluates
 * Lambda2 in full about twice instead of 14 times (the export
 * tbsm_map_coefs_period_2 always evaluates in full).  It also evaluates
 * every Lambda2 on the work area
 * (map coefficients, capitalisation, objectives, grids) with the bivariate
 * normal's Gauss-Legendre sums in a vectorised exponential of the
 * library's own (two nodes at a time, or four where the processor has
 * AVX2: the same bits either way), Phi through erfc and one bivariate
 * normal fewer per interval integral: Lambda2 then differs from the Brent
 * setting's by rounding (within 1e-15), not bit for bit; the weighted
 * integral tbsm_work_stdinteg is not affected.
 * The threshold bounds (a few searches per grid) always use Brent. */
enum { TBSM_SEARCH_BRENT = 0, TBSM_SEARCH_FAST = 1 };
/* Selects the period-2 threshold search of a work area: 0; or, for any
 * other value, 4 with the report "Invalid root search" and the search
 * unchanged. */
TBSM_API int tbsm_work_set_search(tbsm_work *work, int search);

/* The lower end p_min of the game's range [p_min, 1] (best responses,
 * equilibria, branches, comparative statics, the planner); the objective
 * grid keeps [0.01, 1] whatever it is.  A bank's p is its failure
 * probability relative to its bound, N*(k) = p N*(bound), so p -> 0 sends
 * its threshold to -infinity: a bank that (almost) never fails.
 *
 * Range: TBSM_P_MIN_SMALLEST (1e-6) to TBSM_P_MIN_DEFAULT (0.01, the
 * grid's lower end and the default, at which every result is the one the
 * library gave before the setting existed, bit for bit).  Why 1e-6: the
 * bounds and thresholds do not bind first -- a bank's bound depends on the
 * other bank's p only through the term it scales, smooth down to p = 0,
 * and k = N*^-1(p N*(bound)) stays finite for p N*(bound) down to the
 * smallest double (about -38 s + rho x) -- but the game's resolution in p
 * does: two equilibria (or maximisers) closer than TBSM_EQUILIBRIUM_MERGE
 * (1e-6) in both ps are one, a maximum closer than about 3e-7 to an end is
 * taken for the end, and the slopes' difference step is at least 1e-6
 * (sqrt(tau), 1e-5 at the research setting, one-sided at the end).  Below
 * 1e-6 the end of the range would lie closer to 0 than the search tells
 * points apart.  p_min is at most 0.01, so that every grid value lies in
 * the game's range.
 *
 * With p_min < 0.01 the scan cannot be the grid's: its
 * TBSM_EQUILIBRIUM_SCAN values are p_min + k (1 - p_min)/(SCAN - 1),
 * evenly over the range (spacing at most 0.0714), and the rest of the
 * search is unchanged.  A threshold moves with log p near 0, so what the
 * objective does between p_min and 0.01 is squeezed into the first
 * spacing: the scan sees it through the value at p_min (an end maximum
 * there is refined from the end, and climbed to when it lies inside) and
 * through the slopes at the first two scan values; a maximum below 0.01
 * that the objective at p_min and at p_min + 0.07 both hide is missed.
 *
 * A bank at p_min whose objective still rises towards smaller p is held
 * by the range, not by the model: hosts flag such an equilibrium (edge_a,
 * edge_b in the Python package).
 *
 * tbsm_work_set_p_min: 0; or 4 with the report "p_min outside [1e-6,
 * 0.01]" (NaN included), or "p_min needs a work area from
 * tbsm_work_alloc" for any other work area (a copy of one by value, a
 * record of the host's own), and p_min unchanged.  The setting is kept
 * behind the record, where only work areas from tbsm_work_alloc have
 * room; the library reads it only for a pointer it allocated and has not
 * freed (it keeps a list of them), so a copy, which it does not know, has
 * the default 0.01.  tbsm_work_p_min: the work area's p_min, 0.01 for one
 * the library did not allocate.  tbsm_equilibria_parallel takes the range
 * of works[0]; the other work areas' p_min is not read (their cells are
 * placed by works[0]'s scan). */
#define TBSM_P_MIN_DEFAULT 0.01
#define TBSM_P_MIN_SMALLEST 1e-6
TBSM_API int tbsm_work_set_p_min(tbsm_work *work, double p_min);
TBSM_API double tbsm_work_p_min(const tbsm_work *work);

/* The library's version, "MAJOR.MINOR.PATCH", a static string.  Hosts that
 * save results record it with them. */
TBSM_API const char *tbsm_version(void);

/* The source commit the library was built from, a static string: the
 * commit's hash, the hash followed by "-dirty" when the tree had changes
 * (tracked or untracked files), or "unknown" when the sources were not a
 * git checkout (a tarball).  With tbsm_version it names the build. */
TBSM_API const char *tbsm_source_commit(void);

TBSM_API double gpdf(double x);  /* phi(x), standard normal density      */
TBSM_API double gcdf(double x);  /* Phi(x), standard normal distribution */
TBSM_API double gicdf(double p); /* Phi^-1(p), standard normal quantile  */

/* A gsl_error_handler_t printing "gsl error @ FILE(LINE): REASON [STATUS]"
 * to stderr, one line per report.  Never ends the process. */
TBSM_API void errhandler(const char *reason, const char *file, int line, int gsl_errno);

/* ------------------------------------------------------------------------
 * Conditional shock transforms and price impact
 *   s = sqrt(1 - rho^2), eps*(k) = (k - rho x)/s, N*(k) = Phi(eps*(k)),
 *   N*^-1(p) = s Phi^-1(p) + rho x,
 *   impact = price_base + price_slope (w_a N*(ka) + w_b N*(kb)),
 *   kdag   = (1 - kdag_weight) kdag_base + kdag_weight impact.
 * ---------------------------------------------------------------------- */

TBSM_API double tbsm_eps_star(double k, const tbsm_params *params);
TBSM_API double tbsm_N_star(double k, const tbsm_params *params);
TBSM_API double tbsm_N_star_inv(double p, const tbsm_params *params);
/* Writes impact, then kdag; always returns 0. */
TBSM_API int tbsm_k_dags_impacted(double ka, double kb, double *impact, double *kdag,
                                  const tbsm_params *params);

/* ------------------------------------------------------------------------
 * Gaussian-weighted integral
 *   S = int_R exp(c u) phi(u) Phi(d u + e) du, with R by range type:
 *   0: from a to b (oriented), 1: [a, inf), 2: (-inf, b], 3: whole line.
 * Returns 0 with *result written; 4 for a range type outside 0..3; 5 when
 * GSL's quadrature fails.  *result is written only on success.
 *
 * Closed-form engine: with s = sqrt(1 + d^2), rho = d/s, k = (d c + e)/s
 * and Phi2 the bivariate normal distribution,
 *   whole line  exp(c^2/2) Phi(k)
 *   [a, inf)    exp(c^2/2) Phi2(c - a, k; rho)
 *   (-inf, b]   exp(c^2/2) Phi2(b - c, k; -rho)
 *   [a, b]      the difference of two half lines, both taken on the side
 *               where the larger of the two holds at most half of the
 *               whole line's mass (so limits far out in either tail do not
 *               cancel), negated for a > b.
 * Phi2 is accurate to 1e-15 absolute, so, with W = exp(c^2/2) (computed,
 * like the quadrature's factor, as exp(0.5 c c), whose rounding is
 * amplified by c^2/2):
 *   |error| <= 1e-15 W + (c^2/2 + 2) 2^-52 |S|   (whole line, half lines)
 *   |error| <= 2e-15 W + (c^2/2 + 2) 2^-52 |S|   ([a, b])
 * The bounds are absolute: a result far below W (a range far out in a
 * tail, a narrow interval) keeps fewer correct digits than the quadrature
 * would give it, as Phi2 for rho < 0 and the difference of [a, b] lose
 * relative accuracy there.  c^2/2 beyond 709.78 overflows W to infinity
 * (NaN where Phi2 is 0), as with the quadrature.
 * It never fails: infinite limits are the ends of the line (range 0 from
 * -inf to b equals range 2); infinite e gives the limits Phi(+-inf); a NaN
 * in any argument read, and infinite c or d, give NaN or infinity, with
 * status 0.
 * ---------------------------------------------------------------------- */

TBSM_API int tbsm_work_stdinteg(int range, double a, double b, double c, double d, double e,
                                double *result, tbsm_work *work);

/* ------------------------------------------------------------------------
 * Map coefficients.  a = eps* of the price impact, b = eps* of the bank's
 * threshold, c = period-2 shock threshold.
 * ---------------------------------------------------------------------- */

/* I, K, L in closed form; c and work are not read; always returns 0. */
TBSM_API int tbsm_map_coefs_period_1(double a, double b, double c, double *I, double *K,
                                     double *L, const tbsm_params *params, tbsm_work *work);
/* Lambda2 and, when dLambda2 is not NULL, its derivative in c.  0 or 5. */
TBSM_API int tbsm_map_coefs_period_2(double a, double b, double c, double *Lambda2,
                                     double *dLambda2, const tbsm_params *params,
                                     tbsm_work *work);
/* I, K, L (written first, kept on a later failure), then Lambda2 [, dLambda2]. */
TBSM_API int tbsm_map_coefs(double a, double b, double c, double *I, double *K, double *L,
                            double *Lambda2, double *dLambda2, const tbsm_params *params,
                            tbsm_work *work);

/* ------------------------------------------------------------------------
 * Period-2 threshold and capitalisation.
 *   ratio != 0: C(t) = ((cap + I) - 1)/Lambda2(t) + 1     (capital ratio)
 *   ratio == 0: C(t) = (((cap + I) - 1) + Lambda2(t)) size (capital level)
 * ---------------------------------------------------------------------- */

/* eps_dag_2 in [-5, 5] with C(eps_dag_2) = c; clamped to +5 (-5) without a
 * search when C - c is positive (negative) at both ends.  0 or 5. */
TBSM_API int tbsm_find_eps_dag_2_given_c(double a, double b, int ratio, double cap, double size,
                                         double c, double *eps_dag_2,
                                         const tbsm_params *params, tbsm_work *work);
/* Density and distribution of the period-2 capitalisation at c under the
 * innovation z of X2(z) = (1 - x_decay) x + x_vol z.  pdf then cdf; 0 or 5. */
TBSM_API int tbsm_raw_cap2_pdf_cdf(double a, double b, double kdag, int ratio, double cap,
                                   double size, double c, double *pdf, double *cdf,
                                   const tbsm_params *params, tbsm_work *work);
/* The same from both banks' thresholds; bank 0 is A, any other value B. */
TBSM_API int tbsm_cap2_pdf_cdf(double ka, double kb, int bank, int ratio, double c, double *pdf,
                               double *cdf, const tbsm_params *params, tbsm_work *work);

/* ------------------------------------------------------------------------
 * Objectives: w_cap T - w_spread |S2 - S1| - w_tail R, each term evaluated
 * only for a non-zero weight (NaN counts as non-zero).
 * ---------------------------------------------------------------------- */

TBSM_API int tbsm_single_objective(double impact, double k, double kdag, double cap, double size,
                                   double *objective, const tbsm_params *params,
                                   tbsm_work *work);
/* impact and kdag are written first and stay written on failure; after a
 * failure of bank B, objective_a holds bank A's objective.  0 or 5. */
TBSM_API int tbsm_two_objectives(double ka, double kb, double *impact, double *kdag,
                                 double *objective_a, double *objective_b,
                                 const tbsm_params *params, tbsm_work *work);

/* ------------------------------------------------------------------------
 * Threshold bounds and the ps-to-ks map
 * ---------------------------------------------------------------------- */

/* Smallest k with k = price_base + price_slope N*(k).  0 or 5. */
TBSM_API int tbsm_find_k_fcl_global_ubound(double *k_glob, const tbsm_params *params,
                                           tbsm_work *work);
/* Smallest k with k = price_base + price_slope (w_own N*(k) + w_other p N*(k_glob)). */
TBSM_API int tbsm_find_k_fcl_bank_ubound(int bank, double p, double *k_bound, double k_glob,
                                         const tbsm_params *params, tbsm_work *work);
/* ka = N*^-1(pa N*(bound_a)), then kb likewise; work is not read; returns 0. */
TBSM_API int tbsm_k_fcls_from_ps_given_bounds(double pa, double pb, double bound_a,
                                              double bound_b, double *ka, double *kb,
                                              const tbsm_params *params, tbsm_work *work);
/* The whole chain for one pair: global bound, bank A's bound at pb, bank
 * B's at pa, then the map.  ka, kb written only on success.  0 or 5. */
TBSM_API int tbsm_k_fcls_from_ps(double pa, double pb, double *ka, double *kb,
                                 const tbsm_params *params, tbsm_work *work);

/* ------------------------------------------------------------------------
 * Objective grid (the Omega data)
 *
 * Grid values p_i = i step + 0.01, step = 0.99/(n - 1): 0.01 ... 1.  The
 * n*n arrays are row-major: cell (i, j) is element i*n + j, bank A's p_i
 * along rows and bank B's p_j along columns.  bound_a[j] is bank A's bound
 * for bank B's p_j, bound_b[i] bank B's bound for bank A's p_i.
 *
 * n <= 0: only the global bound is computed; nothing is written.
 * n == 1: the single grid value is 0.01 (step taken as 0), one cell.
 *
 * On failure (status 5) the arrays hold:
 *   global bound failed: nothing written;
 *   bound of grid value i failed: bounds before i written (and bound_a[i]
 *     when bank B's bound failed); no n*n array written;
 *   objectives of cell (i, j) failed: every earlier cell complete; at (i, j)
 *     pa, pb, ka, kb written, omega_a and omega_b not; later cells untouched.
 * ---------------------------------------------------------------------- */

TBSM_API int tbsm_compute_Omega_data(int n, double *pa_grid, double *pb_grid, double *bound_a,
                                     double *bound_b, double *ka_grid, double *kb_grid,
                                     double *omega_a, double *omega_b,
                                     const tbsm_params *params, tbsm_work *work);

/* ------------------------------------------------------------------------
 * Objective grid on several threads: the companion of tbsm_compute_Omega_data
 *
 * Same arguments and arrays, with works[0 .. n_works - 1], work areas from
 * tbsm_work_alloc, one per thread, in place of the single work area.  The
 * arrays on success are bit-identical to tbsm_compute_Omega_data's on the
 * same library, whatever n_works.
 *
 * Threads: the calling thread computes the global bound and the 2 n bank
 * bounds on works[0], as the serial grid does.  Then the calling thread
 * (on works[0]) and up to min(n_works, 64) - 1 started threads (on
 * works[1], works[2], ...) take blocks of consecutive cells in row-major
 * order until none is left; work areas beyond the 64th are not used.
 * Blocks are sized to what a cell costs with works[0]'s engine and search,
 * some tens of microseconds of work: single cells with the quadrature, 2
 * with the closed form and Brent, up to 32 with the closed form and the
 * fast search.  The threads are as many as the work areas unless the grid
 * is too small to repay starting them (about a tenth of a millisecond
 * of cells per thread, by the same estimate; never more threads than
 * cells): so a host may pass one work area per core whatever n, and a
 * grid of 21 values at the closed form with the fast search runs on at
 * most 6 threads.  One thread starts no other: the calling thread computes
 * every cell, in the serial grid's order.  A thread that cannot be started
 * leaves its share to the others (at worst to the calling thread alone).
 * Every started thread has been joined when the call returns.  n_works <
 * 1: status 5 with the report "No work area for the objective grid";
 * nothing is read or written.
 *
 * Progress: progress (may be NULL) is called only on the calling thread,
 * with done = cells completed by all threads and total = n*n: once with
 * done = 0 after the bounds, then after each block the calling thread
 * completes, and, once it finds no block left to take, whenever the other
 * threads complete one, ending with done == total on success.  done rises
 * strictly from call to call; with k threads it grows by about k blocks
 * between calls (on one thread, by one block: one cell with the quadrature),
 * so a grid with n >= 32 k reports at least once per row.  It is not
 * called for n <= 0, nor after a failure.  A non-zero return asks to stop:
 * the other threads finish the cell they are computing and start no other,
 * and the call returns TBSM_ECANCELLED with the report
 * "Objective grid cancelled by the progress callback" [1000].  A request
 * that comes when no cell is left to start is too late: the grid is then
 * complete, the callback is called once more with done == total (its
 * return ignored), and 0 is returned.
 *
 * Reports: made through gsl_error on the thread that detects the failure,
 * so a cell's reports come from whichever thread computed it, the calling
 * thread or a started one; the handler, one for the whole process, must
 * then be safe to call from any thread.  Cells that fail at the same time
 * on different threads each make their own chain, and chains from
 * different threads may interleave.  With GSL's default handler a report,
 * the cancel's included, aborts the process.
 *
 * Statuses and the arrays afterwards:
 *   0: complete, as tbsm_compute_Omega_data.
 *   5, global bound or a bank bound failed: as tbsm_compute_Omega_data,
 *     with the same report chain; no cell is started.
 *   5, a cell failed: its chain ends with the grid's own report, "Could not
 *     evaluate objective funcs", as in tbsm_compute_Omega_data.  Then the
 *     other threads finish the cell they are computing and start no other.
 *     bound_a and bound_b are complete.  Every cell (i, j) is either
 *     complete (pa, pb, ka, kb, omega_a, omega_b written), or untouched, or
 *     failed (pa, pb, ka, kb written, omega_a and omega_b not).  Which cells
 *     are complete depends on the scheduling, not on row-major order: a
 *     cell after a failed one may be complete and one before it untouched.
 *     One thread: as tbsm_compute_Omega_data.  Several threads: at least
 *     one cell failed, and up to one per thread may have.
 *   TBSM_ECANCELLED: bound_a and bound_b complete; every cell complete or
 *     untouched, at least one untouched.
 *
 * Allocation: none by the library itself; the C library may allocate its
 * own bookkeeping when a thread is started (docs/c-api.md says when).
 * Started threads have 512 KiB stacks, the room a host's error handler has
 * there.
 * ---------------------------------------------------------------------- */

/* Progress callback: called from the calling thread; non-zero asks to stop. */
typedef int (*tbsm_progress_fn)(long done, long total, void *ctx);

/* Status of a grid stopped by its progress callback. */
#define TBSM_ECANCELLED 1000

TBSM_API int tbsm_compute_Omega_data_parallel(int n, double *pa_grid, double *pb_grid,
                                              double *bound_a, double *bound_b, double *ka_grid,
                                              double *kb_grid, double *omega_a, double *omega_b,
                                              const tbsm_params *params, tbsm_work *const *works,
                                              int n_works, tbsm_progress_fn progress, void *ctx);

/* The threads, the calling one included, that a grid of `cells` cells
 * runs on with n_works work areas of work's settings: n * n cells for
 * tbsm_compute_Omega_data_parallel, TBSM_EQUILIBRIUM_SCAN^2 for the scan
 * of tbsm_equilibria_parallel.  Between 1 and min(n_works, 64), fewer
 * where the cells are too cheap to repay a thread (one per 64 cells at the
 * research setting); 0 when cells < 1 or n_works < 1 (no cell is
 * computed).  Reads the work area's engine and search only.  A call
 * starts fewer only when the system refuses a thread.  So a host need
 * make only as many work areas as are used, and can record how many
 * were. */
TBSM_API int tbsm_grid_threads(long cells, const tbsm_work *work, int n_works);

/* ------------------------------------------------------------------------
 * Best responses and pure-strategy equilibria of the two-bank game
 *
 * Bank A chooses p_A and bank B chooses p_B, each in [0.01, 1], the range
 * of the objective grid (the default: [p_min, 1] with tbsm_work_set_p_min,
 * which every search below takes in place of 0.01).  Each maximises its own objective, Omega_A(p_A,
 * p_B) and Omega_B(p_A, p_B), computed exactly as a grid cell computes it:
 * bank A's bound at p_B, bank B's at p_A, the thresholds from the ps with
 * the bounds, then the objective (tbsm_single_objective with the price
 * impact and k-dagger of both thresholds).  At a scan value below the
 * objectives are bit for bit those of tbsm_compute_Omega_data.  Bank A's
 * best response to p_B is the set of global maximisers of Omega_A(., p_B)
 * over [0.01, 1], bank B's likewise; an equilibrium is a pair of mutual
 * best responses.
 *
 * Tolerance.  Two objective values closer than tau max(1, |Omega|) are
 * not told apart: such maxima tie, and such a regret counts as none.  tau
 * (tbsm_equilibrium_tolerance) follows from how accurately the work area
 * computes an objective, max(epsabs, epsrel) = tol:
 *   closed-form engine:  tau = max(1e-10, 10 tol)
 *   quadrature engine:   tau = max(1e-10, 300 tol)
 * At the research setting (closed form, tolerances 1e-12) objectives come
 * within about 1e-11 of exact and move by about 3e-14 between neighbouring
 * ps, so tau = 1e-10 separates real gains from rounding with a factor ten
 * to spare.  tau is capped: above TBSM_EQUILIBRIUM_TOLERANCE_MAX (1e-6) a
 * regret below tau says nothing (at a work-area tolerance of 1, tau = 10
 * would pass a regret of 0.25), and tbsm_best_response and tbsm_equilibria
 * refuse with status 5 before any work.  The library's defaults
 * (quadrature, 1e-5, objectives up to about 2e-3 off, tau 3e-3) are above
 * the cap: the searches need the closed form at tolerances of at most 1e-7
 * or the quadrature at about 3e-9 or less, and hosts that want citable
 * equilibria use the research setting.
 *
 * Search.  A scan at TBSM_EQUILIBRIUM_SCAN values per bank (the grid values
 * p_k = 0.01 + k 0.99/(SCAN - 1), spacing h = 0.0707), then:
 *   - every scanned local maximum whose value comes within the scan's
 *     largest step of the scan's maximum is refined in one dimension:
 *     golden and parabolic steps on values, then a regula falsi search on
 *     the central-difference slope, to a bracket of 1e-10 in p; a maximum
 *     at an end of the range is returned exactly (0.01 or 1) when the
 *     objective falls from the end into the range; so is a maximum
 *     between two scan values that the objective's slopes there show
 *     (the cubic through both values and slopes has a maximum that may
 *     reach the best found: it is climbed to);
 *   - for equilibria, both banks' scanned best responses are chords
 *     between the scan lines; where a chord of one bank comes within its
 *     own and the other's straying of the other bank's curve without
 *     crossing it cleanly (near a fold the curves run nearly parallel and
 *     cross twice between two scan lines, or not at all), the chords are
 *     traced: halved in the other bank's p, the bank's local maximum
 *     located at the middle, down to 1/64 of a spacing, a halving whose
 *     middle lands on one end's branch marking a jump between branches;
 *   - every crossing of the scanned chords, of the traced ones, and every
 *     closest approach of traced chords within their straying (a near
 *     tangency) starts Newton's method on both slopes, a bank held at an
 *     end of the range while its slope points out of it (a corner is then
 *     exact), until a step falls below 1e-10 or stops shrinking below
 *     1e-7 (the slopes' rounding); each point reached is certified by both
 *     banks' global best responses, and a point refused where both
 *     banks sat at local maxima adds a start at the better reply (the
 *     other bank's p kept);
 *   - a crossing Newton's method loses (a bank's objective convex at the
 *     start, as on the far side of a flat, lopsided maximum; a step
 *     leaving its box; a kink) is searched again in the game reduced to
 *     one bank's p q: the other bank climbs to the local maximum of its
 *     objective at q, and the first bank's slope at q is followed up to
 *     3.5 spacings from the crossing (1 on the other side) for a sign
 *     change, located by regula falsi, or an end of the range the slope
 *     points out of; first with bank B's p as q, then with bank A's.
 *     Every step there is bracketed: it needs no start near the answer.
 * Accuracy in p: an interior maximiser is a root of a slope computed from
 * objectives that carry rounding, so it is located to about
 * (objective rounding)/(slope step x curvature): about 1e-8 at the
 * research setting, where the search brackets stop at 1e-10.  Corners are
 * exact.  The certificate does not depend on the location: the regrets
 * are computed at the point returned.
 *
 * Corners.  A maximum a few 1e-6 inside a corner is located as interior
 * (a second probe at h/16 from the end, slopes kept centred within h of
 * an end); one closer to the end than about 3e-7, whose gain over the
 * corner is then below about 1e-13, is taken for the corner.
 *
 * What the search can miss.  The scan finds every maximum p* of a bank's
 * objective on whose neighbourhood [p* - 2h, p* + 2h] the objective rises
 * to p* and falls after it, and a maximum between two scan values that
 * the slopes there show.  A narrow peak between two scan values can still
 * be missed entirely.  A missed global maximum makes a certificate's
 * regret too small; a missed crossing of the best responses misses an
 * equilibrium.  The traced curves resolve crossings down to 1/64 of a
 * spacing (0.0011) in the other bank's p: two equilibria closer together
 * than about 2e-3 (a pair just born at a fold, or one beside a corner
 * equilibrium it is about to merge with) can be reported as one, and a
 * second equilibrium within 1e-4 in both ps of one found is not looked
 * for.  A crossing is looked for only where the scan shows a candidate
 * maximum of each bank (a local maximum not within the scan's largest
 * step of the scan's best is not traced), by the reduced game within 3.5
 * spacings of a scanned crossing and half a spacing of a traced one; a
 * best response that crosses the whole range between two scan lines (a
 * slope of 14 or more) is taken for a jump between branches.  On 1,200
 * records of the audit's neighbourhood none of 1,844 confirmed equilibria
 * was missed, against 11 before the tracing (docs/model.md section 13).
 * Checked against an independent dense check (python/tbsm/verify.py: a
 * 401 x 401 grid game, dense lines, every candidate confirmed by a
 * reduced-game root search) on the audit's neighbourhood of a record with
 * four equilibria (1,200 records, docs/model.md section 13, where the
 * figures and the commands are) and on random records around the
 * baseline.  `tbsm equilibria --verify` runs the same check on one
 * record.
 * ---------------------------------------------------------------------- */

/* Scan values per bank of the best-response and equilibrium searches. */
#define TBSM_EQUILIBRIUM_SCAN 15
/* The loosest tau at which tbsm_best_response and tbsm_equilibria run:
 * above it (closed form at tolerances above 1e-7, the quadrature above
 * about 3e-9, NaN tolerances) both refuse with status 5. */
#define TBSM_EQUILIBRIUM_TOLERANCE_MAX 1e-6
/* Equilibria (and best-response maximisers) closer than this in both ps
 * are one: the searches locate interior points to about 1e-8. */
#define TBSM_EQUILIBRIUM_MERGE 1e-6

/* One maximiser of a bank's objective over its own p. */
typedef struct tbsm_maximiser {
    double p;     /* the maximiser: a corner exactly, else to 1e-10        */
    double omega; /* the objective there                                   */
    double lower; /* the stretch [lower, upper] around p on which the      */
    double upper; /*   objective stays within the tolerance of the maximum,*/
                  /*   when it spans at least one scan spacing (a flat best*/
                  /*   response, ends to 1e-10); lower = upper = p else    */
} tbsm_maximiser;

/* Flags of an equilibrium. */
enum {
    TBSM_EQUILIBRIUM_TIE_A = 1,       /* bank A's best response has another maximiser */
    TBSM_EQUILIBRIUM_TIE_B = 2,       /* bank B's likewise                            */
    TBSM_EQUILIBRIUM_FLAT_A = 4,      /* p_A lies in a flat stretch of A's maximisers */
    TBSM_EQUILIBRIUM_FLAT_B = 8,      /* p_B likewise: a continuum of best responses  */
    TBSM_EQUILIBRIUM_UNCONVERGED = 16 /* Newton's method stopped after its 30 steps   */
};

/* One pure-strategy equilibrium and its certificate.
 *
 * regret_a = max over p of Omega_A(p, pb) - Omega_A(pa, pb), from bank A's
 * global best response at pb (never negative); regret_b likewise.  Both are
 * at most tau max(1, |omega|), or the point is not reported.
 *
 * Stability under best-response dynamics (each bank in turn, or both at
 * once, moving to its best response to the other's last p): near an
 * isolated equilibrium the best responses are p_A = r_A(p_B), p_B = r_B(p_A)
 * with slopes slope_a = r_A'(pb) and slope_b = r_B'(pa), and a round of the
 * dynamics multiplies a deviation by slope_a slope_b.  So:
 *   stable = 1 when |slope_a slope_b| < 1, 0 when it is at least 1;
 *   a bank at a corner whose objective falls into the range (a strict
 *     corner) keeps its best response there: its slope is 0, and the point
 *     is stable;
 *   stable = -1 (undecided) when a flag TIE or FLAT is set: the dynamics
 *     may then move to another maximiser.
 * Interior slopes come from the implicit function theorem,
 * r_A' = -(d2 Omega_A/dp_A dp_B)/(d2 Omega_A/dp_A^2), with the second
 * derivatives by differences of the central-difference slopes. */
typedef struct tbsm_equilibrium {
    double pa, pb;             /* the equilibrium                             */
    double omega_a, omega_b;   /* the objectives there                        */
    double regret_a, regret_b; /* the certificate                             */
    double slope_a, slope_b;   /* the best responses' slopes (0 at a corner)  */
    int stable;                /* 1 stable, 0 unstable, -1 undecided          */
    int flags;                 /* TBSM_EQUILIBRIUM_* bits                     */
} tbsm_equilibrium;

/* tau of the work area's settings (see above); reads engine, epsabs and
 * epsrel only.  NaN tolerances give infinity (nothing is told apart). */
TBSM_API double tbsm_equilibrium_tolerance(const tbsm_work *work);

/* Bank bank's (0 A, any other value B) best response to the other bank's
 * p_other: its global maximisers in increasing p, every one whose
 * objective is within tau max(1, |maximum|) of the largest found, near
 * neighbours (closer than TBSM_EQUILIBRIUM_MERGE) counted once.
 * Writes *count, the number of maximisers, and the first min(count,
 * capacity) of them to best[]; never more.
 * Statuses:
 *   0;
 *   5 with the reports "Tolerance too loose to tell maxima apart", "Could
 *     not find the best response" when tau exceeds
 *     TBSM_EQUILIBRIUM_TOLERANCE_MAX; nothing written, nothing computed;
 *   5 with the reports "Every objective of bank A is NaN" (or B), "Could
 *     not find the best response" when the bank's objective is NaN at every
 *     scan value (parameters outside the formulas' ranges: q_2 >= 1, a NaN
 *     weight or x_vol, ...): no best response can be read; nothing written;
 *   GSL_EBADLEN (19) when count exceeds capacity, with the report "More
 *     maximisers than the buffer holds" (*count and best[0 .. capacity-1]
 *     written);
 *   5 when a bound or an objective fails: the chain of the failing bound
 *     or objective, then "Failed computing objective function A" (or B,
 *     or the bound's "Failed computing bank B k bound"), then "Could not
 *     find the best response"; nothing written.
 * Cost: TBSM_EQUILIBRIUM_SCAN objectives and bound searches, then about
 * thirty objectives per maximum refined.  Allocates nothing. */
TBSM_API int tbsm_best_response(int bank, double p_other, tbsm_maximiser *best, int capacity,
                                int *count, const tbsm_params *params, tbsm_work *work);

/* Every pure-strategy equilibrium of the game on one record that the
 * search finds (see above), each certified, in increasing pa (then pb).
 * Writes *count and the first min(count, capacity) equilibria; never more.
 * Statuses:
 *   0 (count 0: no pure-strategy equilibrium found);
 *   5 with the reports "Tolerance too loose to certify equilibria", "Could
 *     not find the equilibria" when tau exceeds
 *     TBSM_EQUILIBRIUM_TOLERANCE_MAX; nothing written, nothing computed;
 *   5 with the reports "Every objective of bank A is NaN" (or B), "Could
 *     not find the equilibria" when a bank's objective is NaN at every
 *     cell of the scan grid (a failure, not "no equilibrium"); nothing
 *     written;
 *   GSL_EBADLEN (19) when count exceeds capacity, with the report "More
 *     equilibria than the buffer holds" (*count and the first capacity
 *     equilibria written);
 *   5 when a bound or an objective fails: the failing call's chain (a scan
 *     cell's ends with "Could not evaluate objective funcs", as in the
 *     grid), then "Could not find the equilibria"; nothing written.
 * Cost: a scan grid of TBSM_EQUILIBRIUM_SCAN^2 cells (as a grid of that
 * size, half an objective grid of 21 x 21), then about ten objectives per
 * traced point, about fifty per crossing and one or two best responses
 * per point certified.  At the research setting, against an objective
 * grid of 21 x 21 on the same record: median about 0.56 and 99th
 * percentile about 2.3 on random records around the baseline, median about
 * 1.5 and 99th percentile about 5.5 near folds (BM_equilibria_family in
 * bench/bench_equilibria.cpp: build/64/bench/tbsm_bench
 * --benchmark_filter=family; docs/model.md section 13).  Allocates
 * nothing; uses about 125 KiB of stack. */
TBSM_API int tbsm_equilibria(tbsm_equilibrium *equilibria, int capacity, int *count,
                             const tbsm_params *params, tbsm_work *work);

/* tbsm_equilibria with the scan grid's cells shared among several threads,
 * one work area each, as tbsm_compute_Omega_data_parallel shares a grid's:
 * works[0] serves the calling thread, which also does all of the search
 * after the scan (each of its steps depends on the one before), and up to
 * n_works - 1 threads are started for the scan (fewer where its cells are
 * too cheap to repay a thread: 3 at most at the research setting).  Every
 * work area must have works[0]'s settings (engine, search, tolerances),
 * and none may be used by another call meanwhile.
 * The equilibria, *count and the status are bit for bit those of
 * tbsm_equilibria(equilibria, capacity, count, params, works[0]), whatever
 * n_works; so are the report chains, except where scan cells fail: the
 * chain of a failing cell comes from the thread that computed it, and up
 * to one cell per thread may fail and report (then "Could not find the
 * equilibria" once, last), as in the parallel grid, whose notes on the
 * handler apply.  n_works < 1: 5 with the reports "No work area for the
 * equilibria", "Could not find the equilibria"; nothing written.
 * Allocates nothing itself (the C library may, when it starts a thread:
 * docs/c-api.md); uses about as much of the calling thread's stack as
 * tbsm_equilibria. */
TBSM_API int tbsm_equilibria_parallel(tbsm_equilibrium *equilibria, int capacity, int *count,
                                      const tbsm_params *params, tbsm_work *const *works,
                                      int n_works);

/* ------------------------------------------------------------------------
 * Equilibrium branches along one field of the record
 *
 * One field of the record (its index 0..21 in the order of tbsm_params,
 * lambda below) runs from start to stop, every other field as in params.
 * The equilibria are followed as branches in (p_A, p_B, lambda):
 *
 *   seeds     the certified set (tbsm_equilibria) at num evenly spaced
 *             values of lambda, start and stop included; every
 *             equilibrium no branch traced so far passes through starts
 *             a branch, followed towards stop and towards start (an
 *             equilibrium on a branch that no seed value crosses while
 *             certified is not followed: an isolated loop, a branch
 *             certified only between two seed values);
 *   branch    pseudo-arclength continuation of the first-order
 *             conditions: bank b's own slope dOmega_b/dp_b = 0 where it is
 *             free, p_b = 0.01 or 1 where it is held at an end of the
 *             range because its slope points out of it.  A step predicts
 *             along the tangent and corrects by Newton's method with the
 *             arclength condition, so the branch turns at a fold and its
 *             unstable part is followed too; steps grow where the
 *             corrector converges in two iterations, shrink where it
 *             needs more or the tangent turns by more than 0.3 rad, and
 *             are at most one seed spacing, in p and in lambda scaled by
 *             the range (by a quarter of its largest |value| where the
 *             range is narrower: a fold's turn stays wide beside the
 *             steps however far the range is zoomed in); every seed value
 *             a branch crosses gets a point there;
 *   certify   every point is certified by both banks' global best
 *             responses (tbsm_best_response): regrets at most tau.  Where
 *             another maximum of a bank becomes global the branch ends at
 *             the located switch.
 *
 * Located events (tbsm_branch_event), each with the point it happens at:
 *   fold      the branch turns in lambda: a stable and an unstable
 *             equilibrium meet and a pair appears or vanishes.  Located as
 *             a regular solution of the minimally augmented system
 *             (s_A, s_B, sigma) = 0, sigma the bordered system's scalar
 *             that vanishes exactly where the Jacobian d(s_A, s_B)/d(p_A,
 *             p_B) is singular, by Newton's method; not by bisection.
 *   corner    a bank enters or leaves an end of the range: its slope
 *             crosses 0 there (second-order one-sided differences at the
 *             end), located by Newton's method on the conditions with that
 *             slope's root added.
 *   switch    two maxima of one bank tie: the branch's maximum and
 *             another one, followed as a local maximum as lambda moves;
 *             the root of their difference by a secant (Illinois) search.
 *             A branch that ends at a switch where another branch starts
 *             (the same bank, overlapping brackets) is one event: the
 *             equilibrium jumps.
 *   stability |slope_a slope_b| crosses 1 away from a fold (the product
 *             passes -1), located by bisection along the branch.
 *   break     the objectives themselves jump in the field (the record
 *             crosses from one regime of the model's bounds to another):
 *             a branch that cannot be continued, or is refused, with such
 *             a jump ahead ends there; located by bisection on the jump,
 *             to the searches' resolution.  A branch ending and another
 *             starting at one break is a jump of the equilibrium.
 *
 * Accuracy.  The slopes are central differences (step h = sqrt(tau),
 * 1e-5 at the research setting) of objectives that carry rounding; they
 * are right to about 1.7e-8 there (tau/(600 h), or the change from step h
 * to 2h where larger), and every condition above inherits that.  An
 * event's value moves by (slope error)/|d(condition)/d lambda|, which is
 * what its bracket [lower, upper] states: at a fold and a corner the
 * shift of lambda in the solution of the augmented system under that
 * error in the slope conditions (about +-3e-7 at the audit's folds,
 * +-1e-8 to +-3e-8 at corners); at a switch the tie band, where the two
 * maxima are within tau max(1, |Omega|) of each other (+-1e-10 to
 * +-5e-9); at a break the searches' resolution.  The searches stop at a
 * relative 1e-10 in lambda (absolute 1e-13 (stop - start) near 0): where
 * the slopes allow (switches, breaks) the value is right to that, at
 * folds and corners to the bracket.  The 32-bit build's events agree
 * with the 64-bit build's to 1e-9 (tests/agreement).
 * ---------------------------------------------------------------------- */

/* Kinds of an event. */
enum {
    TBSM_EVENT_FOLD = 1,     /* the branch turns in lambda                  */
    TBSM_EVENT_CORNER = 2,   /* a bank's slope crosses 0 at an end of range */
    TBSM_EVENT_SWITCH = 3,   /* another maximum of a bank becomes global    */
    TBSM_EVENT_STABILITY = 4, /* |slope_a slope_b| crosses 1 (not at a fold) */
    TBSM_EVENT_BREAK = 5,     /* the objectives jump in the field           */
    TBSM_EVENT_FAILED = 6     /* an evaluation failed: the branch ends here */
};

/* What changes, in increasing lambda. */
enum {
    TBSM_CHANGE_APPEARS = 1,  /* an equilibrium (a pair, at a fold) appears */
    TBSM_CHANGE_VANISHES = 2, /* an equilibrium (a pair, at a fold) vanishes*/
    TBSM_CHANGE_ENTERS = 3,   /* an equilibrium enters a corner             */
    TBSM_CHANGE_LEAVES = 4,   /* an equilibrium leaves a corner             */
    TBSM_CHANGE_JUMPS = 5,    /* an equilibrium jumps to another            */
    TBSM_CHANGE_STABILITY = 6 /* an equilibrium's stability changes         */
};

/* One certified point of a branch. */
typedef struct tbsm_branch_point {
    double value;              /* lambda                                      */
    double pa, pb;             /* the equilibrium                             */
    double omega_a, omega_b;   /* the objectives there                        */
    double regret_a, regret_b; /* the certificate (at most tau max(1,|omega|))*/
    double slope_a, slope_b;   /* the best responses' slopes (0 when held)    */
    int stable;                /* 1 stable, 0 unstable, -1 undecided (a tie)  */
    int flags;                 /* TBSM_EQUILIBRIUM_* bits                     */
    int branch;                /* the branch, 0, 1, ...                       */
    int event;                 /* index of the event located here, or -1      */
} tbsm_branch_point;

/* One located event. */
typedef struct tbsm_branch_event {
    double value;        /* where, in lambda                                  */
    double lower, upper; /* the bracket the value is right to (see above)     */
    double pa, pb;       /* the equilibrium there (at a jump: the one left)   */
    double pa_to, pb_to; /* at a jump: the one reached; at a switch: the      */
                         /*   bank's other maximum; else pa, pb               */
    int kind;            /* TBSM_EVENT_*                                      */
    int change;          /* TBSM_CHANGE_*                                     */
    int bank;            /* 0 or 1 for a corner or switch; -1 else            */
    int branch;          /* the branch it lies on (at a jump: the one left)   */
} tbsm_branch_event;

/* Equilibrium branches of the game along field `field` from start to stop
 * (see above), with num >= 2 seed values.  Writes *count points (every
 * point of every branch, a branch's points in order along it, branches one
 * after another) and *event_count events in increasing value; the first
 * min(count, capacity) points and min(event_count, event_capacity) events,
 * never more.
 * Progress: progress (may be NULL) is called with done = the seed values
 * whose branches are traced and total = num, and after every branch point
 * with done unchanged.  A non-zero return stops the search: the
 * points and events found so far are written, the branch being traced ends
 * at its last point, and the call returns TBSM_ECANCELLED with the report
 * "Equilibrium branches cancelled by the progress callback".
 * Statuses:
 *   0;
 *   GSL_EINVAL (4): field outside 0..21, start or stop not finite,
 *     start >= stop, num < 2, a NULL pointer other than progress, or a
 *     negative capacity, with the report "Invalid arguments for the
 *     equilibrium branches"; nothing written;
 *   GSL_EBADLEN (19) when a buffer is too small: "More branch points than
 *     the buffer holds" (or "More events ..."), counts and the first
 *     capacity entries written;
 *   5 when a certified set or an evaluation on a branch fails: its chain
 *     (one per failure), then "Could not follow the equilibrium branches";
 *     a seed value whose set fails seeds nothing, a branch whose
 *     evaluation fails ends at its last point, each with an event of kind
 *     TBSM_EVENT_FAILED (change 0; at a seed value p NaN), and everything
 *     else is followed, written and counted;
 *   TBSM_ECANCELLED, as above;
 *   GSL_ETABLE (26) with the report "More events than the equilibrium
 *     branches keep" when more than 256 events are located in one call:
 *     the first 256 located are merged and written, *event_count counts
 *     them and no more, the points are all written (a narrower range
 *     locates the rest).
 * Cost: num certified sets, then for each point two best responses and a
 * few slope evaluations; locating a fold costs about 300 objectives, a
 * tenth of a certified set (build/64/bench/tbsm_fold_cost: 0.08 on the
 * audit's record), and its point's certificate two best responses.  Allocates
 * nothing; uses about 48 KiB of stack beyond what tbsm_equilibria does. */
TBSM_API int tbsm_equilibrium_branches(int field, double start, double stop, int num,
                                       const tbsm_params *params, tbsm_work *work,
                                       tbsm_branch_point *points, int capacity, int *count,
                                       tbsm_branch_event *events, int event_capacity,
                                       int *event_count, tbsm_progress_fn progress, void *ctx);

/* ------------------------------------------------------------------------
 * Comparative statics of an equilibrium
 *
 * How a certified equilibrium p* = (p_A*, p_B*) and both objectives there
 * move with each field theta of the record, by the implicit function
 * theorem on the first-order conditions: a free bank's own slope
 * dOmega_b/dp_b = 0, a bank held at an end of the range (p = p_min or 1,
 * its slope pointing out) stays there, so its dp_b/dtheta = 0.  The free
 * banks solve J dp/dtheta = -d(slopes)/dtheta, J the Jacobian of their
 * slopes in their ps; the objectives move by their total derivatives
 *   dOmega_b/dtheta = dOmega_b/dtheta|p + sum_c dOmega_b/dp_c dp_c/dtheta
 * (a free bank's own term vanishes; the other's is the price impact's
 * externality).  Every partial is a central difference extrapolated
 * twice (steps h, 2h, 4h; h = 2e-3 in p, at most a fifth of p, the
 * stencil passing 1 where it must, into the formulas' smooth continuation;
 * 1e-3 max(1, |theta|) in the field, quartered up to five times until the
 * two once-extrapolated values agree within 1e-5 of the result (a small
 * capital term's objective can bend sharply within 4e-3 of it), the `step`
 * returned): within 5e-7 relative (of max(1, |derivative|)) at the
 * research setting on the test suite's interior, corner and mixed
 * equilibria (tests/game/test_statics.cpp, against differences of
 * certified equilibria; printed as a table).
 *
 * Where the derivative does not exist the fields' derivatives are NaN and
 * flags say why:
 *   TBSM_STATICS_FOLD      the free banks' Jacobian is singular at its
 *                          accuracy (|det J| <= 1e-4 of its terms), or a
 *                          free bank's maximum is not strict: a fold;
 *   TBSM_STATICS_CORNER_A  bank A is held at an end with a slope of 0
 *                          (within 1e-2 sqrt(tau) max(1, |Omega_A|)): it
 *                          enters or leaves the corner here (a kink);
 *   TBSM_STATICS_CORNER_B  likewise bank B;
 *   TBSM_STATICS_TIE       a best response ties or is flat (the
 *                          equilibrium's TIE or FLAT flags): a switch, the
 *                          equilibrium may jump;
 *   TBSM_STATICS_UNDEFINED the differences in this field are not finite
 *                          (the moved record leaves the formulas' ranges)
 *                          or do not settle at the smallest step (the
 *                          objectives jump within it).
 * ---------------------------------------------------------------------- */

enum {
    TBSM_STATICS_FOLD = 1,
    TBSM_STATICS_CORNER_A = 2,
    TBSM_STATICS_CORNER_B = 4,
    TBSM_STATICS_TIE = 8,
    TBSM_STATICS_UNDEFINED = 16
};

/* The derivatives of one equilibrium in one field. */
typedef struct tbsm_statics {
    double dpa, dpb;           /* dp_A* / dtheta, dp_B* / dtheta (0 when held)  */
    double domega_a, domega_b; /* total derivatives of Omega_A, Omega_B at p*    */
    double step;               /* the field's difference step                   */
    int field;                 /* the field, 0..21 in the order of tbsm_params  */
    int flags;                 /* 0, or TBSM_STATICS_* bits (derivatives NaN)   */
} tbsm_statics;

/* The derivatives of the equilibrium (its pa, pb and flags are read; one
 * from tbsm_equilibria) in every field of params: statics[0 .. 21] in the
 * order of tbsm_params.
 * Statuses:
 *   0 (flagged derivatives are a result, not a failure);
 *   GSL_EINVAL (4) with the report "Invalid arguments for the comparative
 *     statics": a NULL pointer, capacity < 22, or a p outside [p_min, 1];
 *     nothing written;
 *   5 when a bound or an objective fails: its chain, then "Could not
 *     compute the comparative statics".  At the equilibrium itself nothing
 *     is written; in a field's moved records (price_slope at 0, whose
 *     bounds need it >= 0) the chain is that field's, the field's entry
 *     is flagged TBSM_STATICS_UNDEFINED, and every field is written.
 * Cost: about 40 objective pairs for the Jacobian, then about 30 per field
 * (six global bounds), as many again each time a field's step is quartered: at the research setting about one to two certified
 * sets (tbsm_equilibria) of the same record.  Allocates nothing. */
TBSM_API int tbsm_equilibrium_statics(const tbsm_equilibrium *equilibrium, tbsm_statics *statics,
                                      int capacity, const tbsm_params *params, tbsm_work *work);

/* ------------------------------------------------------------------------
 * The planner's optimum
 *
 * Welfare W(p_A, p_B) = weight_a Omega_A + weight_b Omega_B (weights 1 and
 * 1: the sum; size_a and size_b: size-weighted), its global maximum over
 * [p_min, 1]^2 with the objectives of the game above.  A bank alone sets
 * its own slope dOmega_b/dp_b to zero; the planner sets dW/dp_b =
 * w_b dOmega_b/dp_b + w_other dOmega_other/dp_b to zero, so it also counts
 * what a bank's p does to the other bank through the price impact and the
 * bounds (the externality): an equilibrium is efficient only where that
 * term vanishes or both sit at the same corners.
 *
 * Search: W at 29 values per bank (p_min + k (1 - p_min)/28); every scanned local
 * maximum (no lower than its eight neighbours) within the scan's largest
 * step between neighbours of the scan's maximum is climbed by Newton's
 * method on W's gradient (central differences over 1e-5, the Hessian
 * over 1e-3), a p held at an end where W's slope points out, every step
 * at most a scan spacing and backtracked until W rises, until a step
 * below 1e-10; maxima within 1e-6 in both ps are one, and the 64 largest
 * are kept (a welfare flat at its top, every objective flat, has a maximum
 * at every scan value: a tie).  The largest W
 * found is the optimum; another maximum within tau max(1, |W|) of it is a
 * tie (flag TBSM_PLANNER_TIE, pa_tie and pb_tie say where).  What the scan
 * can miss is what a best response's can, in two dimensions: a narrow
 * peak between scan values.  The test suite checks the optimum against
 * dense grids (201 x 201) on records with corner and interior optima.
 * ---------------------------------------------------------------------- */

enum {
    TBSM_PLANNER_TIE = 1,        /* another maximum of W ties with the optimum */
    TBSM_PLANNER_UNCONVERGED = 2 /* Newton's method stopped after 60 steps      */
};

typedef struct tbsm_planner {
    double pa, pb;           /* the optimum: a corner exactly, else to ~1e-8   */
    double omega_a, omega_b; /* both objectives there                        */
    double welfare;          /* weight_a omega_a + weight_b omega_b          */
    double scan_best;        /* the scan's largest W (never above welfare    */
                             /*   by more than the tie)                      */
    double pa_tie, pb_tie;   /* with TBSM_PLANNER_TIE: the other maximum;    */
                             /*   NaN else                                   */
    int maxima;              /* local maxima of W located (at most 64 kept)  */
    int flags;               /* TBSM_PLANNER_* bits                          */
} tbsm_planner;

/* The planner's optimum of params for weights weight_a, weight_b (finite,
 * not negative, not both 0; a bank weighted 0 is left out even where its
 * objective is NaN).  Statuses:
 *   0 with *planner written;
 *   GSL_EINVAL (4) with "Invalid arguments for the planner's optimum" (a
 *     NULL pointer, a weight NaN, infinite or negative, both 0); nothing
 *     written;
 *   5 with "Welfare is NaN at every scan value", "Could not find the
 *     planner's optimum"; or a bound's or an objective's chain, then
 *     "Could not find the planner's optimum"; nothing written.
 * Cost: 841 objective pairs for the scan, then some 20 per Newton step
 * (a few steps per maximum): about three certified sets (tbsm_equilibria)
 * of the same record at the research setting.  Allocates nothing; uses
 * about 10 KiB of stack. */
TBSM_API int tbsm_planner_optimum(double weight_a, double weight_b, tbsm_planner *planner,
                                  const tbsm_params *params, tbsm_work *work);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------
 * Layout checks: the records are part of the ABI of both libraries.
 * ---------------------------------------------------------------------- */
#if defined(__cplusplus)
#define TBSM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#include <cstddef>
#else
#define TBSM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#include <stddef.h>
#endif

TBSM_STATIC_ASSERT(sizeof(tbsm_params) == 22 * sizeof(double), "tbsm_params is 22 doubles");
TBSM_STATIC_ASSERT(offsetof(tbsm_params, rho) == 9 * sizeof(double), "tbsm_params.rho");
TBSM_STATIC_ASSERT(offsetof(tbsm_params, x) == 21 * sizeof(double), "tbsm_params.x");
TBSM_STATIC_ASSERT(sizeof(int) == 4, "max_iter and limit are 32-bit");
TBSM_STATIC_ASSERT(offsetof(tbsm_work, max_iter) == sizeof(void *), "tbsm_work.max_iter");
TBSM_STATIC_ASSERT(offsetof(tbsm_work, workspace) == 2 * sizeof(void *), "tbsm_work.workspace");
TBSM_STATIC_ASSERT(offsetof(tbsm_work, limit) == 3 * sizeof(void *), "tbsm_work.limit");
#if defined(__i386__)
/* i386 System V aligns doubles inside records to 4 bytes. */
TBSM_STATIC_ASSERT(offsetof(tbsm_work, epsrel) == 16 && sizeof(tbsm_work) == 40, "tbsm_work i386");
#elif defined(__x86_64__)
TBSM_STATIC_ASSERT(offsetof(tbsm_work, epsrel) == 32 && sizeof(tbsm_work) == 56, "tbsm_work x86-64");
#endif
TBSM_STATIC_ASSERT(offsetof(tbsm_work, epsabs) == offsetof(tbsm_work, epsrel) + sizeof(double),
                   "tbsm_work.epsabs");
TBSM_STATIC_ASSERT(offsetof(tbsm_work, engine) == offsetof(tbsm_work, epsabs) + sizeof(double),
                   "tbsm_work.engine");
TBSM_STATIC_ASSERT(offsetof(tbsm_work, search) == offsetof(tbsm_work, engine) + sizeof(int),
                   "tbsm_work.search");
TBSM_STATIC_ASSERT(sizeof(tbsm_maximiser) == 4 * sizeof(double), "tbsm_maximiser is 4 doubles");
TBSM_STATIC_ASSERT(sizeof(tbsm_equilibrium) == 8 * sizeof(double) + 2 * sizeof(int) &&
                       offsetof(tbsm_equilibrium, stable) == 8 * sizeof(double),
                   "tbsm_equilibrium is 8 doubles and 2 ints");

TBSM_STATIC_ASSERT(sizeof(tbsm_branch_point) == 9 * sizeof(double) + 4 * sizeof(int) &&
                       offsetof(tbsm_branch_point, stable) == 9 * sizeof(double),
                   "tbsm_branch_point is 9 doubles and 4 ints");
TBSM_STATIC_ASSERT(sizeof(tbsm_branch_event) == 7 * sizeof(double) + 4 * sizeof(int) &&
                       offsetof(tbsm_branch_event, kind) == 7 * sizeof(double),
                   "tbsm_branch_event is 7 doubles and 4 ints");

TBSM_STATIC_ASSERT(sizeof(tbsm_statics) == 5 * sizeof(double) + 2 * sizeof(int) &&
                       offsetof(tbsm_statics, field) == 5 * sizeof(double),
                   "tbsm_statics is 5 doubles and 2 ints");

TBSM_STATIC_ASSERT(sizeof(tbsm_planner) == 8 * sizeof(double) + 2 * sizeof(int) &&
                       offsetof(tbsm_planner, maxima) == 8 * sizeof(double),
                   "tbsm_planner is 8 doubles and 2 ints");

#undef TBSM_STATIC_ASSERT

#endif /* TBSM_H */
