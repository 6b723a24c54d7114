// How the parallel grid scales with its threads, against independent
// processes on the same machine: the research setting (closed form, fast
// search, 1e-12) on the baseline record.
//
//   tbsm_scaling threads N K REPS    the parallel grid of N values on K
//                                    threads, REPS timed calls after one
//                                    untimed call
//   tbsm_scaling processes N K REPS  K processes at once, each computing
//                                    the grid on one thread REPS times
//                                    after one untimed call (they start
//                                    their timed calls together)
//
// Prints one line: the mode, N, K, the median and the fastest wall-clock
// seconds per grid (for processes: the median over every process's
// calls, and the fastest process's median); for threads also, per grid,
// the process's user and system CPU seconds and its voluntary and
// involuntary context switches over the timed calls (where the time goes
// that an instruction profile does not show: waits in the kernel, cores
// handed to other work).  scripts/bench_scaling.sh runs
// the table.  Only exports every earlier build has are called, so the same
// program times an older library through LD_LIBRARY_PATH.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support.h"

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// The grid's arrays and K research-setting work areas.
struct Grid {
    Grid(int n, int k)
        : n(n), cells(static_cast<std::size_t>(n) * n), pa(cells), pb(cells), ka(cells),
          kb(cells), oa(cells), ob(cells), bound_a(n), bound_b(n), works(k)
    {
        for (tbsm_bench::Work &w : works) {
            if (tbsm_work_set_engine(w.get(), TBSM_ENGINE_CLOSED_FORM) != 0 ||
                tbsm_work_set_search(w.get(), TBSM_SEARCH_FAST) != 0) {
                std::fprintf(stderr, "tbsm_scaling: the research setting was refused\n");
                std::exit(1);
            }
            w.get()->epsabs = w.get()->epsrel = 1e-12;
            areas.push_back(w.get());
        }
    }
    // Seconds of one call.
    double timed()
    {
        const double start = now();
        const int status = tbsm_compute_Omega_data_parallel(
            n, pa.data(), pb.data(), bound_a.data(), bound_b.data(), ka.data(), kb.data(),
            oa.data(), ob.data(), &tbsm_bench::baseline(), areas.data(),
            static_cast<int>(areas.size()), nullptr, nullptr);
        const double seconds = now() - start;
        if (status != 0) {
            std::fprintf(stderr, "tbsm_scaling: the grid failed (%d)\n", status);
            std::exit(1);
        }
        return seconds;
    }
    int n;
    std::size_t cells;
    std::vector<double> pa, pb, ka, kb, oa, ob, bound_a, bound_b;
    std::vector<tbsm_bench::Work> works;
    std::vector<tbsm_work *> areas;
};

int processes(int n, int k, int reps)
{
    int ready[2], go[2], results[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results) != 0)
        return 1;
    std::vector<pid_t> children;
    for (int c = 0; c < k; ++c) {
        const pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            Grid grid(n, 1);
            grid.timed();
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
                _exit(1);
            std::vector<double> s;
            for (int r = 0; r < reps; ++r)
                s.push_back(grid.timed());
            const std::size_t bytes = s.size() * sizeof(double);
            _exit(write(results[1], s.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1);
        }
        children.push_back(pid);
    }
    char byte;
    for (int c = 0; c < k; ++c)
        if (read(ready[0], &byte, 1) != 1)
            return 1;
    const std::vector<char> bytes(static_cast<std::size_t>(k), 1);
    if (write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return 1;
    std::vector<double> all, medians;
    for (int c = 0; c < k; ++c) {
        std::vector<double> s(static_cast<std::size_t>(reps));
        const std::size_t size = s.size() * sizeof(double);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t r = read(results[0], reinterpret_cast<char *>(s.data()) + got,
                                   size - got);
            if (r <= 0)
                return 1;
            got += static_cast<std::size_t>(r);
        }
        all.insert(all.end(), s.begin(), s.end());
        medians.push_back(median(s));
    }
    int failed = 0;
    for (const pid_t pid : children) {
        int status;
        waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (failed != 0)
        return 1;
    std::printf("processes %d %d %.6f %.6f\n", n, k, median(all),
                *std::min_element(medians.begin(), medians.end()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int n = argc == 5 ? std::atoi(argv[2]) : 0;
    const int k = argc == 5 ? std::atoi(argv[3]) : 0;
    const int reps = argc == 5 ? std::atoi(argv[4]) : 0;
    const bool threads = argc == 5 && std::strcmp(argv[1], "threads") == 0;
    if (!(threads || (argc == 5 && std::strcmp(argv[1], "processes") == 0)) || n < 1 ||
        n > 2000 || k < 1 || k > 64 || reps < 1) {
        std::fprintf(stderr, "usage: %s threads|processes N K REPS\n", argv[0]);
        return 2;
    }
    gsl_set_error_handler(&errhandler);
    if (!threads)
        return processes(n, k, reps);
    Grid grid(n, k);
    grid.timed(); // lets glibc set up the threads' stacks once
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    std::vector<double> s;
    for (int r = 0; r < reps; ++r)
        s.push_back(grid.timed());
    getrusage(RUSAGE_SELF, &after);
    const auto seconds = [](const timeval &a, const timeval &b) {
        return static_cast<double>(b.tv_sec - a.tv_sec) + 1e-6 * static_cast<double>(b.tv_usec - a.tv_usec);
    };
    std::printf("threads %d %d %.6f %.6f %.6f %.6f %.1f %.1f\n", n, k, median(s),
                *std::min_element(s.begin(), s.end()),
                seconds(before.ru_utime, after.ru_utime) / reps,
                seconds(before.ru_stime, after.ru_stime) / reps,
                static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / reps,
                static_cast<double>(after.ru_nivcsw - before.ru_nivcsw) / reps);
    return 0;
}
