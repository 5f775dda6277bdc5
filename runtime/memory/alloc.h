// Allocation in the heap: what other subsystems may call beyond vesk/alloc.h.
#ifndef VESK_MEMORY_ALLOC_H
#define VESK_MEMORY_ALLOC_H

#include "gc/minor_gc.h"
#include "vesk/alloc.h"

extern "C" {

// Major-heap block of wosize fields (fields not initialised), or null when
// the heap cannot provide it. Does not report to the memory profiler.
VESK_API value vesk_alloc_major_block_noexc(mlsize_t wosize, tag_t tag);

}  // extern "C"

namespace vesk {

// The minor fast path from native code: a subtraction, a comparison and a store.
inline value alloc_small(mlsize_t wosize, tag_t tag, int flags = VESK_ALLOC_TRACK)
{
  struct Vesk_state *s = Vesk_state;
  uintptr_t whsize_bsz = (uintptr_t(wosize) + 1) * sizeof(value);
  s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - whsize_bsz);
  if (uintptr_t(s->young_ptr) < uintptr_t(VESK_YOUNG_LIMIT_NOW())) [[unlikely]]
    vesk_alloc_small_dispatch(vesk_intnat(wosize), flags, 1, nullptr);
  *reinterpret_cast<header_t *>(s->young_ptr) = VESK_MAKE_HEADER(wosize, tag, WHITE);
  return value(s->young_ptr + 1);
}

// The write barrier's common cases without a call: a store into a young
// block, or of an integer or old pointer over an integer while not marking.
void modify_slow(value *fp, value v);
inline void modify(value *fp, value v)
{
  if (is_young(value(fp))) {
    *fp = v;
    return;
  }
  modify_slow(fp, v);
}

}  // namespace vesk

#endif
