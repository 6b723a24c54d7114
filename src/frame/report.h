// The report chain.
//
// Every failure the library detects is made known by one call of
// gsl_error(reason, "tbsm", line, status): the reason text, the model
// source's name, the line of the reporting statement and the status.  A
// level whose callee failed adds its own report with GSL_EFAILED, so one
// failure yields one report per level, innermost first.
#ifndef TBSM_FRAME_REPORT_H
#define TBSM_FRAME_REPORT_H

#include <gsl/gsl_errno.h>

namespace tbsm {

// Name under which every report of the library is filed.
inline constexpr const char *report_file = "tbsm";

inline int report(const char *reason, int line, int status)
{
    gsl_error(reason, report_file, line, status);
    return status;
}

} // namespace tbsm

// Report and return the status from the enclosing function, as GSL_ERROR.
#define TBSM_ERROR(reason, status) return ::tbsm::report((reason), __LINE__, (status))

// Report without returning (a level that makes two reports, or a target
// function that returns NaN instead of a status).
#define TBSM_REPORT(reason, status) (void)::tbsm::report((reason), __LINE__, (status))

#endif
