/*
 * Records GSL error reports in one list and compares them with an expected chain, next to small
 * numeric helpers shared by the model tests. Constructing a capture installs the handler and
 * empties the list, each report is then appended in order, and destruction puts the earlier
 * handler back.
 */
#include "support/reports.h"

#include "support/baseline_params.h"

#include <cstring>
#include <sstream>

namespace tbsm_test {

namespace {

// Shared by all captures because a GSL handler is a plain function with no context argument; a
// nested capture therefore clears the outer one's reports.
std::vector<Report> captured;

void capture_handler(const char *reason, const char *file, int line, int status)
{
    // A std::string must not be built from a null pointer, so null becomes empty text.
    captured.push_back({reason ? reason : "", file ? file : "", line, status});
}

} // namespace

ReportCapture::ReportCapture() : previous_(gsl_set_error_handler(&capture_handler))
{
    captured.clear();
}

// Nested captures must end in reverse order, or a stale handler is reinstated.
ReportCapture::~ReportCapture() { gsl_set_error_handler(previous_); }

const std::vector<Report> &ReportCapture::reports() const { return captured; }

void ReportCapture::clear() { captured.clear(); }

::testing::AssertionResult ChainIs(const std::vector<Report> &got,
                                   const std::vector<Expected> &want)
{
    std::ostringstream all;
    for (const Report &r : got)
        all << "\n    " << r.file << "(" << r.line << "): " << r.reason << " [" << r.status << "]";
    // Equal sizes are settled first, which keeps got[i] in range below.
    if (got.size() != want.size())
        return ::testing::AssertionFailure()
               << "expected " << want.size() << " reports, got " << got.size() << ":" << all.str();
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Report &r = got[i];
        if (want[i].reason == "*") {
            if (r.file == "tbsm")
                return ::testing::AssertionFailure()
                       << "report " << i << " should be GSL's own:" << all.str();
        } else if (r.reason != want[i].reason || r.file != "tbsm" || r.line <= 0) {
            return ::testing::AssertionFailure()
                   << "report " << i << " should be tbsm's \"" << want[i].reason << "\":" << all.str();
        }
        // The status is compared for wildcard entries too.
        if (r.status != want[i].status)
            return ::testing::AssertionFailure() << "report " << i << " should have status "
                                                 << want[i].status << ":" << all.str();
    }
    return ::testing::AssertionSuccess();
}

tbsm_params baseline()
{
    const tbsm_params p = TBSM_BASELINE_PARAMS;
    return p;
}

double capitalisation(double a, double b, double t, int ratio, double cap, double size,
                      const tbsm_params &params, tbsm_work *work)
{
    double I, K, L, Lambda2;
    EXPECT_EQ(tbsm_map_coefs(a, b, t, &I, &K, &L, &Lambda2, nullptr, &params, work), GSL_SUCCESS);
    const double v = (cap + I) - 1;
    // With v = 0.1, Lambda2 = 0.5 and size = 3, the ratio is 1.2 and the level 1.8.
    return ratio ? v / Lambda2 + 1 : (v + Lambda2) * size;
}

// Unlike ==, this tells 0.0 from -0.0.
bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

} // namespace tbsm_test
