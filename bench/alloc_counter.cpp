#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Kept in a file of its own: where these replacements are visible to the
// callers' inlining, g++ takes free() for a mismatched deallocation.

namespace {
std::atomic<uint64_t> allocations{0};
}

uint64_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
