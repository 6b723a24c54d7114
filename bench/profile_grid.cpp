// One serial objective grid on the baseline record, for profiling:
//
//   tbsm_profile_grid [N]      (default 21)
//
// scripts/bench.sh runs it under callgrind with collection on only inside
// tbsm_compute_Omega_data.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support.h"

int main(int argc, char **argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 21;
    if (n < 1 || n > 1000) {
        std::fprintf(stderr, "usage: %s [N], 1 <= N <= 1000\n", argv[0]);
        return 2;
    }
    gsl_set_error_handler(&errhandler);
    const std::size_t cells = static_cast<std::size_t>(n) * n;
    std::vector<double> pa(cells), pb(cells), ka(cells), kb(cells), oa(cells), ob(cells);
    std::vector<double> bound_a(n), bound_b(n);
    tbsm_bench::Work work;
    const int status = tbsm_compute_Omega_data(n, pa.data(), pb.data(), bound_a.data(),
                                               bound_b.data(), ka.data(), kb.data(), oa.data(),
                                               ob.data(), &tbsm_bench::baseline(), work.get());
    std::printf("grid %d x %d: status %d\n", n, n, status);
    return status == 0 ? 0 : 1;
}
