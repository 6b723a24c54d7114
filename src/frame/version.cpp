// The library's version, from the top-level VERSION file through CMake, so
// that a host can record which library produced its results.
#include "tbsm.h"

extern "C" TBSM_API const char *tbsm_version(void)
{
    return TBSM_VERSION_STRING;
}
