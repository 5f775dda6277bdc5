// Allocation in the heap: what other subsystems may call beyond vesk/alloc.h.
#ifndef VESK_MEMORY_ALLOC_H
#define VESK_MEMORY_ALLOC_H

#include "memory/memory.h"
#include "vesk/alloc.h"

namespace vesk {

// young_limit through a volatile access of the given state record: it is
// re-read on every allocation, since a signal handler may lower it.
inline uintptr_t young_limit_now(struct Vesk_state *s)
{
  return uintptr_t(*reinterpret_cast<value *volatile *>(&s->young_limit));
}

// The minor fast path from native code: a subtraction, a comparison and a store.
inline value alloc_small(mlsize_t wosize, tag_t tag, int flags = VESK_ALLOC_TRACK)
{
  struct Vesk_state *s = &vesk_state_record;
  uintptr_t whsize_bsz = (uintptr_t(wosize) + 1) * sizeof(value);
  s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - whsize_bsz);
  if (uintptr_t(s->young_ptr) < young_limit_now(s)) [[unlikely]]
    vesk_alloc_small_dispatch(vesk_intnat(wosize), flags, 1, nullptr);
  *reinterpret_cast<header_t *>(s->young_ptr) = VESK_MAKE_HEADER(wosize, tag, WHITE);
  return value(s->young_ptr + 1);
}

// A value is in the minor heap when young_start < v < young_end, strictly.
inline bool is_young(value v)
{
  return uintptr_t(v) > uintptr_t(vesk_state_record.young_start) && uintptr_t(v) < uintptr_t(vesk_state_record.young_end);
}

// The write barrier's one case without a call: a store into a young block,
// which never needs recording. Every other store goes through modify_slow.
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
