// What a parameter record fixes for the objectives at every (a, b), made
// once per record and work area.
//
// Every objective evaluates Lambda2 at its own (a, b), but the two
// correlations of its closed form (the slopes -(rho2 + gamma2)/s2 and
// -rho2/s2), the Taylor polynomial's radius and the spread term's
// quantiles depend on the record alone: preparing the correlations (an
// arcsine and the sines and cosines of every rule node) and the quantiles
// cost about a fifth of an objective.  The work area's memo keeps the last
// record made on it; a call with the same fields finds it there.  The
// record in turn keeps what the last map argument a fixed (a_prepared),
// which the second bank of a grid cell finds.  It is
// made by the same operations whether it is found or made afresh, so the
// memo changes the cost of a call, never its results, and a result still
// depends on the call's arguments and the work area's settings alone.
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include <gsl/gsl_cdf.h>

#include "frame/work_memo.h"
#include "model/model.h"

namespace tbsm {

record_prepared::record_prepared(const tbsm_params *params, int search_)
    : sigma2(params->sigma2), rho2(params->rho2), gamma2(params->gamma2), q_1(params->q_1),
      q_2(params->q_2), search(search_),
      inner(lambda2_slopes(params).inner, search_ == TBSM_SEARCH_FAST),
      outer(lambda2_slopes(params).outer, search_ == TBSM_SEARCH_FAST),
      taylor_radius{lambda2_taylor_radius(params->sigma2, lambda2_slopes(params).s2,
                                          lambda2_taylor::degrees[0]),
                    lambda2_taylor_radius(params->sigma2, lambda2_slopes(params).s2,
                                          lambda2_taylor::degrees[1])},
      z1(gsl_cdf_ugaussian_Pinv(params->q_1)), z2(gsl_cdf_ugaussian_Pinv(params->q_2))
{
}

a_prepared::a_prepared(double a_, const tbsm_params *params, const stdinteg_slope &outer)
    : a(a_), sigma1(params->sigma1), Phi_a(gsl_cdf_ugaussian_P(a_)),
      Phi_a_shifted(gsl_cdf_ugaussian_P(a_ - params->sigma1)),
      g(std::exp((0.5 * params->sigma1 - a_) * params->sigma1)),
      H_over_G(std::exp(((-params->sigma2) * params->gamma2) * a_)),
      III(1, a_, 0.0, params->sigma2 * params->rho2, outer), IV(1, a_, 0.0, 0.0, outer), c(NAN),
      V_III(NAN), V_IV(NAN)
{
}

a_prepared &record_prepared::at_a(double a, const tbsm_params *params)
{
    if (!(last_a_ && same_bits(last_a_->a, a) && same_bits(last_a_->sigma1, params->sigma1)))
        last_a_.emplace(a, params, outer);
    return *last_a_;
}

bool record_prepared::made_from(const tbsm_params *params, int search_) const
{
    return search == search_ && same_bits(sigma2, params->sigma2) &&
           same_bits(rho2, params->rho2) && same_bits(gamma2, params->gamma2) &&
           same_bits(q_1, params->q_1) && same_bits(q_2, params->q_2);
}

record_prepared &prepared_record(const tbsm_params *params, tbsm_work *work)
{
    static_assert(sizeof(record_prepared) <= work_memo::size &&
                      alignof(record_prepared) <= alignof(std::max_align_t),
                  "the work area's memo holds the prepared record");
    static_assert(std::is_trivially_destructible_v<record_prepared>,
                  "a record in the memo is replaced without being destroyed");
    work_memo &memo = memo_of(work);
    auto *record = reinterpret_cast<record_prepared *>(memo.bytes);
    if (memo.filled && record->made_from(params, work->search))
        return *std::launder(record);
    memo.filled = false; // until the new record is complete
    record = new (memo.bytes) record_prepared(params, work->search);
    memo.filled = true;
    return *record;
}

record_prepared *closed_form_record(const tbsm_params *params, tbsm_work *work)
{
    return work->engine == TBSM_ENGINE_CLOSED_FORM ? &prepared_record(params, work) : nullptr;
}

} // namespace tbsm
