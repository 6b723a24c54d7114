// The work area: the one object the library allocates.  It owns a Brent
// solver and an integration workspace that every root search and every
// integral reuse as scratch, so model calls never allocate.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <mutex>
#include <new>

#include "frame/report.h"
#include "frame/tolerance.h"
#include "frame/work_memo.h"
#include "tbsm.h"

namespace {

constexpr int default_max_iter = 64;
constexpr int default_limit = 128; // also the workspace size: GSL refuses a larger limit
constexpr double default_tolerance = 1e-5;

// A work area as allocated: the public record first, so that a pointer to
// it is a pointer to the block, then the model's memo and the settings the
// public record has no room for.
struct work_block {
    tbsm_work work;
    tbsm::work_memo memo;
    double p_min;                  // the game's lower end of the range
    work_block *prev, *next;       // the blocks allocated and not yet freed
};

// Every block from tbsm_work_alloc not yet freed, in a list threaded
// through the blocks themselves (so registering allocates nothing).  A
// host may copy a tbsm_work by value and pass the copy: then nothing lies
// behind it that the library made, and a setting kept behind the record
// may be read only for a pointer found here.  The list is walked, never
// the memory behind an unknown pointer.
std::mutex registry_lock;
work_block *registry = nullptr;

// The block of work when it is one from tbsm_work_alloc, else null; the
// caller holds registry_lock.
work_block *registered(const tbsm_work *work)
{
    for (work_block *b = registry; b != nullptr; b = b->next)
        if (&b->work == work)
            return b;
    return nullptr;
}

} // namespace

namespace tbsm {

work_memo &memo_of(tbsm_work *work) { return reinterpret_cast<work_block *>(work)->memo; }

double work_tolerance(const tbsm_work *work)
{
    // Objective errors relative to the searches' tolerance: up to about
    // 2e-3 at 1e-5 with the quadrature, whose error estimates fall short;
    // within the tolerance itself with the closed form; never below the
    // 1e-11 the closed form reaches at 1e-12, ten times over.
    const double tol = std::max(work->epsabs, work->epsrel);
    const double factor = work->engine == TBSM_ENGINE_CLOSED_FORM ? 10.0 : 300.0;
    const double tau = factor * tol;
    return std::isnan(tau) ? HUGE_VAL : std::max(1e-10, tau);
}

double work_p_min(const tbsm_work *work)
{
    const std::lock_guard<std::mutex> hold(registry_lock);
    const work_block *b = registered(work);
    return b != nullptr ? b->p_min : TBSM_P_MIN_DEFAULT;
}

long work_cell_cost(const tbsm_work *work)
{
    if (work->engine != TBSM_ENGINE_CLOSED_FORM)
        return 150;
    return work->search == TBSM_SEARCH_FAST ? 1 : 12;
}

} // namespace tbsm

extern "C" TBSM_API tbsm_work *tbsm_work_alloc(void)
{
    void *block = std::malloc(sizeof(work_block));
    if (block == nullptr)
        return nullptr;
    auto *work = &(new (block) work_block)->work;
    tbsm::memo_of(work).filled = false;
    auto *b = reinterpret_cast<work_block *>(work);
    b->p_min = TBSM_P_MIN_DEFAULT;
    {
        const std::lock_guard<std::mutex> hold(registry_lock);
        b->prev = nullptr;
        b->next = registry;
        if (registry != nullptr)
            registry->prev = b;
        registry = b;
    }

    work->workspace = nullptr;
    work->solver = nullptr;
    work->epsrel = default_tolerance;
    work->epsabs = default_tolerance;
    work->max_iter = default_max_iter;
    work->limit = default_limit;
    work->engine = TBSM_ENGINE_QUADRATURE;
    work->search = TBSM_SEARCH_BRENT;

    // GSL has reported a failed allocation itself (GSL_ENOMEM) by the time
    // we see the null; release what we hold and add nothing.
    work->workspace = gsl_integration_workspace_alloc(default_limit);
    if (work->workspace == nullptr) {
        tbsm_work_free(work);
        return nullptr;
    }
    work->solver = gsl_root_fsolver_alloc(gsl_root_fsolver_brent);
    if (work->solver == nullptr) {
        tbsm_work_free(work);
        return nullptr;
    }
    return work;
}

extern "C" TBSM_API void tbsm_work_free(tbsm_work *work)
{
    if (work == nullptr)
        return;
    if (work->solver != nullptr)
        gsl_root_fsolver_free(work->solver);
    if (work->workspace != nullptr)
        gsl_integration_workspace_free(work->workspace);
    {
        const std::lock_guard<std::mutex> hold(registry_lock);
        if (work_block *b = registered(work)) {
            (b->prev != nullptr ? b->prev->next : registry) = b->next;
            if (b->next != nullptr)
                b->next->prev = b->prev;
        }
    }
    std::free(work);
}

extern "C" TBSM_API int tbsm_work_set_engine(tbsm_work *work, int engine)
{
    if (engine != TBSM_ENGINE_QUADRATURE && engine != TBSM_ENGINE_CLOSED_FORM)
        TBSM_ERROR("Invalid integration engine", GSL_EINVAL);
    work->engine = engine;
    return GSL_SUCCESS;
}

extern "C" TBSM_API int tbsm_work_set_search(tbsm_work *work, int search)
{
    if (search != TBSM_SEARCH_BRENT && search != TBSM_SEARCH_FAST)
        TBSM_ERROR("Invalid root search", GSL_EINVAL);
    work->search = search;
    return GSL_SUCCESS;
}

extern "C" TBSM_API int tbsm_work_set_p_min(tbsm_work *work, double p_min)
{
    if (!(p_min >= TBSM_P_MIN_SMALLEST && p_min <= TBSM_P_MIN_DEFAULT))
        TBSM_ERROR("p_min outside [1e-6, 0.01]", GSL_EINVAL);
    bool found;
    {
        // Released before any report: a host's error handler may call the
        // library.
        const std::lock_guard<std::mutex> hold(registry_lock);
        work_block *b = registered(work);
        found = b != nullptr;
        if (found)
            b->p_min = p_min;
    }
    if (!found)
        TBSM_ERROR("p_min needs a work area from tbsm_work_alloc", GSL_EINVAL);
    return GSL_SUCCESS;
}

extern "C" TBSM_API double tbsm_work_p_min(const tbsm_work *work)
{
    return tbsm::work_p_min(work);
}
