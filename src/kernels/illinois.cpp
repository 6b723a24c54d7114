// Regula falsi with the Illinois modification.  Plain regula falsi keeps
// one end for ever where the function is convex across the bracket and
// converges linearly; halving the kept end's value moves the secant's root
// past the root every other step or so, which gives superlinear
// convergence (order about 1.44) with one evaluation per step.
#include "kernels/kernels.h"

namespace tbsm {

double illinois::point() const
{
    const double u = (a * fb - b * fa) / (fb - fa);
    return u > a && u < b ? u : 0.5 * (a + b);
}

void illinois::update(double u, double fu, bool at_a)
{
    if (at_a) {
        a = u;
        fa = fu;
        if (kept == -1)
            fb *= 0.5;
        kept = -1;
    } else {
        b = u;
        fb = fu;
        if (kept == 1)
            fa *= 0.5;
        kept = 1;
    }
}

} // namespace tbsm
