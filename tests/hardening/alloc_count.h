// Heap-call counter of the allocation test.  The test executable defines
// malloc, calloc, realloc, free and the aligned allocators itself; the
// dynamic linker binds every caller in the process to them (the libraries'
// and GSL's calls included), and they forward to glibc's allocator.
#ifndef TBSM_TEST_ALLOC_COUNT_H
#define TBSM_TEST_ALLOC_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

// Starts counting, from zero, the calls made by any thread.
void alloc_window_open(void);
// Stops counting; returns the allocations (malloc, calloc, realloc and the
// aligned ones) seen since the window opened, and the releases through
// *releases (free of a non-null pointer).
long alloc_window_close(long *releases);

#ifdef __cplusplus
}
#endif

#endif
