// Records of the equilibrium benchmarks, the same as the tests' (a random
// scan around the baseline, rounded to four digits): the baseline and the
// baseline at price_slope 2.2 (corner pairs), one with an equilibrium
// inside the square and one at a corner, one with two, one inside, and the
// baseline at rho 0.05 and price_slope 1.95 (bank A's best response to a
// corner interior on a very flat objective).
#ifndef TBSM_BENCH_EQUILIBRIUM_RECORDS_H
#define TBSM_BENCH_EQUILIBRIUM_RECORDS_H

#include "support.h"

namespace tbsm_bench {

struct EquilibriumRecord {
    const char *name;
    tbsm_params params;
};

inline const EquilibriumRecord *equilibrium_records(int *count)
{
    static const EquilibriumRecord records[] = {
        {"baseline", baseline()},
        {"price_slope_2.2", [] {
             tbsm_params p = baseline();
             p.price_slope = 2.2;
             return p;
         }()},
        {"interior", {0.1883, 0.3419, 0.3179, -0.638, -0.8085, 0.07833, 0.1608, 0.5258, 1.367,
                      0.7429, 0.7201, 0.103, 0.5749, 2.339, 0.3848, 1.292, 0.342, 0.05586,
                      0.861, 1.835, 0.1053, 0.1983}},
        {"two", {0.1314, 0.3598, 0.3772, -0.7578, -0.7442, 0.08969, 0.05719, 1.157, 2.496,
                 0.5647, 0.2348, 0.2282, 0.803, 2.475, 0.3467, 0.7678, 0.481, 0.03361, 0.9869,
                 1.688, 0.09241, 0.3094}},
        {"inner", {0.1074, 0.2539, 0.6137, -0.7028, -1.532, 0.071, 0.1026, 0.7924, 1.255,
                   0.1976, 0.6891, 0.2503, 0.8347, 2.097, 0.2528, 1.025, 0.3677, 0.0687,
                   0.6315, 2.443, 0.04205, 0.2313}},
        {"flat_corner", [] {
             tbsm_params p = baseline();
             p.rho = 0.05;
             p.price_slope = 1.95;
             return p;
         }()},
    };
    *count = static_cast<int>(sizeof records / sizeof records[0]);
    return records;
}

// The research setting: closed form, fast search, tolerances 1e-12.
inline void research_setting(tbsm_work *work)
{
    tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
    tbsm_work_set_search(work, TBSM_SEARCH_FAST);
    work->epsabs = work->epsrel = 1e-12;
}

} // namespace tbsm_bench

#endif
