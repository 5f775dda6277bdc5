// Collector statistics: the statistics record, with or without a walk of the
// major heap, and the allocation counters.
//
// The statistics record is a block of tag 0 with 17 fields: minor, promoted
// and major words as boxed doubles, then as tagged integers minor and major
// collections, heap words, heap chunks, live words and blocks, free words
// and blocks, the largest free block, fragments, compactions, top heap
// words, stack words in use and forced major collections. Fields 7 to 12
// come from the heap walk and read 0 without it. Word counts of blocks
// include their headers.
#include "gc/gc_ctrl.h"

#include "diag/eventlog.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "interp/stack.h"
#include "memory/memory.h"
#include "memory/primitives.h"
#include "vesk/alloc.h"

namespace {

constexpr mlsize_t stat_fields = 17;
constexpr mlsize_t counter_fields = 3;

struct heap_census {
  vesk_intnat chunks;
  vesk_intnat live_wsz;
  vesk_intnat live_blocks;
  vesk_intnat free_wsz;
  vesk_intnat free_blocks;
  vesk_intnat largest_free_wsz;
  vesk_intnat fragments;
};

struct allocation_counters {
  double minor_words;
  double promoted_words;
  double major_words;
};

// Taken before anything is allocated for the result, so that reading them
// twice without allocating in between gives equal figures.
allocation_counters read_counters()
{
  struct Vesk_state *s = Vesk_state;
  double young_wsz = double((uintptr_t(s->young_alloc_end) - uintptr_t(s->young_ptr)) / sizeof(value));
  return {s->stat_minor_words + young_wsz, s->stat_promoted_words,
          s->stat_major_words + double(vesk_allocated_words)};
}

void count_live(heap_census &census, vesk_intnat whsize)
{
  census.live_wsz += whsize;
  census.live_blocks++;
}

void count_free(heap_census &census, vesk_intnat whsize)
{
  census.free_wsz += whsize;
  census.free_blocks++;
  if (whsize > census.largest_free_wsz) census.largest_free_wsz = whsize;
}

// While sweeping, the WHITE blocks the sweeper has not reached yet are
// garbage. The sweeper passes the blocks of a chunk in address order, so a
// chunk whose last word it has passed is swept whole, and one whose first
// word it has not passed is not swept at all.
enum class sweep_progress { swept, unswept, partial };

sweep_progress chunk_sweep_progress(header_t *chunk, header_t *chunk_end)
{
  if (vesk_gc_phase != PHASE_SWEEP || vesk_major_sweep_passed(chunk_end - 1)) return sweep_progress::swept;
  if (!vesk_major_sweep_passed(chunk)) return sweep_progress::unswept;
  return sweep_progress::partial;
}

void walk_chunk(heap_census &census, header_t *chunk, header_t *chunk_end)
{
  sweep_progress progress = chunk_sweep_progress(chunk, chunk_end);
  for (header_t *hp = chunk; hp < chunk_end;) {
    header_t hd = *hp;
    mlsize_t wosize = VESK_WOSIZE_HD(hd);
    vesk_intnat whsize = vesk_intnat(wosize) + 1;
    switch (VESK_COLOR_HD(hd)) {
      case BLUE: count_free(census, whsize); break;
      case BLACK: count_live(census, whsize); break;
      case GRAY: break;
      default:
        if (wosize == 0)
          census.fragments++;
        else if (progress == sweep_progress::unswept ||
                 (progress == sweep_progress::partial && !vesk_major_sweep_passed(hp)))
          count_free(census, whsize);
        else
          count_live(census, whsize);
        break;
    }
    hp += whsize;
  }
}

heap_census walk_heap()
{
  heap_census census{};
  for (char *chunk = vesk_heap_start; chunk != nullptr; chunk = vesk_chunk_head(chunk)->next) {
    census.chunks++;
    walk_chunk(census, reinterpret_cast<header_t *>(chunk),
               reinterpret_cast<header_t *>(chunk + vesk_chunk_head(chunk)->size));
  }
  return census;
}

// Boxes the counters into fields 0 to 2 of r while r is a root: boxing may
// collect and move it. Returns r where it then is.
value store_counters(value r, const allocation_counters &counters)
{
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &r);
  const double words[counter_fields] = {counters.minor_words, counters.promoted_words, counters.major_words};
  for (mlsize_t i = 0; i < counter_fields; i++) {
    value boxed = vesk_copy_double(words[i]);
    vesk_modify(&VESK_FIELD(r, i), boxed);
  }
  vesk_pop_local_roots(&roots);
  return r;
}

value make_stat_record(const allocation_counters &counters, const heap_census &census)
{
  struct Vesk_state *s = Vesk_state;
  value r = vesk_alloc_small(stat_fields, 0);
  const vesk_intnat figures[stat_fields] = {
      0,
      0,
      0,
      s->stat_minor_collections,
      s->stat_major_collections,
      s->stat_heap_wsz,
      census.chunks,
      census.live_wsz,
      census.live_blocks,
      census.free_wsz,
      census.free_blocks,
      census.largest_free_wsz,
      census.fragments,
      s->stat_compactions,
      s->stat_top_heap_wsz,
      vesk_intnat(vesk_stack_usage()),
      s->stat_forced_major_collections,
  };
  for (mlsize_t i = 0; i < stat_fields; i++) VESK_FIELD(r, i) = VESK_INT(figures[i]);
  return store_counters(r, counters);
}

}  // namespace

extern "C" {

VESK_API double vesk_gc_minor_words_unboxed(void) { return read_counters().minor_words; }

}  // extern "C"

VESK_PRIM value vesk_gc_stat(value unit)
{
  (void)unit;
  vesk_ev_begin(VESK_EV_GC_STAT);
  allocation_counters counters = read_counters();
  heap_census census = walk_heap();
  value record = make_stat_record(counters, census);
  vesk_ev_end(VESK_EV_GC_STAT);
  return record;
}

VESK_PRIM value vesk_gc_quick_stat(value unit)
{
  (void)unit;
  allocation_counters counters = read_counters();
  heap_census census{};
  census.chunks = Vesk_state->stat_heap_chunks;
  return make_stat_record(counters, census);
}

VESK_PRIM value vesk_gc_counters(value unit)
{
  (void)unit;
  allocation_counters counters = read_counters();
  value r = vesk_alloc_small(counter_fields, 0);
  for (mlsize_t i = 0; i < counter_fields; i++) VESK_FIELD(r, i) = VESK_UNIT;
  return store_counters(r, counters);
}

VESK_PRIM value vesk_gc_minor_words(value unit)
{
  (void)unit;
  return vesk_copy_double(vesk_gc_minor_words_unboxed());
}
