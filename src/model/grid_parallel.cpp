// The objective grid on several threads.
//
// Once the bounds are known the cells are independent: each reads the
// shared bounds and parameter record and writes its own four elements of
// the n*n arrays.  So the calling thread computes the global bound and the
// 2 n bank bounds on the first work area, exactly as the serial grid does;
// then it and the started threads take blocks of consecutive cells (in
// row-major order) from a shared atomic counter and evaluate each cell with
// omega_cell, the serial grid's own cell.  Every cell is computed by the
// same instructions from the same inputs whichever thread takes it, so the
// arrays are bit-identical to the serial grid's.  The cells' part is
// omega_cells_parallel, which the certified equilibria's scan (a grid of
// its own bounds) shares out the same way.
//
// Blocks are sized to what a cell costs with the first work area's engine
// and search, so that a block takes some tens of microseconds: one cell
// with the quadrature (hundreds of microseconds each), a few with the
// closed form and Brent (about 25 us), 32 with the closed form and the fast
// search (about 2 us).  Taking a block is then one atomic increment per
// tens of microseconds, and finishing one another, which many threads do
// without queueing on each other; and neighbouring cells, whose elements
// share cache lines, go to the same thread.  A block starts at a multiple
// of 8 cells (one 64-byte line of doubles) wherever it holds 8 or more,
// so two threads share only the lines at a block's ends, and only when the
// arrays are not 64-byte aligned.  Blocks are kept small enough that
// every thread gets about eight, so the last ones even out cells of
// different cost (the tail search converges faster in some corners than
// in others).
//
// The threads are as many as the work areas, unless the grid is too small
// to repay starting them: each thread should get about 64 fast cells'
// worth of work (a tenth of a millisecond, against some ten microseconds
// to start and join a thread), so a grid of 21 values in the research
// setting runs on at most 6 threads (measured fastest there: 0.27 ms on 6,
// 0.29 on 13, 0.31 on 4) and one of 51 on up to 40.
//
// The calling thread calls the progress callback after each of its own
// blocks, so the callback never runs on a worker and no extra thread
// competes for the cores.  Every thread checks the stop flag before each
// cell, so a stop request or a failure takes effect within a cell.  When
// the calling thread finds no block left it waits for the workers on a
// condition variable, reporting the cells they complete until the last
// one has left; workers signal it only once it waits.
//
// Nothing is allocated here: the thread handles, the mutex, the condition
// variable and the shared state live on the calling thread's stack.
#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "frame/report.h"
#include "frame/tolerance.h"
#include "model/model.h"

namespace {

// At most this many threads; work areas beyond it are not used.
constexpr int max_threads = 64;

// Worker stacks.  The cells need a few kilobytes and the bounds' N* 16 KiB
// (grid_bound_probabilities); the rest is room for a host's error handler,
// which runs on the thread that reports.  glibc
// keeps the stacks of joined threads for reuse (up to 40 MiB in all) and
// with them its per-thread bookkeeping, so all 63 of these stay cached and
// a repeated call starts its threads without touching the heap.
constexpr std::size_t worker_stack_size = 512 * 1024;

// State shared by the threads.  The two counters each have a cache line
// of their own, since every thread writes them once a block; the flags,
// which every thread reads before each cell and which change about once
// a grid, have another, so that finishing a block does not take it from
// the other cores' caches.  The fields after them are written before the
// first worker starts and only read afterwards (`reported` by the calling
// thread alone).
struct grid_job {
    alignas(64) std::atomic<long> next{0}; // first block not yet handed out
    alignas(64) std::atomic<long> done{0}; // cells completed
    alignas(64) std::atomic<bool> stop{false}; // start no more cells
    std::atomic<bool> failed{false};           // a cell has failed
    std::atomic<bool> waiting{false};          // the calling thread waits for `changed`

    alignas(64) pthread_mutex_t lock; // guards running, and the wait on changed
    pthread_cond_t changed;           // a block is done or a worker has left
    int running = 0;                  // workers that have not left

    alignas(64) int n;
    double step;
    const double *values;
    double *pa_grid;
    double *pb_grid;
    const double *bound_a;
    const double *bound_b;
    double *ka_grid;
    double *kb_grid;
    double *omega_a;
    double *omega_b;
    const tbsm_params *params;
    long total;  // n*n cells
    long block;  // cells per block
    long blocks; // blocks in all

    tbsm_progress_fn progress;
    void *ctx;
    long reported = 0; // done at the last call of the callback
};

// A worker's view: the job and its own work area.
struct grid_worker {
    grid_job *job;
    tbsm_work *work;
};

// Calls the callback with the current count of completed cells when it
// has grown; a non-zero return stops the grid.
void report_progress(grid_job &job)
{
    const long done = job.done.load();
    if (done == job.reported)
        return;
    job.reported = done;
    if (job.progress(done, job.total, job.ctx) != 0)
        job.stop.store(true);
}

// Wakes the calling thread if it waits for the workers.  The store to
// done (or running) comes before the load of waiting, and the calling
// thread's store to waiting before its load of done, all sequentially
// consistent: either it sees the new count, or this sees it waiting and
// signals under the lock, which it holds from its check to its wait.
void wake_caller(grid_job &job)
{
    if (job.waiting.load()) {
        pthread_mutex_lock(&job.lock);
        pthread_cond_signal(&job.changed);
        pthread_mutex_unlock(&job.lock);
    }
}

// Takes blocks until none is left or the grid stops; the calling thread
// (on_caller) reports progress after each of its blocks.
void take_blocks(grid_job &job, tbsm_work *work, bool on_caller)
{
    tbsm::grid_bound_probabilities shared(job.n, job.bound_a, job.bound_b, job.params);
    while (!job.stop.load(std::memory_order_relaxed)) {
        const long b = job.next.fetch_add(1, std::memory_order_relaxed);
        if (b >= job.blocks)
            break;
        const long first = b * job.block;
        const long end = first + job.block < job.total ? first + job.block : job.total;
        long completed = 0;
        for (long cell = first; cell < end; ++cell) {
            if (job.stop.load(std::memory_order_relaxed))
                break;
            const int i = static_cast<int>(cell / job.n);
            const int j = static_cast<int>(cell % job.n);
            if (tbsm::omega_cell(job.n, i, j, job.step, job.values, job.pa_grid, job.pb_grid, job.bound_a,
                                 job.bound_b, job.ka_grid, job.kb_grid, job.omega_a,
                                 job.omega_b, job.params, work, &shared) != GSL_SUCCESS) {
                // The others finish the cell they hold and start no other.
                job.failed.store(true);
                job.stop.store(true);
                break;
            }
            ++completed;
        }
        job.done.fetch_add(completed);
        if (on_caller) {
            if (job.progress != nullptr && !job.stop.load())
                report_progress(job);
        } else {
            wake_caller(job);
        }
    }
}

void *worker_main(void *arg)
{
    const grid_worker &self = *static_cast<grid_worker *>(arg);
    grid_job &job = *self.job;
    take_blocks(job, self.work, false);
    pthread_mutex_lock(&job.lock);
    --job.running;
    pthread_cond_signal(&job.changed);
    pthread_mutex_unlock(&job.lock);
    return nullptr;
}

// Starts a worker on each of works[0 .. count - 1]; returns how many
// started.  A refused thread leaves its share to the others.
int start_workers(grid_job &job, tbsm_work *const *works, int count, pthread_t *threads,
                  grid_worker *workers)
{
    pthread_attr_t attr;
    const bool sized = pthread_attr_init(&attr) == 0;
    if (sized)
        pthread_attr_setstacksize(&attr, worker_stack_size);

    int started = 0;
    for (int t = 0; t < count; ++t) {
        workers[started].job = &job;
        workers[started].work = works[t];
        pthread_mutex_lock(&job.lock);
        ++job.running;
        pthread_mutex_unlock(&job.lock);
        if (pthread_create(&threads[started], sized ? &attr : nullptr, worker_main,
                           &workers[started]) != 0) {
            pthread_mutex_lock(&job.lock);
            --job.running;
            pthread_mutex_unlock(&job.lock);
            break;
        }
        ++started;
    }
    if (sized)
        pthread_attr_destroy(&attr);
    return started;
}

// The calling thread once no block is left to take: reports each new count
// of completed cells until the last worker has left.
void wait_for_workers(grid_job &job)
{
    pthread_mutex_lock(&job.lock);
    job.waiting.store(true);
    for (;;) {
        if (job.progress != nullptr && !job.stop.load() && job.done.load() != job.reported) {
            pthread_mutex_unlock(&job.lock);
            report_progress(job);
            pthread_mutex_lock(&job.lock);
        } else if (job.running > 0) {
            pthread_cond_wait(&job.changed, &job.lock);
        } else {
            break;
        }
    }
    pthread_mutex_unlock(&job.lock);
}

} // namespace

namespace tbsm {

grid_share omega_share(long total, const tbsm_work *work, int n_works)
{
    constexpr long block_cost = 32;       // a block's work, in fast cells
    constexpr long thread_cost = 64;      // the least work worth a thread
    constexpr long blocks_per_thread = 8; // for an even end
    const long cost = work_cell_cost(work);
    long limit = n_works < max_threads ? n_works : max_threads;
    if (total < limit)
        limit = total;
    const long worth = total * cost / thread_cost;
    grid_share share;
    share.threads = static_cast<int>(worth < 1 ? 1 : worth < limit ? worth : limit);
    share.block = block_cost / cost;
    const long even = total / (blocks_per_thread * share.threads);
    if (even < share.block)
        share.block = even;
    if (share.block >= 8)
        share.block -= share.block % 8;
    if (share.block < 1)
        share.block = 1;
    return share;
}

} // namespace tbsm

namespace tbsm {

int omega_cells_parallel(int n, double step, const double *values, double *pa_grid, double *pb_grid,
                         const double *bound_a, const double *bound_b, double *ka_grid,
                         double *kb_grid, double *omega_a, double *omega_b,
                         const tbsm_params *params, tbsm_work *const *works, int n_works,
                         tbsm_progress_fn progress, void *ctx, int *threads_used)
{
    grid_job job;
    job.n = n;
    job.step = step;
    job.values = values;
    job.pa_grid = pa_grid;
    job.pb_grid = pb_grid;
    job.bound_a = bound_a;
    job.bound_b = bound_b;
    job.ka_grid = ka_grid;
    job.kb_grid = kb_grid;
    job.omega_a = omega_a;
    job.omega_b = omega_b;
    job.params = params;
    job.total = static_cast<long>(n) * n;
    const grid_share share = omega_share(job.total, works[0], n_works);
    const int threads = share.threads;
    job.block = share.block;
    job.blocks = (job.total + job.block - 1) / job.block;
    job.progress = progress;
    job.ctx = ctx;
    pthread_mutex_init(&job.lock, nullptr);
    pthread_cond_init(&job.changed, nullptr);
    if (threads_used != nullptr)
        *threads_used = 1;

    // A first call before any cell: the host learns the total and may stop
    // before a thread is started.
    if (progress != nullptr && progress(0, job.total, ctx) != 0)
        job.stop.store(true);

    if (!job.stop.load()) {
        pthread_t handles[max_threads];
        grid_worker workers[max_threads];
        const int started =
            threads > 1 ? start_workers(job, works + 1, threads - 1, handles, workers) : 0;
        if (threads_used != nullptr)
            *threads_used = 1 + started;
        take_blocks(job, works[0], true);
        wait_for_workers(job);
        for (int t = 0; t < started; ++t)
            pthread_join(handles[t], nullptr);
    }
    pthread_cond_destroy(&job.changed);
    pthread_mutex_destroy(&job.lock);

    if (job.failed.load())
        return GSL_EFAILED; // the failing cell has made the grid's report
    if (job.done.load() < job.total)
        return TBSM_ECANCELLED;
    // A stop asked for when no cell was left to start came too late; the
    // grid is complete, and the host still learns so.
    if (progress != nullptr && job.reported != job.total)
        progress(job.total, job.total, ctx);
    return GSL_SUCCESS;
}

} // namespace tbsm

extern "C" TBSM_API int tbsm_compute_Omega_data_parallel(
    int n, double *pa_grid, double *pb_grid, double *bound_a, double *bound_b, double *ka_grid,
    double *kb_grid, double *omega_a, double *omega_b, const tbsm_params *params,
    tbsm_work *const *works, int n_works, tbsm_progress_fn progress, void *ctx)
{
    if (n_works < 1)
        TBSM_ERROR("No work area for the objective grid", GSL_EFAILED);

    double k_glob;
    if (tbsm_find_k_fcl_global_ubound(&k_glob, params, works[0]) != GSL_SUCCESS)
        TBSM_ERROR("Failed computing k global upper bound", GSL_EFAILED);
    if (n <= 0)
        return GSL_SUCCESS;

    const double step = tbsm::grid_step(n);
    if (tbsm::omega_bounds(n, step, nullptr, k_glob, bound_a, bound_b, params, works[0]) != GSL_SUCCESS)
        return GSL_EFAILED; // omega_bounds has made the grid's report
    const int status =
        tbsm::omega_cells_parallel(n, step, nullptr, pa_grid, pb_grid, bound_a, bound_b, ka_grid,
                                   kb_grid, omega_a, omega_b, params, works, n_works, progress,
                                   ctx);
    if (status == TBSM_ECANCELLED)
        TBSM_ERROR("Objective grid cancelled by the progress callback", TBSM_ECANCELLED);
    return status;
}

extern "C" TBSM_API int tbsm_grid_threads(long cells, const tbsm_work *work, int n_works)
{
    if (cells < 1 || n_works < 1)
        return 0;
    return tbsm::omega_share(cells, work, n_works).threads;
}
