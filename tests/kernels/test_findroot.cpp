/*
 * Checks tbsm::findroot through everything a caller can observe: the status, the root, the text on
 * stderr, the chain of reports and the number of target evaluations. Each test hands a function to
 * search(), which runs it through call_target so that evaluations are counted, and keeps the
 * stderr text in debug. On failure the root must still hold the sentinel, so the tests reset it
 * wherever an earlier search could have changed it.
 */
#include <cmath>
#include <limits>
#include <string>

#include "kernels/kernels.h"
#include "support/reports.h"

using tbsm_test::ChainIs;
using tbsm_test::ReportCapture;
using tbsm_test::sentinel;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A target with a counter of its evaluations.
struct Target {
    // A plain function pointer, so only lambdas without captures convert to it.
    double (*f)(double);
    int evaluations = 0;
};

double call_target(double x, void *p)
{
    auto *t = static_cast<Target *>(p);
    ++t->evaluations;
    return t->f(x);
}

// Each test gets a new fixture and its own work, so a tolerance or iteration limit changed in one
// test cannot reach the next.
class FindRoot : public ::testing::Test {
protected:
    void SetUp() override { work = tbsm_work_alloc(); }
    void TearDown() override { tbsm_work_free(work); }

    // Restarts the evaluation count but leaves root and capture as they are: a caller that
    // searches repeatedly must reset those itself.
    int search(double (*f)(double), double x0, double x1)
    {
        target.f = f;
        target.evaluations = 0;
        ::testing::internal::CaptureStderr();
        const int status = tbsm::findroot(work, call_target, &target, x0, x1, &root);
        debug = ::testing::internal::GetCapturedStderr();
        return status;
    }

    tbsm_work *work = nullptr;
    Target target;
    double root = sentinel;
    std::string debug;
    ReportCapture capture;
};

} // namespace

TEST_F(FindRoot, ConvergesToTheSolverEstimateWithinTheIntervalTest)
{
    EXPECT_EQ(search([](double x) { return x * x - 2.0; }, 0.0, 3.0), GSL_SUCCESS);
    EXPECT_NEAR(root, std::sqrt(2.0), 1e-5 * (1 + std::sqrt(2.0)));
    EXPECT_TRUE(capture.reports().empty());
    EXPECT_EQ(debug, "");
    // two end values, two more inside the solver's set-up, one per iteration
    EXPECT_GE(target.evaluations, 5);
    EXPECT_LE(target.evaluations, 4 + 64);
}

TEST_F(FindRoot, ExactZeroAtAnEndIsReturnedWithoutTheSolver)
{
    // The expected count of 2 holds even where fn(x0) is 0, so both ends are evaluated whichever
    // of them is the root.
    struct Case {
        double (*f)(double);
        double expected;
    } cases[] = {
        {[](double x) { return x; }, 0.0},                          // fn(x0) = 0
        {[](double x) { return x * (x - 2.0); }, 0.0},              // both ends 0: x0 first
        {[](double x) { return x == 0.0 ? kNaN : x - 2.0; }, 2.0},   // NaN at x0, 0 at x1
    };
    for (const Case &c : cases) {
        root = sentinel;
        EXPECT_EQ(search(c.f, 0.0, 2.0), GSL_SUCCESS);
        EXPECT_EQ(root, c.expected);
        EXPECT_EQ(target.evaluations, 2); // the solver never evaluated
        EXPECT_TRUE(capture.reports().empty());
    }
}

// Failures at the solver's initialisation: the debug line, GSL's own
// report, ours with GSL's status; the root untouched.
TEST_F(FindRoot, InitialisationFailures)
{
    // The debug line shows the end values as computed: for x * x + 1 on [-1, 2] they are 2 and 5,
    // which bracket no sign change.
    struct Case {
        const char *name;
        double (*f)(double);
        double x0, x1;
        int status;
        const char *debug;
    } cases[] = {
        {"reversed bracket", [](double x) { return x; }, 1.0, -2.0, GSL_EINVAL,
         "# error debug: x0 = 1, y0 = 1; x1 = -2, y1 = -2\n"},
        {"same sign", [](double x) { return x * x + 1.0; }, -1.0, 2.0, GSL_EINVAL,
         "# error debug: x0 = -1, y0 = 2; x1 = 2, y1 = 5\n"},
        {"NaN at an end", [](double x) { return x < 0 ? kNaN : x - 0.5; }, -1.0, 2.0, GSL_EBADFUNC,
         "# error debug: x0 = -1, y0 = nan; x1 = 2, y1 = 1.5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        root = sentinel;
        EXPECT_EQ(search(c.f, c.x0, c.x1), c.status);
        EXPECT_EQ(root, sentinel);
        EXPECT_EQ(debug, c.debug);
        EXPECT_TRUE(ChainIs(capture.reports(),
                            {{"*", c.status}, {"root solver could not be initialized", c.status}}));
    }
}

TEST_F(FindRoot, NaNInsideTheBracketFailsTheIteration)
{
    // Both ends are finite and of opposite sign (-1 and 2), so initialisation succeeds and prints
    // no debug line; the NaN appears only once a step lands inside (-0.9, 0.9).
    EXPECT_EQ(search([](double x) { return std::fabs(x) < 0.9 ? kNaN : x; }, -1.0, 2.0),
              GSL_EBADFUNC);
    EXPECT_EQ(root, sentinel);
    EXPECT_EQ(debug, "");
    EXPECT_TRUE(ChainIs(capture.reports(),
                        {{"*", GSL_EBADFUNC}, {"root solver iteration failed", GSL_EBADFUNC}}));
}

TEST_F(FindRoot, IterationsRunOutAfterExactlyMaxIter)
{
    work->epsabs = 0.0;
    work->epsrel = 1e-300; // unattainable: every test says "continue"
    // A limit of -3, 0 or 1 still runs one iteration, giving 5 evaluations; a limit of 5 gives 9.
    for (int max_iter : {-3, 0, 1, 5}) {
        capture.clear();
        work->max_iter = max_iter;
        EXPECT_EQ(search([](double x) { return std::exp(x) - 2.0; }, -1.0, 3.0), GSL_CONTINUE);
        EXPECT_EQ(root, sentinel);
        // 2 end values + 2 in the set-up + one per iteration, at least one
        EXPECT_EQ(target.evaluations, 4 + std::max(max_iter, 1)) << max_iter;
        EXPECT_TRUE(ChainIs(capture.reports(),
                            {{"root solver iterations failed to converge", GSL_CONTINUE}}));
    }
}

TEST_F(FindRoot, ABadToleranceStopsAtOnceWithItsStatus)
{
    // A negative tolerance is refused by the interval test, not by the set-up, so its status
    // replaces GSL_CONTINUE under the same final message.
    work->epsrel = -1.0;
    EXPECT_EQ(search([](double x) { return x - 0.25; }, -1.0, 3.0), GSL_EBADTOL);
    EXPECT_EQ(root, sentinel);
    EXPECT_EQ(target.evaluations, 5); // one iteration, then the test refuses
    EXPECT_TRUE(ChainIs(capture.reports(), {{"*", GSL_EBADTOL},
                                            {"root solver iterations failed to converge",
                                             GSL_EBADTOL}}));
}
