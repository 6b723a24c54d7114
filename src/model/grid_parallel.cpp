// The objective grid on several threads.
//
// Once the bounds are known the cells are independent: each reads the
// shared bounds and parameter record and writes its own four elements of
// the n*n arrays.  So the calling thread computes the global bound and the
// 2 n bank bounds on the first work area, exactly as the serial grid does;
// then it and one started thread per further work area take cells one at a
// time from a shared counter in row-major order and evaluate each with
// omega_cell, the serial grid's own cell.  Every cell is computed by the
// same instructions from the same inputs whichever thread takes it, so the
// arrays are bit-identical to the serial grid's.
//
// Handing out single cells keeps every core busy to the end although cells
// differ in cost (the tail search converges faster in some corners than in
// others).  The counter is taken under the mutex that also counts finished
// cells: a lock per cell of dozens of adaptive integrals costs nothing.
//
// The calling thread calls the progress callback after each of its own
// cells, so the callback never runs on a worker, a stop request takes
// effect within a cell, and no extra thread competes for the cores.  When
// it finds no cell left it waits for the workers on a condition variable,
// reporting the cells they complete until the last one has left.
//
// Nothing is allocated here: the thread handles, the mutex, the condition
// variable and the shared state live on the calling thread's stack.
#include <pthread.h>

#include <cstddef>

#include "frame/report.h"
#include "model/model.h"

namespace {

// At most this many threads; work areas beyond it are not used.
constexpr int max_threads = 64;

// Worker stacks.  The cells need a few kilobytes; the rest is room for a
// host's error handler, which runs on the thread that reports.  glibc
// keeps the stacks of joined threads for reuse (up to 40 MiB in all) and
// with them its per-thread bookkeeping, so all 63 of these stay cached and
// a repeated call starts its threads without touching the heap.
constexpr std::size_t worker_stack_size = 512 * 1024;

// State shared by the threads.  The fields from `lock` to `failed` are
// read and written under the lock; the others are written before the first
// worker starts and only read afterwards (`reported` by the calling thread
// alone).
struct grid_job {
    int n;
    double step;
    double *pa_grid;
    double *pb_grid;
    const double *bound_a;
    const double *bound_b;
    double *ka_grid;
    double *kb_grid;
    double *omega_a;
    double *omega_b;
    const tbsm_params *params;
    long total; // n*n cells

    pthread_mutex_t lock;
    pthread_cond_t changed; // a cell is done or a worker has left
    long next;              // first cell not yet handed out
    long done;              // cells completed
    int running;            // workers that have not left
    bool stop;              // start no more cells
    bool failed;            // a cell has failed

    tbsm_progress_fn progress;
    void *ctx;
    long reported; // done at the last call of the callback
};

// A worker's view: the job and its own work area.
struct grid_worker {
    grid_job *job;
    tbsm_work *work;
};

// Calls the callback with the current count, which the calling thread
// holds the lock for; a non-zero return stops the grid.  Returns with the
// lock held again.
void report_progress(grid_job &job)
{
    const long done = job.done;
    job.reported = done;
    pthread_mutex_unlock(&job.lock);
    const int stop = job.progress(done, job.total, job.ctx);
    pthread_mutex_lock(&job.lock);
    if (stop != 0)
        job.stop = true;
}

// Takes cells until none is left or the grid stops; the calling thread
// (on_caller) reports progress after each of its cells.
void take_cells(grid_job &job, tbsm_work *work, bool on_caller)
{
    pthread_mutex_lock(&job.lock);
    while (!job.stop && job.next < job.total) {
        const long cell = job.next++;
        pthread_mutex_unlock(&job.lock);
        const int i = static_cast<int>(cell / job.n);
        const int j = static_cast<int>(cell % job.n);
        const int status = tbsm::omega_cell(job.n, i, j, job.step, job.pa_grid, job.pb_grid,
                                            job.bound_a, job.bound_b, job.ka_grid, job.kb_grid,
                                            job.omega_a, job.omega_b, job.params, work);
        pthread_mutex_lock(&job.lock);
        if (status != GSL_SUCCESS) {
            // The others finish the cell they hold and take no more.
            job.failed = true;
            job.stop = true;
        } else {
            ++job.done;
        }
        if (on_caller) {
            if (job.progress != nullptr && !job.stop)
                report_progress(job);
        } else {
            pthread_cond_signal(&job.changed);
        }
    }
    pthread_mutex_unlock(&job.lock);
}

void *worker_main(void *arg)
{
    const grid_worker &self = *static_cast<grid_worker *>(arg);
    grid_job &job = *self.job;
    take_cells(job, self.work, false);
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

// The calling thread once no cell is left to take: reports each new count
// of completed cells until the last worker has left.
void wait_for_workers(grid_job &job)
{
    pthread_mutex_lock(&job.lock);
    for (;;) {
        if (job.progress != nullptr && !job.stop && job.done != job.reported)
            report_progress(job);
        else if (job.running > 0)
            pthread_cond_wait(&job.changed, &job.lock);
        else
            break;
    }
    pthread_mutex_unlock(&job.lock);
}

} // namespace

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

    grid_job job;
    job.n = n;
    job.step = tbsm::grid_step(n);
    if (tbsm::omega_bounds(n, job.step, k_glob, bound_a, bound_b, params, works[0]) !=
        GSL_SUCCESS)
        return GSL_EFAILED; // omega_bounds has made the grid's report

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
    pthread_mutex_init(&job.lock, nullptr);
    pthread_cond_init(&job.changed, nullptr);
    job.next = 0;
    job.done = 0;
    job.running = 0;
    job.stop = false;
    job.failed = false;
    job.progress = progress;
    job.ctx = ctx;
    job.reported = 0;

    // A first call before any cell: the host learns the total and may stop
    // before a thread is started.
    if (progress != nullptr && progress(0, job.total, ctx) != 0)
        job.stop = true;

    if (!job.stop) {
        const int extra = (n_works < max_threads ? n_works : max_threads) - 1;
        pthread_t threads[max_threads];
        grid_worker workers[max_threads];
        const int started = extra > 0 ? start_workers(job, works + 1, extra, threads, workers) : 0;
        take_cells(job, works[0], true);
        wait_for_workers(job);
        for (int t = 0; t < started; ++t)
            pthread_join(threads[t], nullptr);
    }
    pthread_cond_destroy(&job.changed);
    pthread_mutex_destroy(&job.lock);

    if (job.failed)
        return GSL_EFAILED; // the failing cell has made the grid's report
    if (job.done < job.total)
        TBSM_ERROR("Objective grid cancelled by the progress callback", TBSM_ECANCELLED);
    // A stop asked for when no cell was left to start came too late; the
    // grid is complete, and the host still learns so.
    if (progress != nullptr && job.reported != job.total)
        progress(job.total, job.total, ctx);
    return GSL_SUCCESS;
}
