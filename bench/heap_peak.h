#pragma once
// Heap bytes held by the whole program (operator new replaced), and the
// most held since the last ResetHeapPeak().

#include <cstdint>

int64_t HeapBytes();
int64_t HeapPeak();
void ResetHeapPeak();
