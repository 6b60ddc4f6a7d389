/*
 * Serves the program's allocations from malloc and free, and adds to one atomic total for those
 * made by a thread whose own flag is on.
 */
#include "counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The array, nothrow and sized forms reach these through the library's
// defaults.
void* operator new(std::size_t size) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would pass for exhausted memory, so one byte is requested
  // instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvel::bench {

void count_allocations_on_this_thread(bool on) { counting = on; }
void reset_counted_allocations() { allocations.store(0, std::memory_order_relaxed); }
std::uint64_t counted_allocations() { return allocations.load(std::memory_order_relaxed); }

}  // namespace corvel::bench
