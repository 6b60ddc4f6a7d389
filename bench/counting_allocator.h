// The program's heap allocation functions, replaced by ones that count the
// allocations a thread makes while it asks for counting.
#pragma once

#include <cstdint>

namespace corvel::bench {

void count_allocations_on_this_thread(bool on);
void reset_counted_allocations();
std::uint64_t counted_allocations();

}  // namespace corvel::bench
