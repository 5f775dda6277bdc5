// Values and memory: what other subsystems may call.
#ifndef VESK_MEMORY_MEMORY_H
#define VESK_MEMORY_MEMORY_H

#include "vesk/misc.h"
#include "vesk/state.h"

#include <cstddef>

namespace vesk {

// Overflow-checked size arithmetic for every allocation size that may come
// from outside input: on a 32-bit host a wrapped sum allocates a tiny block
// that is then filled with the full amount.
inline bool add_overflows(size_t a, size_t b, size_t *sum) { return __builtin_add_overflow(a, b, sum); }
inline bool mul_overflows(size_t a, size_t b, size_t *product)
{
  return __builtin_mul_overflow(a, b, product);
}

}  // namespace vesk

#endif
