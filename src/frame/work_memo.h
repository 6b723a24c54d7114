// Room in every work area for what the model prepares from a parameter
// record alone (the bivariate normal's correlations of Lambda2, the spread
// term's quantiles), kept from one call to the next so that the objectives
// at many (p_A, p_B) of one record prepare it once.
//
// Raw bytes to the frame, which knows nothing of the model: the model
// places its record there and checks, before each use, that it was made
// from the same parameters and settings.  A work area serves one call chain
// at a time, so the memo needs no lock; tbsm_work_alloc makes it empty.
#ifndef TBSM_FRAME_WORK_MEMO_H
#define TBSM_FRAME_WORK_MEMO_H

#include <cstddef>

#include "tbsm.h"

namespace tbsm {

struct work_memo {
    static constexpr std::size_t size = 2048;
    alignas(std::max_align_t) unsigned char bytes[size];
    bool filled; // bytes hold a record the model has placed there
};

// The memo of a work area from tbsm_work_alloc.
work_memo &memo_of(tbsm_work *work);

} // namespace tbsm

#endif
