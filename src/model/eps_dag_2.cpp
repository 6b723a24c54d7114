// The period-2 threshold eps_dag_2 at which a bank's period-2
// capitalisation reaches a given value c.
//
// I depends on the period-1 thresholds (a, b) only and Lambda2 on (a, b, t),
// so C(t) is the capitalisation at period-2 threshold t (with the
// closed-form engine I and every part of Lambda2 that does not depend on t
// are prepared once per search):
//   ratio form: C(t) = ((cap + I) - 1)/Lambda2(t) + 1
//   level form: C(t) = (((cap + I) - 1) + Lambda2(t)) size.
// The search runs on the fixed bracket [-5, 5]; where C - c keeps one sign
// there, the end on the side the root would lie beyond is returned.
#include <cmath>
#include <limits>
#include <optional>

#include "frame/report.h"
#include "internal.h"

namespace tbsm {

namespace {

constexpr double bracket_lower = -5.0;
constexpr double bracket_upper = 5.0;

} // namespace

double dag2finder_fun(double t, void *state)
{
    const auto *st = static_cast<const dag2finder_state *>(state);
    double I;
    double Lambda2;
    if (st->closed != nullptr) {
        // The closed form cannot fail.
        I = st->I;
        (void)map_coefs_period_2(st->a, st->b, t, &Lambda2, nullptr, st->params, st->work,
                                 st->closed);
    } else {
        double K;
        double L;
        if (tbsm_map_coefs(st->a, st->b, t, &I, &K, &L, &Lambda2, nullptr, st->params,
                           st->work) != GSL_SUCCESS) {
            TBSM_REPORT("Failed computing 0->2 period map coefficients", GSL_EFAILED);
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
    const double v = (st->cap + I) - 1.0;
    if (st->ratio != 0)
        return ((v / Lambda2) + 1.0) - st->c;
    return ((v + Lambda2) * st->size) - st->c;
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_find_eps_dag_2_given_c(double a, double b, int ratio, double cap,
                                                    double size, double c, double *eps_dag_2,
                                                    const tbsm_params *params, tbsm_work *work)
{
    tbsm::dag2finder_state st;
    st.ratio = ratio;
    st.work = work;
    st.params = params;
    st.cap = cap;
    st.size = size;
    st.a = a;
    st.b = b;
    st.c = c;
    st.I = std::numeric_limits<double>::quiet_NaN();
    std::optional<tbsm::lambda2_closed> closed;
    if (work->engine == TBSM_ENGINE_CLOSED_FORM) {
        double K;
        double L;
        (void)tbsm_map_coefs_period_1(a, b, 0.0, &st.I, &K, &L, params, work); // cannot fail
        closed.emplace(a, b, params);
    }
    st.closed = closed ? &*closed : nullptr;

    const double f_lo = tbsm::dag2finder_fun(tbsm::bracket_lower, &st);
    const double f_hi = tbsm::dag2finder_fun(tbsm::bracket_upper, &st);

    // No sign change on the bracket (an ordered test: NaN does not pass).
    if (f_hi * f_lo > 0.0) {
        *eps_dag_2 = f_lo > 0.0 ? tbsm::bracket_upper : tbsm::bracket_lower;
        return GSL_SUCCESS;
    }
    if (tbsm::findroot(work, tbsm::dag2finder_fun, &st, tbsm::bracket_lower, tbsm::bracket_upper,
                       eps_dag_2) != GSL_SUCCESS)
        TBSM_ERROR("Failed finding root when computing tailrisk", GSL_EFAILED);
    return GSL_SUCCESS;
}
