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
  // Every block met costs its words with the header, so while no run is
  // merged the work left and the position move together, and the work runs
  // out at limit (or the chunk ends first). base is where the work left was
  // base_work; the work is brought up to date from the position at each
  // merge and at the end of the chunk.
  char *base = hp;
  vesk_intnat base_work = work;
  auto limit_of = [&]() {
    if (base_work <= 0) return hp;
    uintptr_t chunk_left = (uintptr_t(chunk_end) - uintptr_t(hp)) / sizeof(value);
    return uintptr_t(base_work) < chunk_left ? hp + uintptr_t(base_work) * sizeof(value) : chunk_end;
  };
  char *limit = limit_of();
  for (;;) {
    while (uintptr_t(hp) < uintptr_t(limit)) {
      header_t hd = *reinterpret_cast<header_t *>(hp);
      if (VESK_COLOR_HD(hd) == BLACK) [[likely]] {
        *reinterpret_cast<header_t *>(hp) = hd & ~header_t(BLACK);
        hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
        continue;
      }
      char *next = hp + (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
      value block = value(hp + sizeof(value));
      switch (VESK_COLOR_HD(hd)) {
        case WHITE:
          // The run merged after this block costs nothing more.
          base_work -= vesk_intnat((uintptr_t(next) - uintptr_t(base)) / sizeof(value));
          vesk_gc_sweep_hp_local = next;
          hp = vesk_fl_p_merge_block_local(block, chunk_end);
          base = hp;
          limit = limit_of();
          continue;
        case BLUE:
          vesk_fl_merge_local = block;
          break;
        default:
          VESK_HD_VAL(block) = hd & ~header_t(BLACK);
          break;
      }
      hp = next;
    }
    work = base_work - vesk_intnat((uintptr_t(hp) - uintptr_t(base)) / sizeof(value));
    if (work <= 0) break;
    // The chunk is done and work is left.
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
    base = hp;
    base_work = work;
    limit = limit_of();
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
