// A counting allocator for the benchmark programs: the process's malloc
// family, forwarded to glibc's own entry points, with every allocation
// counted.  Defined in the executable, these interpose the allocator of
// every library in the process, the model library and GSL included.
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "support.h"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *ptr, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *ptr);
}

namespace {

std::atomic<long> allocated{0};

void *counted(void *block)
{
    allocated.fetch_add(1, std::memory_order_relaxed);
    return block;
}

} // namespace

long tbsm_bench::allocations() { return allocated.load(std::memory_order_relaxed); }

extern "C" {

void *malloc(std::size_t size) { return counted(__libc_malloc(size)); }
void *calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }
void *realloc(void *ptr, std::size_t size) { return counted(__libc_realloc(ptr, size)); }
void free(void *ptr) { __libc_free(ptr); }
void *memalign(std::size_t alignment, std::size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr)
        return ENOMEM;
    *out = counted(block);
    return 0;
}

} // extern "C"
