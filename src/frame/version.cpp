// The library's version, from the top-level VERSION file through CMake, so
// that a host can record which library produced its results.
#include "tbsm.h"
#include "tbsm_source_commit.h"  // generated at every build (cmake/source_commit.cmake)

extern "C" TBSM_API const char *tbsm_version(void)
{
    return TBSM_VERSION_STRING;
}

extern "C" TBSM_API const char *tbsm_source_commit(void)
{
    return TBSM_SOURCE_COMMIT;
}
