// The chunks of the major heap, and allocation from its free list.
#ifndef VESK_GC_MAJOR_HEAP_H
#define VESK_GC_MAJOR_HEAP_H

#include "diag/eventlog.h"
#include "gc/freelist.h"
#include "gc/freelist_best_fit.h"
#include "gc/major_gc.h"
#include "vesk/gc.h"
#include "memory/memory.h"
#include "memory/pending.h"
#include "vesk/state.h"

extern "C" {

// Chunks are linked through their heads in increasing address order (the
// fresh chunk of a recompaction excepted); the first is never removed.
VESK_INTERNAL extern char *vesk_heap_start;

// The smallest chunk, 60 pages (240 KiB): smaller chunks would make the
// chunk list long and each growth barely worth its cost.
#define VESK_HEAP_CHUNK_MIN_WSZ 61440

VESK_INTERNAL void vesk_init_major_heap(vesk_uintnat bsz);
VESK_INTERNAL vesk_uintnat vesk_clip_heap_chunk_wsz(vesk_uintnat wsz);
VESK_INTERNAL int vesk_add_to_heap(char *chunk);
VESK_INTERNAL void vesk_shrink_heap(char *chunk);
// Grows the heap by one chunk holding room for request_wsz words and hands
// its free blocks to the free-list policy; 0 on success, -1 when it cannot.
VESK_INTERNAL int vesk_expand_heap(mlsize_t request_wsz);

// Major-heap block of wosize fields (fields not initialised), or null when
// the heap cannot provide it. Does not report to the memory profiler.
VESK_INTERNAL value vesk_alloc_major_block_noexc(mlsize_t wosize, tag_t tag);

}  // extern "C"

namespace vesk {

// The rest of vesk_alloc_major_block_noexc when the free list has no room:
// grows the heap once and retries.
value alloc_major_block_after_growth(mlsize_t wosize, tag_t tag);

// What the allocation of a major block reads besides the free list, none
// of which changes while the minor heap is emptied: the promoter reads it
// once per collection. Blocks allocated at or above black_from are BLACK
// (allocation_color); more than slice_wsz words allocated since the last
// slice ask for one.
struct major_alloc_bounds {
  uintptr_t black_from;
  vesk_uintnat slice_wsz;
};

inline major_alloc_bounds current_alloc_bounds()
{
  vesk_uintnat phase = vesk_gc_phase_local;
  uintptr_t black_from = UINTPTR_MAX;
  if (phase == PHASE_MARK || phase == PHASE_CLEAN) black_from = 0;
  else if (phase == PHASE_SWEEP) black_from = uintptr_t(vesk_gc_sweep_hp_local);
  return {black_from, Vesk_state->minor_heap_wsz};
}

// The header and the accounting of a block just taken from the free list.
inline value finish_major_block(header_t *hp, mlsize_t wosize, tag_t tag, const major_alloc_bounds &bounds)
{
  *hp = VESK_MAKE_HEADER(wosize, tag, uintptr_t(hp) >= bounds.black_from ? BLACK : WHITE);
  vesk_allocated_words += wosize + 1;
  if (vesk_allocated_words > bounds.slice_wsz) {
    vesk_ev_counter(VESK_EV_C_MAJOR_FROM_ALLOC, 1);
    vesk_request_major_slice();
  }
  return value(hp + 1);
}

inline value finish_major_block(header_t *hp, mlsize_t wosize, tag_t tag)
{
  return finish_major_block(hp, wosize, tag, current_alloc_bounds());
}

// vesk_alloc_major_block_noexc, inline for the promoter, which calls it for
// every surviving block with the bounds read once.
inline value alloc_major_block_noexc(mlsize_t wosize, tag_t tag, const major_alloc_bounds &bounds)
{
  vesk_ev_alloc(wosize);
  if (wosize > MAX_WOSIZE) [[unlikely]] return 0;
  // Best-fit, the default policy, serves most promotions without a call.
  header_t *hp = nullptr;
  if (vesk_fl_p_allocate_local == fl::best_fit_allocate) hp = fl::bf_allocate_small(wosize);
  if (hp == nullptr) hp = vesk_fl_p_allocate_local(wosize);
  if (hp == nullptr) [[unlikely]] return alloc_major_block_after_growth(wosize, tag);
  return finish_major_block(hp, wosize, tag, bounds);
}

inline value alloc_major_block_noexc(mlsize_t wosize, tag_t tag)
{
  return alloc_major_block_noexc(wosize, tag, current_alloc_bounds());
}

}  // namespace vesk

#endif
