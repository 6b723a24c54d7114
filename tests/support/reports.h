// Test support: capturing the report chain, and the parameter records the
// tests share.
#ifndef TBSM_TEST_REPORTS_H
#define TBSM_TEST_REPORTS_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tbsm.h"

namespace tbsm_test {

// One call of gsl_error as the installed handler saw it.
struct Report {
    std::string reason;
    std::string file;
    int line;
    int status;
};

// Installs a handler that records every report for its lifetime, and
// restores the previous handler afterwards.
class ReportCapture {
public:
    ReportCapture();
    ~ReportCapture();
    ReportCapture(const ReportCapture &) = delete;
    ReportCapture &operator=(const ReportCapture &) = delete;

    const std::vector<Report> &reports() const;
    void clear();

private:
    gsl_error_handler_t *previous_;
};

// The bundled baseline record.
tbsm_params baseline();

// A fixture with a fresh work area, the baseline record and the report
// chain captured for the test's lifetime.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override { work = tbsm_work_alloc(); }
    void TearDown() override { tbsm_work_free(work); }

    tbsm_params params = baseline();
    tbsm_work *work = nullptr;
    ReportCapture capture;
};

// An expected report: reason and status.  File "tbsm" and a positive line
// are checked for every report that is not GSL's own.
struct Expected {
    std::string reason;
    int status;
};

// Checks the captured chain against the expectation, in order.  An
// expected reason of "*" matches any report from GSL itself (any file but
// "tbsm"), whose wording is GSL's.
::testing::AssertionResult ChainIs(const std::vector<Report> &got,
                                   const std::vector<Expected> &want);

// The bundled baseline record.
tbsm_params baseline();

// The period-2 capitalisation at threshold t from the map coefficients:
// ratio ((cap + I) - 1)/Lambda2 + 1, or level (((cap + I) - 1) + Lambda2) size.
double capitalisation(double a, double b, double t, int ratio, double cap, double size,
                      const tbsm_params &params, tbsm_work *work);

// Bits of a double, for bit-for-bit comparisons that treat NaN as a value.
bool same_bits(double x, double y);

// A value no computation produces: pre-filled outputs must keep it.
constexpr double sentinel = -12345.678;

} // namespace tbsm_test

#endif
