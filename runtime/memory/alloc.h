// Allocation in the heap.
#ifndef VESK_MEMORY_ALLOC_H
#define VESK_MEMORY_ALLOC_H

#include "vesk/value.h"

extern "C" {
// A string value with the bytes of s, without its NUL.
VESK_API value vesk_copy_string(const char *s);
}

#endif
