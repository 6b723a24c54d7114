// libFuzzer harness over every export of the library.
//
// Each input is read as: the work area's fields (mostly the defaults), its
// integration engine and period-2 threshold search, a parameter record (the
// baseline with some fields replaced), then a few calls with their
// arguments (fuzz/make_corpus.py spells seeds out in this format).  Every double may be NaN, an infinity, a
// subnormal, huge, any bit pattern, or a model-scale value; every int any
// value.  The library is built into this program with the fuzzer's
// instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer; GSL's
// reports go to a handler that only records them.
//
// Checked on every call, beyond "no crash, no sanitizer report":
//   - statuses are 0, 4 (tbsm_work_stdinteg only, for a range outside 0..3),
//     19 (the best response and the equilibria, for a buffer too small),
//     4 (the comparative statics and the planner, for arguments they
//     refuse) or
//     5, and a failure's last report is the library's, with that status;
//   - outputs a failure must leave alone keep their pre-filled sentinel,
//     outputs a call must write lose it; the documented partial results
//     (tbsm_two_objectives, tbsm_map_coefs, the grid) have their shape;
//   - the parameter record and the work area's fields are bit-for-bit
//     unchanged;
//   - distribution values lie in [0, 1] or are NaN, densities are never
//     negative, eps_dag_2 lies in its bracket [-5, 5], the quantile is
//     monotone to within the accuracy of GSL's approximation;
//   - documented partial results and the parallel grid equal the values of
//     the function that makes them, bit for bit.
// Every property holds for correct double arithmetic, not only for what one
// build computes.  Bits are compared only between two calls of one library
// function on the same arguments (the same operations on the same doubles);
// a value the harness computes itself, or an ordering that rests on GSL's
// approximations, is compared with a tolerance that says why.  The bounds
// and clamps checked are exact: rounding is monotone and the ends (0, 1,
// -5, 5) are doubles.
// A violation aborts with a line naming the call and the property, and
// libFuzzer keeps the input.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "support/baseline_params.h"
#include "tbsm.h"

namespace {

// ---------------------------------------------------------------------------
// Values

// The sentinel is a quiet NaN with a payload of its own.  Arithmetic on
// numbers never makes it, and NaN inputs carrying the same payload (which
// would pass it through) are replaced before use, so "still the sentinel"
// means "not written".
constexpr std::uint64_t sentinel_bits = 0x7ffab5b5deadbeefULL;
constexpr std::uint64_t payload_mask = 0x0007ffffffffffffULL;

std::uint64_t bits_of(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double sentinel()
{
    double x;
    std::memcpy(&x, &sentinel_bits, sizeof x);
    return x;
}

bool untouched(double x) { return bits_of(x) == sentinel_bits; }

double scrub(double x)
{
    if (std::isnan(x) && (bits_of(x) & payload_mask) == (sentinel_bits & payload_mask))
        return std::numeric_limits<double>::quiet_NaN();
    return x;
}

constexpr double inf = std::numeric_limits<double>::infinity();
const double specials[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, 5.0, -5.0, 0.01, 0.99, 1e-300, -1e-300,
    std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), inf, -inf,
    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(), 1e300,
    -1e300, 38.0, -38.0, 1e-17, 0.999999999, 1.0 - 1e-16, 2.5066282746310007,
};

// Any double: a special value, a bit pattern, a model-scale value or any
// finite value.
double take(FuzzedDataProvider &in)
{
    double x;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        x = specials[in.ConsumeIntegralInRange<std::size_t>(0, std::size(specials) - 1)];
        break;
    case 1: {
        const auto b = in.ConsumeIntegral<std::uint64_t>();
        std::memcpy(&x, &b, sizeof x);
        break;
    }
    case 2:
        x = in.ConsumeFloatingPointInRange<double>(-6.0, 6.0);
        break;
    default:
        x = in.ConsumeFloatingPoint<double>();
        break;
    }
    return scrub(x);
}

// Any int, with the small ones the model's selectors use most likely.
int take_int(FuzzedDataProvider &in)
{
    if (in.ConsumeBool())
        return in.ConsumeIntegralInRange<int>(-1, 4);
    return in.ConsumeIntegral<int>();
}

bool is_probability(double p) { return std::isnan(p) || (p >= 0.0 && p <= 1.0); }
bool is_density(double d) { return !(d < 0.0); }

constexpr double eps = std::numeric_limits<double>::epsilon();

// The quantile Phi^-1 is increasing, but GSL computes it piecewise (Wichura's
// rational approximations: a central one for |p - 1/2| <= 0.425, two more in
// r = sqrt(-log(min(p, 1 - p))) split at r = 5), each with a relative error
// of a few eps after the rounding of its evaluation.  Where two neighbouring
// p fall on either side of a region boundary, or the rounding of one region's
// rational function wiggles, the larger p can get the smaller quantile:
// gicdf(0.074999999999999983) = -1.4395314709384555 but
// gicdf(0.074999999999999997) = -1.4395314709384557, one ulp lower.  Two
// values each within 8 eps (relative) of the true, ordered ones are out of
// order by at most 16 eps of the larger magnitude; a scan of 10^7 pairs of
// nearby p over the whole range found drops of at most 3.7 eps.  A swapped
// branch, a sign error or a wrong region drops by far more and is caught.
constexpr double quantile_drop = 16.0 * eps;

// x <= y, or x above y by a finite amount of at most rel times the larger
// magnitude.  An infinity on one side only is out of order.
bool monotone_within(double x, double y, double rel)
{
    if (x <= y)
        return true;
    const double drop = x - y;
    return std::isfinite(drop) && drop <= rel * std::fmax(std::fabs(x), std::fabs(y));
}

// ---------------------------------------------------------------------------
// Reports

// TBSM_FUZZ_TRACE set in the environment: one stderr line per call with
// its status, to see what an input (a seed, a crash) does.
bool trace = false;

// TBSM_FUZZ_SERIAL set in the environment: the parallel grid gets at most
// one work area, so it starts no thread.  Which cells worker threads take
// before a stop, and with them the coverage an input reaches, depends on
// the scheduling; without threads a run from a fixed seed repeats exactly.
bool serial_only = false;

// The parallel grid reports from its worker threads: the record is kept
// under a lock.
struct Reports {
    long count;
    const char *file;
    int status;
} reports;
std::mutex reports_lock;

void capture(const char *, const char *file, int, int status)
{
    std::lock_guard<std::mutex> hold(reports_lock);
    ++reports.count;
    reports.file = file;
    reports.status = status;
}

[[noreturn]] void violated(const char *call, const char *what)
{
    std::fprintf(stderr, "tbsm_fuzz: %s: property violated: %s\n", call, what);
    std::abort();
}

#define REQUIRE(cond)                                                                          \
    do {                                                                                       \
        if (!(cond))                                                                           \
            violated(call, #cond);                                                             \
    } while (0)

// ---------------------------------------------------------------------------
// One input

const tbsm_params baseline = TBSM_BASELINE_PARAMS;

class Session {
public:
    explicit Session(FuzzedDataProvider &in) : in_(in)
    {
        work_ = tbsm_work_alloc();
        if (work_ == nullptr)
            std::abort();
        // Mostly the defaults; sometimes any limit and iteration count the
        // record allows (1..128) and any tolerances.
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
            work_->max_iter = in_.ConsumeIntegralInRange<int>(1, 128);
            work_->limit = in_.ConsumeIntegralInRange<int>(1, 128);
            work_->epsrel = take(in_);
            work_->epsabs = take(in_);
        }
        // Either engine and either period-2 threshold search, and now and
        // then a code the switch must refuse (status 4) without touching
        // the work area.
        const auto set = [this](const char *call, int (*setter)(tbsm_work *, int),
                                int tbsm_work::*field, int valid0, int valid1) {
            const int code = in_.ConsumeIntegralInRange<int>(-1, 2);
            const int before = work_->*field;
            const int status = setter(work_, code);
            if (code == valid0 || code == valid1)
                REQUIRE(status == GSL_SUCCESS && work_->*field == code);
            else
                REQUIRE(status == GSL_EINVAL && work_->*field == before);
        };
        set("tbsm_work_set_engine", tbsm_work_set_engine, &tbsm_work::engine,
            TBSM_ENGINE_QUADRATURE, TBSM_ENGINE_CLOSED_FORM);
        set("tbsm_work_set_search", tbsm_work_set_search, &tbsm_work::search, TBSM_SEARCH_BRENT,
            TBSM_SEARCH_FAST);
        params_ = baseline;
        for (std::size_t k = 0; k < sizeof params_ / sizeof(double); ++k)
            if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
                const double v = take(in_);
                std::memcpy(reinterpret_cast<char *>(&params_) + k * sizeof(double), &v,
                            sizeof v);
            }
        // Two more for the parallel grid, with the first one's fields.
        for (tbsm_work *&w : more_) {
            w = tbsm_work_alloc();
            if (w == nullptr)
                std::abort();
            w->max_iter = work_->max_iter;
            w->limit = work_->limit;
            w->epsrel = work_->epsrel;
            w->epsabs = work_->epsabs;
            w->engine = work_->engine;
            w->search = work_->search;
        }
        std::memcpy(&params_copy_, &params_, sizeof params_);
        std::memcpy(&work_copy_, work_, sizeof work_copy_);
        for (int k = 0; k < 2; ++k)
            std::memcpy(&more_copy_[k], more_[k], sizeof more_copy_[k]);
    }
    ~Session()
    {
        tbsm_work_free(work_);
        tbsm_work_free(more_[0]);
        tbsm_work_free(more_[1]);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void run()
    {
        for (int calls = 0; calls < 4 && in_.remaining_bytes() > 0; ++calls) {
            switch (in_.ConsumeIntegralInRange<int>(0, 23)) {
            case 0: gauss(); break;
            case 1: shocks(); break;
            case 2: stdinteg(); break;
            case 3: map_coefs_period_1(); break;
            case 4: map_coefs_period_2(); break;
            case 5: map_coefs(); break;
            case 6: eps_dag_2(); break;
            case 7: raw_cap2(); break;
            case 8: cap2(); break;
            case 9: single_objective(); break;
            case 10: two_objectives(); break;
            case 11: global_bound(); break;
            case 12: bank_bound(); break;
            case 13: given_bounds(); break;
            case 14: ks_from_ps(); break;
            case 15: grid(); break;
            case 16: parallel_grid(); break;
            case 18: best_response(); break;
            case 19: equilibria(); break;
            case 20: branches(); break;
            case 21: statics(); break;
            case 22: planner(); break;
            case 23: p_min(); break;
            default: handler(); break;
            }
        }
    }

private:
    FuzzedDataProvider &in_;
    tbsm_work *work_;
    tbsm_params params_;
    tbsm_params params_copy_;
    tbsm_work work_copy_;
    tbsm_work *more_[2];
    tbsm_work more_copy_[2];
    long reports_before_ = 0;

    // The game's range's lower end on the session's work area.
    double low() const { return tbsm_work_p_min(work_); }

    // Before a call: remember the report count.
    void begin() { reports_before_ = reports.count; }

    // After every call: the record and the work area's fields unchanged, the
    // status one of the library's, a failure reported last by the library.
    void end(const char *call, int status, bool may_be_einval = false, bool may_be_ebadlen = false)
    {
        if (trace)
            std::fprintf(stderr, "tbsm_fuzz: %s -> %d\n", call, status);
        REQUIRE(std::memcmp(&params_, &params_copy_, sizeof params_) == 0);
        REQUIRE(std::memcmp(work_, &work_copy_, sizeof work_copy_) == 0);
        REQUIRE(std::memcmp(more_[0], &more_copy_[0], sizeof more_copy_[0]) == 0);
        REQUIRE(std::memcmp(more_[1], &more_copy_[1], sizeof more_copy_[1]) == 0);
        REQUIRE(status == GSL_SUCCESS || status == GSL_EFAILED ||
                (may_be_einval && status == GSL_EINVAL) ||
                (may_be_ebadlen && status == GSL_EBADLEN));
        if (status != GSL_SUCCESS) {
            REQUIRE(reports.count > reports_before_);
            REQUIRE(std::strcmp(reports.file, "tbsm") == 0);
            REQUIRE(reports.status == status);
        }
    }

    void gauss()
    {
        const char *call = "gpdf/gcdf/gicdf";
        const double x = take(in_);
        REQUIRE(is_density(gpdf(x)));
        REQUIRE(is_probability(gcdf(x)));
        const double p = take(in_), q = take(in_);
        if (p >= 0.0 && p <= q && q <= 1.0)
            REQUIRE(monotone_within(gicdf(p), gicdf(q), quantile_drop));
        else
            (void)gicdf(p);
        end(call, GSL_SUCCESS);
    }

    void shocks()
    {
        const char *call = "tbsm_eps_star/N_star/N_star_inv/k_dags_impacted";
        const double k = take(in_), p = take(in_), kb = take(in_);
        (void)tbsm_eps_star(k, &params_);
        REQUIRE(is_probability(tbsm_N_star(k, &params_)));
        (void)tbsm_N_star_inv(p, &params_);
        double impact = sentinel(), kdag = sentinel();
        const int status = tbsm_k_dags_impacted(k, kb, &impact, &kdag, &params_);
        REQUIRE(status == GSL_SUCCESS);
        REQUIRE(!untouched(impact) && !untouched(kdag));
        end(call, status);
    }

    void stdinteg()
    {
        const char *call = "tbsm_work_stdinteg";
        const int range = take_int(in_);
        const double a = take(in_), b = take(in_), c = take(in_), d = take(in_), e = take(in_);
        double result = sentinel();
        begin();
        const int status = tbsm_work_stdinteg(range, a, b, c, d, e, &result, work_);
        end(call, status, true);
        REQUIRE((status == GSL_EINVAL) == (range < 0 || range > 3));
        REQUIRE(untouched(result) == (status != GSL_SUCCESS));
    }

    void map_coefs_period_1()
    {
        const char *call = "tbsm_map_coefs_period_1";
        const double a = take(in_), b = take(in_), c = take(in_);
        double I = sentinel(), K = sentinel(), L = sentinel();
        const int status = tbsm_map_coefs_period_1(a, b, c, &I, &K, &L, &params_, work_);
        end(call, status);
        REQUIRE(status == GSL_SUCCESS);
        REQUIRE(!untouched(I) && !untouched(K) && !untouched(L));
    }

    void map_coefs_period_2()
    {
        const char *call = "tbsm_map_coefs_period_2";
        const double a = take(in_), b = take(in_), c = take(in_);
        const bool derivative = in_.ConsumeBool();
        double L2 = sentinel(), dL2 = sentinel();
        begin();
        const int status =
            tbsm_map_coefs_period_2(a, b, c, &L2, derivative ? &dL2 : nullptr, &params_, work_);
        end(call, status);
        REQUIRE(untouched(L2) == (status != GSL_SUCCESS));
        REQUIRE(untouched(dL2) == (status != GSL_SUCCESS || !derivative));
    }

    // I, K, L are written before Lambda2 is started and stay on its failure;
    // they and Lambda2 are the period functions' values bit for bit.
    void map_coefs()
    {
        const char *call = "tbsm_map_coefs";
        const double a = take(in_), b = take(in_), c = take(in_);
        double I = sentinel(), K = sentinel(), L = sentinel(), L2 = sentinel(), dL2 = sentinel();
        begin();
        const int status = tbsm_map_coefs(a, b, c, &I, &K, &L, &L2, &dL2, &params_, work_);
        end(call, status);
        double I1, K1, L1;
        (void)tbsm_map_coefs_period_1(a, b, c, &I1, &K1, &L1, &params_, work_);
        REQUIRE(bits_of(I) == bits_of(I1) && bits_of(K) == bits_of(K1) &&
                bits_of(L) == bits_of(L1));
        REQUIRE(untouched(L2) == (status != GSL_SUCCESS));
        REQUIRE(untouched(dL2) == (status != GSL_SUCCESS));
        if (status == GSL_SUCCESS) {
            double L2b = sentinel();
            const int again = tbsm_map_coefs_period_2(a, b, c, &L2b, nullptr, &params_, work_);
            REQUIRE(again == GSL_SUCCESS && bits_of(L2b) == bits_of(L2));
        }
    }

    void eps_dag_2()
    {
        const char *call = "tbsm_find_eps_dag_2_given_c";
        const double a = take(in_), b = take(in_), cap = take(in_), size = take(in_),
                     c = take(in_);
        const int ratio = take_int(in_);
        double e = sentinel();
        begin();
        const int status =
            tbsm_find_eps_dag_2_given_c(a, b, ratio, cap, size, c, &e, &params_, work_);
        end(call, status);
        REQUIRE(untouched(e) == (status != GSL_SUCCESS));
        if (status == GSL_SUCCESS)
            REQUIRE(e >= -5.0 && e <= 5.0);
    }

    void check_pdf_cdf(const char *call, int status, double pdf, double cdf)
    {
        REQUIRE(untouched(pdf) == (status != GSL_SUCCESS));
        REQUIRE(untouched(cdf) == (status != GSL_SUCCESS));
        if (status == GSL_SUCCESS) {
            REQUIRE(is_density(pdf));
            REQUIRE(is_probability(cdf));
        }
    }

    void raw_cap2()
    {
        const char *call = "tbsm_raw_cap2_pdf_cdf";
        const double a = take(in_), b = take(in_), kdag = take(in_), cap = take(in_),
                     size = take(in_), c = take(in_);
        const int ratio = take_int(in_);
        double pdf = sentinel(), cdf = sentinel();
        begin();
        const int status =
            tbsm_raw_cap2_pdf_cdf(a, b, kdag, ratio, cap, size, c, &pdf, &cdf, &params_, work_);
        end(call, status);
        check_pdf_cdf(call, status, pdf, cdf);
    }

    void cap2()
    {
        const char *call = "tbsm_cap2_pdf_cdf";
        const double ka = take(in_), kb = take(in_), c = take(in_);
        const int bank = take_int(in_), ratio = take_int(in_);
        double pdf = sentinel(), cdf = sentinel();
        begin();
        const int status = tbsm_cap2_pdf_cdf(ka, kb, bank, ratio, c, &pdf, &cdf, &params_, work_);
        end(call, status);
        check_pdf_cdf(call, status, pdf, cdf);
    }

    void single_objective()
    {
        const char *call = "tbsm_single_objective";
        const double impact = take(in_), k = take(in_), kdag = take(in_), cap = take(in_),
                     size = take(in_);
        double objective = sentinel();
        begin();
        const int status =
            tbsm_single_objective(impact, k, kdag, cap, size, &objective, &params_, work_);
        end(call, status);
        REQUIRE(untouched(objective) == (status != GSL_SUCCESS));
    }

    // impact and kdag are written first and stay; after bank B's failure
    // objective_a holds bank A's objective, after bank A's neither is written.
    void two_objectives()
    {
        const char *call = "tbsm_two_objectives";
        const double ka = take(in_), kb = take(in_);
        double impact = sentinel(), kdag = sentinel(), oa = sentinel(), ob = sentinel();
        begin();
        const int status = tbsm_two_objectives(ka, kb, &impact, &kdag, &oa, &ob, &params_, work_);
        end(call, status);
        double impact1, kdag1;
        (void)tbsm_k_dags_impacted(ka, kb, &impact1, &kdag1, &params_);
        REQUIRE(bits_of(impact) == bits_of(impact1) && bits_of(kdag) == bits_of(kdag1));
        if (status == GSL_SUCCESS) {
            REQUIRE(!untouched(oa) && !untouched(ob));
            return;
        }
        REQUIRE(untouched(ob));
        double oa1 = sentinel();
        const int a_status =
            tbsm_single_objective(impact1, ka, kdag1, params_.cap_a, params_.size_a, &oa1,
                                  &params_, work_);
        if (a_status == GSL_SUCCESS)
            REQUIRE(bits_of(oa) == bits_of(oa1));
        else
            REQUIRE(untouched(oa));
    }

    void global_bound()
    {
        const char *call = "tbsm_find_k_fcl_global_ubound";
        double k = sentinel();
        begin();
        const int status = tbsm_find_k_fcl_global_ubound(&k, &params_, work_);
        end(call, status);
        REQUIRE(untouched(k) == (status != GSL_SUCCESS));
    }

    void bank_bound()
    {
        const char *call = "tbsm_find_k_fcl_bank_ubound";
        const int bank = take_int(in_);
        const double p = take(in_), k_glob = take(in_);
        double k = sentinel();
        begin();
        const int status = tbsm_find_k_fcl_bank_ubound(bank, p, &k, k_glob, &params_, work_);
        end(call, status);
        REQUIRE(untouched(k) == (status != GSL_SUCCESS));
    }

    void given_bounds()
    {
        const char *call = "tbsm_k_fcls_from_ps_given_bounds";
        const double pa = take(in_), pb = take(in_), ba = take(in_), bb = take(in_);
        double ka = sentinel(), kb = sentinel();
        const int status =
            tbsm_k_fcls_from_ps_given_bounds(pa, pb, ba, bb, &ka, &kb, &params_, work_);
        end(call, status);
        REQUIRE(status == GSL_SUCCESS);
        REQUIRE(!untouched(ka) && !untouched(kb));
    }

    void ks_from_ps()
    {
        const char *call = "tbsm_k_fcls_from_ps";
        const double pa = take(in_), pb = take(in_);
        double ka = sentinel(), kb = sentinel();
        begin();
        const int status = tbsm_k_fcls_from_ps(pa, pb, &ka, &kb, &params_, work_);
        end(call, status);
        REQUIRE(untouched(ka) == (status != GSL_SUCCESS));
        REQUIRE(untouched(kb) == (status != GSL_SUCCESS));
    }

    void grid()
    {
        const char *call = "tbsm_compute_Omega_data";
        const int n = in_.ConsumeIntegralInRange<int>(-1, 3);
        Grid g(n);
        begin();
        const int status = tbsm_compute_Omega_data(n, g.a[0], g.a[1], g.a[2], g.a[3], g.a[4],
                                                   g.a[5], g.a[6], g.a[7], &params_, work_);
        end(call, status);
        check_grid(call, status, g);
    }

    // Progress seen by the parallel grid's callback; a stop is asked once
    // done reaches stop_at (never for a negative stop_at).
    struct Progress {
        long stop_at;
        long calls = 0;
        long last_done = -1;
        long total = -1;
        bool monotone = true;
    };

    static int on_progress(long done, long total, void *ctx)
    {
        auto *pr = static_cast<Progress *>(ctx);
        if (done < pr->last_done || done > total || (pr->total >= 0 && total != pr->total))
            pr->monotone = false;
        ++pr->calls;
        pr->last_done = done;
        pr->total = total;
        const bool stop = pr->stop_at >= 0 && done >= pr->stop_at;
        return stop;
    }

    // The parallel grid against the serial one on the same inputs: the
    // same bounds; on success the same arrays bit for bit; after a cell's
    // failure or a stop every cell complete (and then the serial grid's
    // where that one got so far), untouched, or failed (pa, pb, ka, kb
    // only); a stop leaves at least one cell untouched.
    void parallel_grid()
    {
        const char *call = "tbsm_compute_Omega_data_parallel";
        const int n = in_.ConsumeIntegralInRange<int>(-1, 3);
        const int n_drawn = in_.ConsumeIntegralInRange<int>(-1, 3);
        const int n_works = serial_only && n_drawn > 1 ? 1 : n_drawn;
        Progress progress;
        progress.stop_at = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<long>(0, 9) : -1;
        tbsm_work *const works[3] = {work_, more_[0], more_[1]};
        Grid g(n);
        begin();
        const int status = tbsm_compute_Omega_data_parallel(
            n, g.a[0], g.a[1], g.a[2], g.a[3], g.a[4], g.a[5], g.a[6], g.a[7], &params_, works,
            n_works, &on_progress, &progress);
        const bool cancelled = status == TBSM_ECANCELLED;
        if (trace)
            std::fprintf(stderr,
                         "tbsm_fuzz: parallel grid n %d, %d work areas, stop at %ld: status %d, "
                         "%ld progress calls, last done %ld of %ld\n",
                         n, n_works, progress.stop_at, status, progress.calls,
                         progress.last_done, progress.total);
        // Reports of cells failing on different threads may interleave, so
        // only their presence is checked here.
        const long reports_before = reports_before_;
        begin();
        end(call, GSL_SUCCESS);
        REQUIRE(status == GSL_SUCCESS || status == GSL_EFAILED || cancelled);
        REQUIRE(status == GSL_SUCCESS || reports.count > reports_before);
        REQUIRE(!cancelled || progress.stop_at >= 0);
        REQUIRE(progress.monotone);

        const int cells = n <= 0 ? 0 : n * n;
        // The threads the grid says it runs on: none without cells or work
        // areas, else 1 to min(n_works, 64).
        const int threads = tbsm_grid_threads(cells, work_, n_works);
        REQUIRE(cells < 1 || n_works < 1 ? threads == 0
                                         : threads >= 1 && threads <= n_works && threads <= 64);
        if (n_works < 1) {
            REQUIRE(status == GSL_EFAILED && progress.calls == 0);
            for (int k = 0; k < 8; ++k)
                REQUIRE(g.written(k) == 0);
            return;
        }
        Grid serial(n);
        const int serial_status =
            tbsm_compute_Omega_data(n, serial.a[0], serial.a[1], serial.a[2], serial.a[3],
                                    serial.a[4], serial.a[5], serial.a[6], serial.a[7],
                                    &params_, work_);
        if (n <= 0) { // only the global bound, nothing written
            REQUIRE(status == serial_status && progress.calls == 0);
            REQUIRE(g.same_as(serial));
            return;
        }
        if (status == GSL_SUCCESS) {
            REQUIRE(serial_status == GSL_SUCCESS);
            REQUIRE(g.same_as(serial));
            // The last call reports the whole grid, also after a stop that
            // came when every remaining cell was already taken.
            REQUIRE(progress.last_done == cells);
            return;
        }
        // A failing bound stops both grids before any cell.
        const bool bounds_done = g.written(2) == n && g.written(3) == n;
        if (!bounds_done) {
            REQUIRE(status == GSL_EFAILED && g.same_as(serial));
            return;
        }
        REQUIRE(serial.written(2) == n && serial.written(3) == n);
        REQUIRE(g.same_entries(serial, 2) && g.same_entries(serial, 3));
        int complete = 0, failed = 0, left = 0;
        for (int c = 0; c < cells; ++c) {
            const bool p = !untouched(g.a[0][c]);
            REQUIRE(p == !untouched(g.a[1][c]) && p == !untouched(g.a[4][c]) &&
                    p == !untouched(g.a[5][c]));
            const bool o = !untouched(g.a[6][c]);
            REQUIRE(o == !untouched(g.a[7][c]));
            REQUIRE(p || !o);
            if (o) {
                ++complete;
                for (int k : {0, 1, 4, 5, 6, 7})
                    REQUIRE(untouched(serial.a[k][c]) ||
                            bits_of(serial.a[k][c]) == bits_of(g.a[k][c]));
            } else if (p) {
                ++failed;
            } else {
                ++left;
            }
        }
        if (cancelled) {
            REQUIRE(failed == 0 && left >= 1);
        } else {
            const int threads = n_works >= 2 ? n_works : 1;
            REQUIRE(failed >= 1 && failed <= threads);
            REQUIRE(serial_status == GSL_EFAILED);
        }
    }

    // A best response into a buffer of 0 to 3 entries, each its own heap
    // block so that a write past it is seen: the count written on success
    // and on a buffer too small, nothing on a failure; the maximisers in
    // [p_min, 1] (0.01 unless the session set it), increasing, inside their stretches, tied with the best to
    // the tolerance; entries past the count untouched.
    void best_response()
    {
        const char *call = "tbsm_best_response";
        const int bank = take_int(in_);
        const double p_other = take(in_);
        const int capacity = in_.ConsumeIntegralInRange<int>(0, 3);
        std::vector<tbsm_maximiser> best(static_cast<std::size_t>(capacity));
        for (tbsm_maximiser &m : best)
            m = {sentinel(), sentinel(), sentinel(), sentinel()};
        int count = -7;
        begin();
        const int status =
            tbsm_best_response(bank, p_other, best.data(), capacity, &count, &params_, work_);
        end(call, status, false, true);
        // Above the cap nothing is told apart: refused before any work.
        if (!(tbsm_equilibrium_tolerance(work_) <= TBSM_EQUILIBRIUM_TOLERANCE_MAX))
            REQUIRE(status == GSL_EFAILED);
        if (status == GSL_EFAILED) {
            REQUIRE(count == -7);
            for (const tbsm_maximiser &m : best)
                REQUIRE(untouched(m.p) && untouched(m.omega));
            return;
        }
        REQUIRE(count >= 0 && (status == GSL_EBADLEN) == (count > capacity));
        const double tau = tbsm_equilibrium_tolerance(work_);
        double top = -inf;
        for (int i = 0; i < std::min(count, capacity); ++i)
            top = std::fmax(top, best[i].omega);
        for (int i = 0; i < capacity; ++i) {
            const tbsm_maximiser &m = best[i];
            if (i >= count) {
                REQUIRE(untouched(m.p) && untouched(m.omega) && untouched(m.lower));
                continue;
            }
            REQUIRE(m.p >= low() && m.p <= 1.0 && m.lower <= m.p && m.p <= m.upper);
            REQUIRE(m.lower >= low() && m.upper <= 1.0);
            REQUIRE(i == 0 || best[i - 1].upper < m.lower);
            // Tied with the largest shown (the largest found may be beyond
            // the buffer, and is within the tolerance of each shown).
            REQUIRE(!(top - m.omega > 2.0 * tau * std::fmax(1.0, std::fabs(top))));
        }
    }

    // The equilibria into a buffer of 0 to 2 entries: as the best response;
    // each in [0.01, 1]^2 with regrets from 0 to the tolerance, stability
    // undecided exactly when a tie or a flat stretch is flagged.
    void equilibria()
    {
        const char *call = "tbsm_equilibria";
        const int capacity = in_.ConsumeIntegralInRange<int>(0, 2);
        // A search costs a few hundred objectives: with the quadrature
        // (and the instrumentation) a second or more, with the closed form
        // some ten milliseconds, which at every twentieth call would take
        // the stage's fixed number of runs minutes past its minute.  The
        // closed form runs the same code paths, statuses and chains; and
        // only one selection in eight (a byte the seeds set) runs it.
        const bool chosen = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
        if (work_->engine != TBSM_ENGINE_CLOSED_FORM || !chosen)
            return;
        std::vector<tbsm_equilibrium> eq(static_cast<std::size_t>(capacity));
        for (tbsm_equilibrium &e : eq) {
            e.pa = e.pb = sentinel();
            e.stable = e.flags = -9;
        }
        int count = -7;
        begin();
        const int status = tbsm_equilibria(eq.data(), capacity, &count, &params_, work_);
        end(call, status, false, true);
        equilibria_on_threads(eq, count, status, reports.count - reports_before_);
        if (!(tbsm_equilibrium_tolerance(work_) <= TBSM_EQUILIBRIUM_TOLERANCE_MAX))
            REQUIRE(status == GSL_EFAILED);
        if (status == GSL_EFAILED) {
            REQUIRE(count == -7);
            for (const tbsm_equilibrium &e : eq)
                REQUIRE(untouched(e.pa) && e.flags == -9);
            return;
        }
        REQUIRE(count >= 0 && (status == GSL_EBADLEN) == (count > capacity));
        const double tau = tbsm_equilibrium_tolerance(work_);
        for (int i = 0; i < capacity; ++i) {
            const tbsm_equilibrium &e = eq[i];
            if (i >= count) {
                REQUIRE(untouched(e.pa) && e.flags == -9);
                continue;
            }
            REQUIRE(e.pa >= low() && e.pa <= 1.0 && e.pb >= low() && e.pb <= 1.0);
            REQUIRE(i == 0 || eq[i - 1].pa <= e.pa);
            REQUIRE(e.regret_a >= 0.0 && e.regret_a <= tau * std::fmax(1.0, std::fabs(e.omega_a)));
            REQUIRE(e.regret_b >= 0.0 && e.regret_b <= tau * std::fmax(1.0, std::fabs(e.omega_b)));
            REQUIRE(e.flags >= 0 && e.flags < 32);
            const bool undecided = (e.flags & (TBSM_EQUILIBRIUM_TIE_A | TBSM_EQUILIBRIUM_TIE_B |
                                               TBSM_EQUILIBRIUM_FLAT_A | TBSM_EQUILIBRIUM_FLAT_B)) != 0;
            REQUIRE(undecided ? e.stable == -1 : (e.stable == 0 || e.stable == 1));
        }
    }

    // tbsm_equilibria_parallel on all three work areas (one under
    // TBSM_FUZZ_SERIAL) against the serial search just made into `serial`:
    // the same status, count and buffer, bit for bit, and as many reports
    // unless a scan cell failed (on each thread that took a failing cell,
    // then, its own chain).  With one work area, always as many.
    void equilibria_on_threads(const std::vector<tbsm_equilibrium> &serial, int serial_count,
                               int serial_status, long serial_reports)
    {
        const char *call = "tbsm_equilibria_parallel";
        tbsm_work *const works[3] = {work_, more_[0], more_[1]};
        const int n_works = serial_only ? 1 : 3;
        std::vector<tbsm_equilibrium> eq(serial.size());
        for (tbsm_equilibrium &e : eq) {
            e.pa = e.pb = sentinel();
            e.stable = e.flags = -9;
        }
        int count = -7;
        begin();
        const int status = tbsm_equilibria_parallel(eq.data(), static_cast<int>(eq.size()),
                                                    &count, &params_, works, n_works);
        end(call, status, false, true);
        REQUIRE(status == serial_status && count == serial_count);
        REQUIRE(eq.empty() ||
                std::memcmp(eq.data(), serial.data(), eq.size() * sizeof eq[0]) == 0);
        const long made = reports.count - reports_before_;
        REQUIRE(made == serial_reports || (status == GSL_EFAILED && n_works > 1 && made > 0));
    }

    // Equilibrium branches along a fuzzed field (-1 to 22: two refused) over
    // a fuzzed range with 1 to 3 seed values (1 refused), into buffers of 0
    // to 48 points and 0 to 4 events.  A run costs several certified sets:
    // as the equilibria, only the closed form and one selection in eight
    // run it, and the progress callback stops it after its fourth call
    // (about 48 points).  Statuses 0, 4, 5, 19 or the cancel's; counts never
    // negative once written; points inside the square, certified, at
    // values in the range; events with their value inside their bracket
    // and of a known kind; entries beyond the counts untouched.
    void branches()
    {
        const char *call = "tbsm_equilibrium_branches";
        const int field = in_.ConsumeIntegralInRange<int>(-1, 22);
        const double start = take(in_);
        const double stop = take(in_);
        const int num = in_.ConsumeIntegralInRange<int>(1, 3);
        const int capacity = in_.ConsumeIntegralInRange<int>(0, 48);
        const int event_capacity = in_.ConsumeIntegralInRange<int>(0, 4);
        const bool chosen = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
        if (work_->engine != TBSM_ENGINE_CLOSED_FORM || !chosen)
            return;
        std::vector<tbsm_branch_point> points(static_cast<std::size_t>(capacity));
        std::vector<tbsm_branch_event> events(static_cast<std::size_t>(event_capacity));
        for (tbsm_branch_point &q : points) {
            q.value = sentinel();
            q.branch = -9;
        }
        for (tbsm_branch_event &e : events) {
            e.value = sentinel();
            e.kind = -9;
        }
        int count = -7;
        int event_count = -7;
        long calls = 0;
        const tbsm_progress_fn stop_soon = [](long, long, void *ctx) {
            return ++*static_cast<long *>(ctx) >= 4 ? 1 : 0;
        };
        begin();
        const int status = tbsm_equilibrium_branches(field, start, stop, num, &params_, work_,
                                                     points.data(), capacity, &count,
                                                     events.data(), event_capacity,
                                                     &event_count, stop_soon, &calls);
        end(call, status == TBSM_ECANCELLED ? GSL_SUCCESS : status, true, true);
        if (status == GSL_EINVAL) {
            REQUIRE(count == -7 && event_count == -7);
            return;
        }
        REQUIRE(count >= 0 && event_count >= 0);
        const double tau = tbsm_equilibrium_tolerance(work_);
        for (int i = 0; i < capacity; ++i) {
            const tbsm_branch_point &q = points[static_cast<std::size_t>(i)];
            if (i >= count) {
                REQUIRE(untouched(q.value) && q.branch == -9);
                continue;
            }
            REQUIRE(q.pa >= low() && q.pa <= 1.0 && q.pb >= low() && q.pb <= 1.0);
            REQUIRE(q.value >= std::fmin(start, stop) && q.value <= std::fmax(start, stop));
            REQUIRE(q.regret_a >= 0.0 && q.regret_a <= tau * std::fmax(1.0, std::fabs(q.omega_a)));
            REQUIRE(q.regret_b >= 0.0 && q.regret_b <= tau * std::fmax(1.0, std::fabs(q.omega_b)));
            REQUIRE(q.branch >= 0 && q.stable >= -1 && q.stable <= 1);
        }
        for (int i = 0; i < event_capacity; ++i) {
            const tbsm_branch_event &e = events[static_cast<std::size_t>(i)];
            if (i >= event_count) {
                REQUIRE(untouched(e.value) && e.kind == -9);
                continue;
            }
            REQUIRE(e.kind >= TBSM_EVENT_FOLD && e.kind <= TBSM_EVENT_FAILED);
            REQUIRE(e.lower <= e.value && e.value <= e.upper);
        }
    }

    // The comparative statics of a fuzzed point (any pa, pb and flags) into
    // a buffer of 20 to 23 entries: refused with 4 and nothing written
    // exactly when the buffer holds fewer than 22 or a p lies outside
    // [p_min, 1]; else each field's entry written, its derivatives NaN
    // exactly when flagged, a bank at an end of the range unmoved (after a
    // failure, no entry or every one).
    void statics()
    {
        const char *call = "tbsm_equilibrium_statics";
        tbsm_equilibrium e{};
        e.pa = take(in_);
        e.pb = take(in_);
        e.flags = take_int(in_);
        const int capacity = in_.ConsumeIntegralInRange<int>(20, 23);
        // As costly as a few certified sets: closed form only, one
        // selection in eight (see equilibria()).
        const bool chosen = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
        if (work_->engine != TBSM_ENGINE_CLOSED_FORM || !chosen)
            return;
        std::vector<tbsm_statics> out(static_cast<std::size_t>(capacity));
        for (tbsm_statics &x : out) {
            x.dpa = x.dpb = x.domega_a = x.domega_b = x.step = sentinel();
            x.field = x.flags = -9;
        }
        begin();
        const int status = tbsm_equilibrium_statics(&e, out.data(), capacity, &params_, work_);
        end(call, status, true, false);
        const bool valid = capacity >= 22 && e.pa >= low() && e.pa <= 1.0 && e.pb >= low() &&
                           e.pb <= 1.0;
        REQUIRE(valid == (status != GSL_EINVAL));
        if (status == GSL_EINVAL) {
            for (const tbsm_statics &x : out)
                REQUIRE(untouched(x.dpa) && x.flags == -9);
            return;
        }
        if (status != GSL_SUCCESS) {
            // A failure at the equilibrium writes nothing; one in a field's
            // moved records writes every field, that one flagged undefined.
            REQUIRE(status == GSL_EFAILED);
            const bool none = out[0].flags == -9;
            for (int i = 0; i < capacity; ++i) {
                const tbsm_statics &x = out[i];
                if (none || i >= 22)
                    REQUIRE(untouched(x.dpa) && x.flags == -9);
                else
                    REQUIRE(x.field == i && x.flags >= 0 && x.flags < 32 &&
                            (x.flags != 0) == std::isnan(x.dpa));
            }
            return;
        }
        for (int i = 0; i < capacity; ++i) {
            const tbsm_statics &x = out[i];
            if (i >= 22) {
                REQUIRE(untouched(x.dpa) && x.flags == -9);
                continue;
            }
            REQUIRE(x.field == i && x.flags >= 0 && x.flags < 32);
            const bool nan = std::isnan(x.dpa) && std::isnan(x.dpb) && std::isnan(x.domega_a) &&
                             std::isnan(x.domega_b);
            REQUIRE((x.flags != 0) == nan);
            if (x.flags == 0) {
                REQUIRE(std::isfinite(x.dpa) && std::isfinite(x.dpb));
                if (e.pa == low() || e.pa == 1.0)
                    REQUIRE(x.dpa == 0.0);
                if (e.pb == low() || e.pb == 1.0)
                    REQUIRE(x.dpb == 0.0);
            }
        }
    }

    // The planner's optimum for fuzzed weights: refused with 4 and nothing
    // written exactly when a weight is negative, NaN or infinite or both
    // are 0; else inside the box, its welfare the weighted sum of its
    // objectives (the same operations), no lower than the scan's best by
    // more than the tie.
    void planner()
    {
        const char *call = "tbsm_planner_optimum";
        const double wa = in_.ConsumeBool() ? 1.0 : take(in_);
        const double wb = in_.ConsumeBool() ? 1.0 : take(in_);
        const bool chosen = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
        if (work_->engine != TBSM_ENGINE_CLOSED_FORM || !chosen)
            return;
        tbsm_planner pl;
        pl.pa = pl.welfare = sentinel();
        pl.flags = -9;
        begin();
        const int status = tbsm_planner_optimum(wa, wb, &pl, &params_, work_);
        end(call, status, true, false);
        const bool valid = std::isfinite(wa) && std::isfinite(wb) && wa >= 0.0 && wb >= 0.0 &&
                           (wa > 0.0 || wb > 0.0);
        REQUIRE(valid == (status != GSL_EINVAL));
        if (status != GSL_SUCCESS) {
            REQUIRE(untouched(pl.pa) && untouched(pl.welfare) && pl.flags == -9);
            return;
        }
        REQUIRE(pl.pa >= low() && pl.pa <= 1.0 && pl.pb >= low() && pl.pb <= 1.0);
        REQUIRE(pl.flags >= 0 && pl.flags < 4 && pl.maxima >= 1);
        const double W = (wa != 0.0 ? wa * pl.omega_a : 0.0) + (wb != 0.0 ? wb * pl.omega_b : 0.0);
        REQUIRE(bits_of(W) == bits_of(pl.welfare) || (std::isnan(W) && std::isnan(pl.welfare)));
        const double tau = tbsm_equilibrium_tolerance(work_);
        if (std::isfinite(pl.welfare) && std::isfinite(pl.scan_best) && std::isfinite(tau))
            REQUIRE(pl.scan_best <= pl.welfare + tau * std::fmax(1.0, std::fabs(pl.welfare)));
    }

    // The game's range: a value inside [1e-6, 0.01] is taken, any other
    // refused with 4 and the range kept; the calls after it play on it.
    void p_min()
    {
        const char *call = "tbsm_work_set_p_min";
        const double p = in_.ConsumeBool() ? in_.ConsumeFloatingPointInRange<double>(
                                                 TBSM_P_MIN_SMALLEST, TBSM_P_MIN_DEFAULT)
                                           : take(in_);
        const double before = tbsm_work_p_min(work_);
        begin();
        const int status = tbsm_work_set_p_min(work_, p);
        end(call, status, true, false);
        if (p >= TBSM_P_MIN_SMALLEST && p <= TBSM_P_MIN_DEFAULT)
            REQUIRE(status == GSL_SUCCESS && tbsm_work_p_min(work_) == p);
        else
            REQUIRE(status == GSL_EINVAL && tbsm_work_p_min(work_) == before);
    }

    // The library's own handler prints one line per report; a fuzzed reason
    // (any bytes up to a zero) and any numbers must not upset it.
    void handler()
    {
        const char *call = "errhandler";
        const int line = take_int(in_), status = take_int(in_);
        const std::string reason = in_.ConsumeRandomLengthString(64);
        errhandler(reason.c_str(), "tbsm_fuzz", line, status);
        end(call, GSL_SUCCESS);
    }

    // The eight arrays, each its own heap block of the exact size so that
    // AddressSanitizer sees a write beyond it; pre-filled with the sentinel.
    struct Grid {
        int n;
        std::vector<double> store[8];
        double *a[8];
        explicit Grid(int n_) : n(n_)
        {
            for (int k = 0; k < 8; ++k) {
                const int count = n <= 0 ? 0 : (k == 2 || k == 3 ? n : n * n);
                store[k].assign(count, sentinel());
                a[k] = store[k].data();
            }
        }
        bool same_entries(const Grid &other, int k) const
        {
            return store[k].size() == other.store[k].size() &&
                   (store[k].empty() || std::memcmp(store[k].data(), other.store[k].data(),
                                                    store[k].size() * sizeof(double)) == 0);
        }
        bool same_as(const Grid &other) const
        {
            for (int k = 0; k < 8; ++k)
                if (!same_entries(other, k))
                    return false;
            return true;
        }
        // Entries written: the length of the leading run that is not the
        // sentinel; -1 if a written entry follows an untouched one.
        int written(int k) const
        {
            const int size = static_cast<int>(store[k].size());
            int m = 0;
            while (m < size && !untouched(store[k][m]))
                ++m;
            for (int r = m; r < size; ++r)
                if (!untouched(store[k][r]))
                    return -1;
            return m;
        }
    };

    // The documented contents after the serial grid.
    void check_grid(const char *call, int status, const Grid &g)
    {
        const int n = g.n;
        int w[8];
        for (int k = 0; k < 8; ++k)
            w[k] = g.written(k);
        if (n <= 0) {
            for (int k = 0; k < 8; ++k)
                REQUIRE(w[k] == 0);
            return;
        }
        const int cells = n * n;
        if (status == GSL_SUCCESS) {
            REQUIRE(w[2] == n && w[3] == n);
            for (int k : {0, 1, 4, 5, 6, 7})
                REQUIRE(w[k] == cells);
            // The documented grid values p_i = i step + 0.01, evaluated here
            // apart from the library's.  With every operation rounded to
            // double both give the same bits, but where intermediates keep
            // extended precision (x87) one side may round i step before the
            // sum and the other not: they agree to a few ulps.  A swapped row
            // and column or a wrong step is off by step/2 or more.
            const double step = n == 1 ? 0.0 : 0.99 / static_cast<double>(n - 1);
            const auto grid_value = [step](int i) { return static_cast<double>(i) * step + 0.01; };
            const auto near = [](double x, double y) { return std::fabs(x - y) <= 4.0 * eps * y; };
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    REQUIRE(near(g.a[0][i * n + j], grid_value(i)));
                    REQUIRE(near(g.a[1][i * n + j], grid_value(j)));
                }
            return;
        }
        double k_glob;
        if (tbsm_find_k_fcl_global_ubound(&k_glob, &params_, work_) != GSL_SUCCESS) {
            for (int k = 0; k < 8; ++k)
                REQUIRE(w[k] == 0); // global bound failed: nothing written
            return;
        }
        REQUIRE(w[2] >= 0 && w[3] >= 0);
        if (w[3] < n) {
            // Bound of grid value i = w[3] failed: bank A's or bank B's.
            REQUIRE(w[2] == w[3] || w[2] == w[3] + 1);
            for (int k : {0, 1, 4, 5, 6, 7})
                REQUIRE(w[k] == 0);
            return;
        }
        // Cell c failed: earlier cells complete; pa, pb, ka, kb written at c.
        REQUIRE(w[2] == n);
        const int c = w[6];
        REQUIRE(c >= 0 && c < cells && w[7] == c);
        for (int k : {0, 1, 4, 5})
            REQUIRE(w[k] == c + 1);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The one export without arguments: the version this build was
    // configured with (CMake defines it for every target).
    if (std::strcmp(tbsm_version(), TBSM_VERSION_STRING) != 0)
        violated("tbsm_version", "tbsm_version() == TBSM_VERSION_STRING");
    gsl_set_error_handler(&capture);
    trace = std::getenv("TBSM_FUZZ_TRACE") != nullptr;
    serial_only = std::getenv("TBSM_FUZZ_SERIAL") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Session session(in);
    session.run();
    return 0;
}
