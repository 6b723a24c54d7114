// Records of the equilibrium suite's random scan around the baseline
// (every field scaled by 0.5-1.5, rho and rho2 in 0.05-0.8, price_slope in
// 0-3.5), rounded to four digits, in the header's field order: the game
// suites' one copy of them.
//   interior: one equilibrium inside the square and one with bank A at the
//     corner 1;
//   two: bank A at 0.01 with bank B inside, and the corner pair (1, 0.01);
//   inner: one equilibrium inside the square;
//   fold_base: four equilibria, pairs meeting at folds along price_slope.
// And the research setting's fixture.
#ifndef TBSM_TESTS_GAME_RECORDS_H
#define TBSM_TESTS_GAME_RECORDS_H

#include "support/reports.h"
#include "tbsm.h"

namespace tbsm_records {

inline const tbsm_params interior = {0.1883, 0.3419, 0.3179, -0.638, -0.8085, 0.07833, 0.1608,
                                     0.5258, 1.367,  0.7429, 0.7201, 0.103,   0.5749,  2.339,
                                     0.3848, 1.292,  0.342,  0.05586, 0.861,  1.835,   0.1053,
                                     0.1983};
inline const tbsm_params two = {0.1314, 0.3598, 0.3772, -0.7578, -0.7442, 0.08969, 0.05719,
                                1.157,  2.496,  0.5647, 0.2348,  0.2282,  0.803,   2.475,
                                0.3467, 0.7678, 0.481,  0.03361, 0.9869,  1.688,   0.09241,
                                0.3094};
inline const tbsm_params inner = {0.1074, 0.2539, 0.6137, -0.7028, -1.532, 0.071,   0.1026,
                                  0.7924, 1.255,  0.1976, 0.6891,  0.2503, 0.8347,  2.097,
                                  0.2528, 1.025,  0.3677, 0.0687,  0.6315, 2.443,   0.04205,
                                  0.2313};
inline const tbsm_params fold_base = {0.2623, 0.379,  0.7007, -0.999, -0.9,  0.07099, 0.09495,
                                      0.5365, 2.159,  0.6063, 0.6711, 0.2926, 0.8708, 2.512,
                                      0.4514, 1.459,  0.336,  0.07477, 0.5754, 1.396, 0.05213,
                                      0.2316};

// A fixture at the research setting (closed form, fast search, tolerances
// 1e-12), with its tau.
class Research : public tbsm_test::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        tbsm_work_set_engine(work, TBSM_ENGINE_CLOSED_FORM);
        tbsm_work_set_search(work, TBSM_SEARCH_FAST);
        work->epsabs = work->epsrel = 1e-12;
        // On x87 a bound's Brent search can stall with one end within
        // rounding of the root and need some 80 iterations on records these
        // suites visit (the header's note on max_iter); they test the
        // statics and the planner, so they allow the search what it needs.
        work->max_iter = 128;
        tau = tbsm_equilibrium_tolerance(work);
    }
    double tau = 0.0;
};

} // namespace tbsm_records

#endif
