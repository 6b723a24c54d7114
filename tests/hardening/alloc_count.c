// Replacement malloc family that counts calls while a window is open.
// glibc keeps its allocator reachable as __libc_malloc and friends, so the
// replacements only count and forward: memory from either side may be
// released by the other.
#include "alloc_count.h"

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
void *__libc_memalign(size_t alignment, size_t size);

static atomic_int counting;
static atomic_long allocations;
static atomic_long releases_seen;

static void note(atomic_long *counter)
{
    if (atomic_load_explicit(&counting, memory_order_relaxed))
        atomic_fetch_add_explicit(counter, 1, memory_order_relaxed);
}

void alloc_window_open(void)
{
    atomic_store(&allocations, 0);
    atomic_store(&releases_seen, 0);
    atomic_store(&counting, 1);
}

long alloc_window_close(long *releases)
{
    atomic_store(&counting, 0);
    if (releases)
        *releases = atomic_load(&releases_seen);
    return atomic_load(&allocations);
}

void *malloc(size_t size)
{
    note(&allocations);
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    note(&allocations);
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
    note(&allocations);
    return __libc_realloc(ptr, size);
}

void free(void *ptr)
{
    if (ptr)
        note(&releases_seen);
    __libc_free(ptr);
}

void *memalign(size_t alignment, size_t size)
{
    note(&allocations);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    note(&allocations);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    note(&allocations);
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = __libc_memalign(alignment, size);
    if (p == NULL)
        return ENOMEM;
    *out = p;
    return 0;
}
