// The period-2 threshold eps_dag_2 at which a bank's period-2
// capitalisation reaches a given value c.
//
// I depends on the period-1 thresholds (a, b) only and Lambda2 on (a, b, t),
// so C(t) is the capitalisation at period-2 threshold t (I and everything
// in Lambda2 that does not depend on t are prepared once per search):
//   ratio form: C(t) = ((cap + I) - 1)/Lambda2(t) + 1
//   level form: C(t) = (((cap + I) - 1) + Lambda2(t)) size.
// The search runs on the fixed bracket [-5, 5]; where C - c keeps one sign
// there, +5 comes back where it is positive and -5 where it is negative.
// Brent's search is here; the fast one, which hands over to it where it
// cannot go on, is in eps_dag_2_newton.cpp.
#include <limits>

#include "frame/report.h"
#include "model/model.h"

namespace tbsm {

namespace {

constexpr double bracket_lower = eps_dag_2_lower;
constexpr double bracket_upper = eps_dag_2_upper;

} // namespace

double dag2finder_fun(double t, void *state)
{
    const auto *st = static_cast<const dag2finder_state *>(state);
    double I;
    double K;
    double L;
    double Lambda2;
    if (map_coefs(*st->map, t, &I, &K, &L, &Lambda2, nullptr) != GSL_SUCCESS) {
        TBSM_REPORT("Failed computing 0->2 period map coefficients", GSL_EFAILED);
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double v = (st->cap + I) - 1.0;
    if (st->ratio != 0)
        return ((v / Lambda2) + 1.0) - st->c;
    return ((v + Lambda2) * st->size) - st->c;
}

int find_eps_dag_2(const map_at &map, int ratio, double cap, double size, double c,
                   const lambda2_point *known, int n_known, double *eps_dag_2, tbsm_work *work)
{
    if (map.search == TBSM_SEARCH_FAST &&
        find_eps_dag_2_newton(map, ratio, cap, size, c, known, n_known, eps_dag_2, work))
        return GSL_SUCCESS;

    dag2finder_state st;
    st.ratio = ratio;
    st.map = &map;
    st.cap = cap;
    st.size = size;
    st.c = c;

    const double f_lo = dag2finder_fun(bracket_lower, &st);
    const double f_hi = dag2finder_fun(bracket_upper, &st);

    // No sign change on the bracket (NaN has no sign; an exact 0 at an end
    // goes to the root search, which returns that end).
    if (same_sign(f_lo, f_hi)) {
        *eps_dag_2 = f_lo > 0.0 ? bracket_upper : bracket_lower;
        return GSL_SUCCESS;
    }
    if (findroot(work, dag2finder_fun, &st, bracket_lower, bracket_upper, eps_dag_2) !=
        GSL_SUCCESS)
        TBSM_ERROR("Failed finding root when computing tailrisk", GSL_EFAILED);
    return GSL_SUCCESS;
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_find_eps_dag_2_given_c(double a, double b, int ratio, double cap,
                                                    double size, double c, double *eps_dag_2,
                                                    const tbsm_params *params, tbsm_work *work)
{
    return tbsm::find_eps_dag_2(tbsm::map_at(a, b, params, work), ratio, cap, size, c, nullptr, 0,
                                eps_dag_2, work);
}
