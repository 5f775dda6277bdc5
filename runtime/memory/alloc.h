// Allocation in the heap: what other subsystems may call beyond vesk/alloc.h.
#ifndef VESK_MEMORY_ALLOC_H
#define VESK_MEMORY_ALLOC_H

#include "gc/freelist.h"
#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "interp/signals.h"
#include "vesk/alloc.h"

extern "C" {

// Major-heap block of wosize fields (fields not initialised), or null when
// the heap cannot provide it. Does not report to the memory profiler.
VESK_INTERNAL value vesk_alloc_major_block_noexc(mlsize_t wosize, tag_t tag);

}  // extern "C"

namespace vesk {

// young_limit through a volatile access of the given state record: it is
// re-read on every allocation, since a signal handler may lower it.
inline uintptr_t young_limit_now(struct Vesk_state *s)
{
  return uintptr_t(*reinterpret_cast<value *volatile *>(&s->young_limit));
}

// The rest of vesk_alloc_major_block_noexc when the free list has no room:
// grows the heap once and retries.
value alloc_major_block_after_growth(mlsize_t wosize, tag_t tag);

// The header and the accounting of a block just taken from the free list.
inline value finish_major_block(header_t *hp, mlsize_t wosize, tag_t tag)
{
  *hp = VESK_MAKE_HEADER(wosize, tag, allocation_color(hp));
  vesk_allocated_words += wosize + 1;
  if (vesk_allocated_words > Vesk_state->minor_heap_wsz) vesk_request_major_slice();
  return value(hp + 1);
}

// vesk_alloc_major_block_noexc, inline for the promoter, which calls it for
// every surviving block.
inline value alloc_major_block_noexc(mlsize_t wosize, tag_t tag)
{
  if (wosize > MAX_WOSIZE) [[unlikely]] return 0;
  header_t *hp = vesk_fl_p_allocate_local(wosize);
  if (hp == nullptr) [[unlikely]] return alloc_major_block_after_growth(wosize, tag);
  return finish_major_block(hp, wosize, tag);
}

// The minor fast path from native code: a subtraction, a comparison and a store.
inline value alloc_small(mlsize_t wosize, tag_t tag, int flags = VESK_ALLOC_TRACK)
{
  struct Vesk_state *s = Vesk_state;
  uintptr_t whsize_bsz = (uintptr_t(wosize) + 1) * sizeof(value);
  s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - whsize_bsz);
  if (uintptr_t(s->young_ptr) < young_limit_now(s)) [[unlikely]]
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
