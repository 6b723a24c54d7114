// The certified equilibria of one benchmark record at the research
// setting, and an objective grid of n = 21 on it, for counting
// instructions:
//
//   tbsm_profile_equilibria RECORD
//
// RECORD indexes bench/equilibrium_records.h.  scripts/bench.sh runs it
// under callgrind twice, collecting inside tbsm_equilibria and inside
// tbsm_compute_Omega_data, and prints the ratio.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "equilibrium_records.h"

int main(int argc, char **argv)
{
    int count;
    const tbsm_bench::EquilibriumRecord *records = tbsm_bench::equilibrium_records(&count);
    const int r = argc == 2 ? std::atoi(argv[1]) : -1;
    if (r < 0 || r >= count) {
        std::fprintf(stderr, "usage: %s RECORD, 0 <= RECORD < %d\n", argv[0], count);
        return 2;
    }
    gsl_set_error_handler(&errhandler);
    tbsm_bench::Work work;
    tbsm_bench::research_setting(work.get());
    tbsm_equilibrium found[8];
    int n_found = 0;
    const int status = tbsm_equilibria(found, 8, &n_found, &records[r].params, work.get());
    constexpr int n = 21;
    constexpr std::size_t cells = static_cast<std::size_t>(n) * n;
    std::vector<double> pa(cells), pb(cells), ka(cells), kb(cells), oa(cells), ob(cells);
    std::vector<double> bound_a(n), bound_b(n);
    const int grid = tbsm_compute_Omega_data(n, pa.data(), pb.data(), bound_a.data(),
                                             bound_b.data(), ka.data(), kb.data(), oa.data(),
                                             ob.data(), &records[r].params, work.get());
    std::printf("%s: %d equilibria, status %d; grid status %d\n", records[r].name, n_found,
                status, grid);
    return status == 0 && grid == 0 ? 0 : 1;
}
