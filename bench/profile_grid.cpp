// One serial objective grid on the baseline record, for profiling:
//
//   tbsm_profile_grid [N [ENGINE SEARCH TOL]]
//
// N grid values per axis (default 21); the work area's engine (0 the
// quadrature, 1 the closed form), period-2 threshold search (0 Brent,
// 1 fast) and tolerance (epsabs = epsrel), by default the library's.
// scripts/bench.sh runs it under callgrind with collection on only inside
// tbsm_compute_Omega_data.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support.h"

int main(int argc, char **argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 21;
    if (n < 1 || n > 1000 || (argc != 2 && argc != 5 && argc != 1)) {
        std::fprintf(stderr, "usage: %s [N [ENGINE SEARCH TOL]], 1 <= N <= 1000\n", argv[0]);
        return 2;
    }
    gsl_set_error_handler(&errhandler);
    const std::size_t cells = static_cast<std::size_t>(n) * n;
    std::vector<double> pa(cells), pb(cells), ka(cells), kb(cells), oa(cells), ob(cells);
    std::vector<double> bound_a(n), bound_b(n);
    tbsm_bench::Work work;
    if (argc == 5) {
        if (tbsm_work_set_engine(work.get(), std::atoi(argv[2])) != 0 ||
            tbsm_work_set_search(work.get(), std::atoi(argv[3])) != 0)
            return 2;
        work.get()->epsabs = work.get()->epsrel = std::atof(argv[4]);
    }
    const int status = tbsm_compute_Omega_data(n, pa.data(), pb.data(), bound_a.data(),
                                               bound_b.data(), ka.data(), kb.data(), oa.data(),
                                               ob.data(), &tbsm_bench::baseline(), work.get());
    std::printf("grid %d x %d: status %d\n", n, n, status);
    return status == 0 ? 0 : 1;
}
