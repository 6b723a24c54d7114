// The tolerance tau of a work area's equilibria (tbsm_equilibrium_tolerance):
// how far apart two objective values must be to be told apart at the
// accuracy the work area computes them with.
#ifndef TBSM_FRAME_TOLERANCE_H
#define TBSM_FRAME_TOLERANCE_H

#include "tbsm.h"

namespace tbsm {

double work_tolerance(const tbsm_work *work);

} // namespace tbsm

#endif
