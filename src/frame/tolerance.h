// What a work area's settings (engine, search, tolerances, p_min) imply beyond the
// algorithms they choose: the tolerance tau of its equilibria
// (tbsm_equilibrium_tolerance), how far apart two objective values must be
// to be told apart at the accuracy the work area computes them with, and
// what a grid cell costs.
#ifndef TBSM_FRAME_TOLERANCE_H
#define TBSM_FRAME_TOLERANCE_H

#include "tbsm.h"

namespace tbsm {

double work_tolerance(const tbsm_work *work);

// The game's lower end of the range (tbsm_work_set_p_min): the work
// area's own for one from tbsm_work_alloc, TBSM_P_MIN_DEFAULT for any
// other (a copy of one, a host's own record).
double work_p_min(const tbsm_work *work);

// What a grid cell costs at the work area's engine and search, in cells of
// the closed form with the fast search (about 2 us on the machines
// measured): a rough guide for a parallel grid's blocks and threads, never
// for a result.
long work_cell_cost(const tbsm_work *work);

} // namespace tbsm

#endif
