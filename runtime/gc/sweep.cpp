// Sweeping: chunk by chunk in list order, WHITE blocks go back to the
// free-list policy (which runs the finalisers of dead custom blocks and
// merges neighbouring free blocks), BLACK blocks turn WHITE.
//
// Chunks are in increasing address order, so "swept" and "below the sweep
// pointer" agree: a block the sweeper has passed is WHITE or free, and a
// block allocated beyond vesk_gc_sweep_hp is BLACK until the sweeper
// reaches it.
#include "gc/freelist.h"
#include "gc/major_gc_parts.h"
#include "gc/major_heap.h"
#include "memory/check.h"
#include "memory/memory.h"
#include "memory/pending.h"

namespace vesk::major {

char *sweep_chunk = nullptr;

void start_sweeping()
{
  VESK_ASSERT(marking_is_done(), "sweeping starts once marking is done");
  VESK_ASSERT(!heap_holds_colour(GRAY), "no block is GRAY outside compaction");
  VESK_ASSERT(chunks_are_in_address_order(), "the sweep order is the address order");
  vesk_gc_sweep_hp_local = vesk_heap_start;
  vesk_fl_p_init_merge();
  vesk_gc_phase_local = PHASE_SWEEP;
  sweep_chunk = vesk_heap_start;
  vesk_fl_wsz_at_phase_change = vesk_fl_cur_wsz_local;
  if (vesk_major_gc_hook != nullptr) vesk_major_gc_hook();
}

void sweep_slice(vesk_intnat work)
{
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "Sweeping %ld words\n", long(work));
  // The position is kept in a local and published before every call out:
  // the free-list policy runs finalisers, whose allocations read it.
  char *hp = vesk_gc_sweep_hp_local;
  char *chunk_end = sweep_chunk + vesk_chunk_head(sweep_chunk)->size;
  while (work > 0) {
    if (uintptr_t(hp) < uintptr_t(chunk_end)) {
      header_t hd = *reinterpret_cast<header_t *>(hp);
      value block = value(hp + sizeof(value));
      work -= vesk_intnat(VESK_WOSIZE_HD(hd) + 1);
      hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
      switch (VESK_COLOR_HD(hd)) {
        case WHITE:
          vesk_gc_sweep_hp_local = hp;
          hp = vesk_fl_p_merge_block_local(block, chunk_end);
          break;
        case BLUE:
          vesk_fl_merge_local = block;
          break;
        default:
          VESK_HD_VAL(block) = hd & ~header_t(BLACK);
          break;
      }
      continue;
    }
    sweep_chunk = vesk_chunk_head(sweep_chunk)->next;
    if (sweep_chunk == nullptr) {
      struct Vesk_state *s = Vesk_state;
      vesk_gc_sweep_hp_local = hp;
      vesk_gc_phase_local = PHASE_IDLE;
      VESK_ASSERT(!heap_holds_colour(BLACK) && !heap_holds_colour(GRAY), "sweeping leaves blocks WHITE or free");
      s->stat_major_collections++;
      // The next cycle starts from an empty minor heap.
      vesk_something_to_do = 1;
      s->requested_minor_gc = 1;
      s->young_limit = s->young_alloc_end;
      return;
    }
    hp = sweep_chunk;
    chunk_end = sweep_chunk + vesk_chunk_head(sweep_chunk)->size;
  }
  vesk_gc_sweep_hp_local = hp;
}

}  // namespace vesk::major

extern "C" {

VESK_INTERNAL int vesk_major_sweep_passed(const void *hp)
{
  using vesk::major::sweep_chunk;
  if (vesk_gc_phase_local != PHASE_SWEEP) return 0;
  for (char *c = vesk_heap_start; c != sweep_chunk; c = vesk_chunk_head(c)->next)
    if (uintptr_t(hp) >= uintptr_t(c) && uintptr_t(hp) < uintptr_t(c) + vesk_chunk_head(c)->size) return 1;
  return uintptr_t(hp) >= uintptr_t(sweep_chunk) && uintptr_t(hp) < uintptr_t(vesk_gc_sweep_hp_local);
}

}  // extern "C"
