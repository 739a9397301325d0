#include "heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Kept in a file of its own: where these replacements are visible to the
// callers' inlining, g++ takes free() for a mismatched deallocation.

namespace {

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

}  // namespace

int64_t HeapBytes() { return live.load(); }
int64_t HeapPeak() { return peak.load(); }
void ResetHeapPeak() { peak.store(live.load()); }

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = live.fetch_add(size) + size;
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p) live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
