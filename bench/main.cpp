// The benchmark program: reports dropped (a benchmark that fails says so
// through its status), then Google Benchmark's own main.
#include <benchmark/benchmark.h>

#include "tbsm.h"

int main(int argc, char **argv)
{
    gsl_set_error_handler_off();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
