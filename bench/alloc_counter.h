#pragma once
// Heap allocations made by the whole program so far (operator new replaced).

#include <cstdint>

uint64_t AllocationCount();
