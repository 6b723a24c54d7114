// Test main: GSL's default handler would abort the test binary at the
// first report, so every test runs with a handler that returns.  Tests that
// inspect reports install a ReportCapture on top of it.
#include <gtest/gtest.h>

#include "tbsm.h"

int main(int argc, char **argv)
{
    gsl_set_error_handler_off();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
