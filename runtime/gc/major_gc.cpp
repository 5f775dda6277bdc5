// The major collector's cycle and its pacing.
//
// A cycle goes idle -> mark (roots, main, final) -> clean -> sweep -> idle,
// and starts only when the minor heap is empty, so that every block
// reachable when it starts is in the major heap.
//
// Pacing: every slice turns what was allocated since the last one into a
// share of a full cycle (at most 0.3, the rest carried as backlog) and
// spreads it evenly over the vesk_major_window buckets ahead. A slice
// triggered by the minor heap does the work of the current bucket, less
// any credit; a slice asked for explicitly works ahead and earns credit (at
// most one cycle). Work a slice could not do goes back into the buckets.
#include <cstdint>

#include "diag/eventlog.h"
#include "gc/freelist.h"
#include "gc/major_gc_parts.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "memory/check.h"

namespace {

using namespace vesk::major;

// The largest share of a cycle one slice does: a burst of allocation is
// spread over the slices that follow (as backlog) instead of making one
// long pause.
constexpr double max_slice_work = 0.3;
// A work amount in words that no phase can exhaust: the slice budget of a
// collection that must run to the end of the cycle.
constexpr vesk_intnat whole_cycle_words = INT32_MAX;

vesk_uintnat cycle_start_heap_wsz = 0;
double work_backlog = 0.0;

// The conversion of x86's truncating instructions: out of range (or NaN)
// gives the smallest integer.
vesk_intnat truncate_to_word(double d)
{
  if (!(d >= -2147483648.0 && d < 2147483648.0)) return INT32_MIN;
  return vesk_intnat(d);
}

// Millionths of a cycle for the messages. The product is stored as a double
// first: with x87 arithmetic its excess precision would otherwise decide
// the truncation, and the same work could print two ways.
long micro_units(double work)
{
  volatile double micro = work * 1e6;
  return long(truncate_to_word(micro));
}

// Work, as a share of a cycle, owed to words allocated in the major heap. A
// heap of H words at the target overhead pf holds about H·pf/(100 + pf)
// free words; a cycle paced to end when they are used up would let the heap
// grow while it sweeps, so the factor 3/2 ends it with a third to spare.
double work_of_allocation(double words)
{
  double pf = double(vesk_percent_free);
  return words * 3.0 * (100.0 + pf) / double(Vesk_state->stat_heap_wsz) / pf / 2.0;
}

void add_to_buckets(double work)
{
  for (int i = 0; i < vesk_major_window; i++) vesk_major_ring[i] += work / vesk_major_window;
}

int next_bucket(int i) { return i + 1 >= vesk_major_window ? 0 : i + 1; }

// Without the trace phase: vesk_finish_major_cycle starts cycles unbracketed.
void start_cycle()
{
  VESK_ASSERT(Vesk_state->young_ptr == Vesk_state->young_alloc_end, "a cycle starts with an empty minor heap");
  VESK_ASSERT(!heap_holds_colour(BLACK) && !heap_holds_colour(GRAY), "between cycles blocks are WHITE or free");
  VESK_ASSERT(marking_is_done(), "a cycle starts with nothing left to mark");
  vesk_gc_message(VESK_GC_MSG_MAJOR_CYCLE, "Starting new major GC cycle\n");
  cycle_marked_words = 0;
  vesk_darken_all_roots_start();
  vesk_gc_phase = PHASE_MARK;
  ephe_marking_stable = true;
  cycle_start_heap_wsz = vesk_uintnat(Vesk_state->stat_heap_wsz);
  vesk_gc_subphase = SUBPHASE_MARK_ROOTS;
  ephe_cursor = ephe_settled_end = &vesk_ephe_list_head;
}

// A work amount in words: more than a word holds means as much as can be
// done, never a negative amount that would stall the cycle.
vesk_intnat clamp_to_words(double words)
{
  if (!(words >= 0.0)) return 0;
  return words >= double(whole_cycle_words) ? whole_cycle_words : vesk_intnat(words);
}

// Work of the slice in words for the phase in force, in double so that
// large heaps do not overflow. A whole cycle (1.0) is shared 2:3 between
// marking and sweeping: 0.4 of it marks the live words (H·100/(100 + pf))
// and the roots once, hence the factor 2.5, and 0.6 sweeps the heap once,
// hence 5/3.
vesk_intnat words_of_work(double filtered)
{
  double pf = double(vesk_percent_free);
  double heap_wsz = double(Vesk_state->stat_heap_wsz);
  if (vesk_gc_phase == PHASE_SWEEP) return clamp_to_words(filtered * heap_wsz * 5.0 / 3.0);
  return clamp_to_words(filtered * (heap_wsz * 250.0 / (100.0 + pf) + double(vesk_incremental_roots_count)));
}

// The overhead of the cycle that just ended, in percent of the marked words.
void report_cycle_end()
{
  vesk_gc_message(VESK_GC_MSG_COMPACT_TRIGGER, "marked words = %lu words\n", (unsigned long)cycle_marked_words);
  vesk_gc_message(VESK_GC_MSG_COMPACT_TRIGGER, "heap size at start of cycle = %lu words\n",
                  (unsigned long)cycle_start_heap_wsz);
  double overhead;
  if (cycle_marked_words == 0) {
    overhead = 1e6;
    vesk_gc_message(VESK_GC_MSG_COMPACT_TRIGGER, "overhead at start of cycle = +inf\n");
  } else {
    // Signed: ephemeron passes can count more marking than the heap holds,
    // which gives a negative overhead, never a huge one.
    overhead = (double(cycle_start_heap_wsz) - double(cycle_marked_words)) * 100.0 / double(cycle_marked_words);
    vesk_gc_message(VESK_GC_MSG_COMPACT_TRIGGER, "overhead at start of cycle = %.0f%%\n", overhead);
  }
  vesk_compact_heap_maybe(overhead);
}

// Runs the phase's share of a slice; returns the work done.
double run_phase(double filtered)
{
  if (vesk_gc_phase == PHASE_IDLE) {
    struct Vesk_state *s = Vesk_state;
    if (s->young_ptr == s->young_alloc_end) {
      vesk_ev_begin(VESK_EV_CYCLE_START);
      start_cycle();
      vesk_ev_end(VESK_EV_CYCLE_START);
    }
    return 0.0;
  }
  if (filtered < 0.0) return 0.0;
  vesk_intnat words = words_of_work(filtered);
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "computed work = %ld words\n", long(words));
  switch (vesk_gc_phase) {
    case PHASE_MARK:
      vesk_ev_counter(VESK_EV_C_MARK_WORK, uint64_t(words));
      vesk_ev_begin(VESK_EV_MARK);
      mark_slice(words);
      vesk_ev_end(VESK_EV_MARK);
      vesk_gc_message(VESK_GC_MSG_TICKS, "!");
      break;
    case PHASE_CLEAN:
      clean_slice(words);
      vesk_gc_message(VESK_GC_MSG_TICKS, "%%");
      break;
    default:
      vesk_ev_counter(VESK_EV_C_SWEEP_WORK, uint64_t(words));
      vesk_ev_begin(VESK_EV_SWEEP);
      sweep_slice(words);
      vesk_ev_end(VESK_EV_SWEEP);
      vesk_gc_message(VESK_GC_MSG_TICKS, "$");
      break;
  }
  if (vesk_gc_phase == PHASE_IDLE) {
    vesk_ev_begin(VESK_EV_CYCLE_END);
    report_cycle_end();
    vesk_ev_end(VESK_EV_CYCLE_END);
  }
  return filtered;
}

}  // namespace

#ifdef VESK_CHECKING
bool vesk::major::heap_holds_colour(header_t colour)
{
  for (char *chunk = vesk_heap_start; chunk != nullptr; chunk = vesk_chunk_head(chunk)->next) {
    char *chunk_end = chunk + vesk_chunk_head(chunk)->size;
    for (char *hp = chunk; uintptr_t(hp) < uintptr_t(chunk_end);) {
      header_t hd = *reinterpret_cast<header_t *>(hp);
      if (VESK_COLOR_HD(hd) == colour) return true;
      hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
    }
  }
  return false;
}

bool vesk::major::chunks_are_in_address_order()
{
  for (char *chunk = vesk_heap_start; chunk != nullptr; chunk = vesk_chunk_head(chunk)->next) {
    char *next = vesk_chunk_head(chunk)->next;
    if (next != nullptr && uintptr_t(next) <= uintptr_t(chunk) + vesk_chunk_head(chunk)->size) return false;
  }
  return true;
}

bool vesk::major::marking_is_done()
{
  if (Vesk_state->mark_stack->count != 0 || rescan_chunk != nullptr) return false;
  for (char *chunk = vesk_heap_start; chunk != nullptr; chunk = vesk_chunk_head(chunk)->next) {
    heap_chunk_head *head = vesk_chunk_head(chunk);
    if (uintptr_t(head->rescan_first) <= uintptr_t(head->rescan_end)) return false;
  }
  return true;
}
#endif

extern "C" {

VESK_API vesk_uintnat vesk_gc_phase = PHASE_IDLE;
VESK_API vesk_uintnat vesk_gc_subphase = 0;
VESK_API char *vesk_gc_sweep_hp = nullptr;
VESK_LOCAL_ALIAS(vesk_gc_phase);
VESK_LOCAL_ALIAS(vesk_gc_sweep_hp);
VESK_INTERNAL vesk_uintnat vesk_allocated_words = 0;
VESK_INTERNAL double vesk_extra_heap_resources = 0.0;
VESK_API double vesk_major_ring[VESK_MAJOR_WINDOW_MAX] = {};
VESK_API int vesk_major_ring_index = 0;
VESK_API int vesk_major_window = 1;
VESK_API double vesk_major_work_credit = 0.0;
VESK_API vesk_uintnat vesk_incremental_roots_count = 1;
VESK_API void (*vesk_major_slice_begin_hook)(void) = nullptr;
VESK_API void (*vesk_major_slice_end_hook)(void) = nullptr;
VESK_API void (*vesk_major_gc_hook)(void) = nullptr;

VESK_INTERNAL void vesk_major_collection_slice(vesk_intnat howmuch)
{
  struct Vesk_state *s = Vesk_state;
  if (vesk_major_slice_begin_hook != nullptr) vesk_major_slice_begin_hook();
  double pf = double(vesk_percent_free);

  double p = work_of_allocation(double(vesk_allocated_words));
  double dp = vesk_dependent_size > 0
                  ? double(vesk_dependent_allocated) * (100.0 + pf) / double(vesk_dependent_size) / pf
                  : 0.0;
  if (dp > p) p = dp;
  if (vesk_extra_heap_resources > p) p = vesk_extra_heap_resources;
  p += work_backlog;
  if (p > max_slice_work) {
    work_backlog = p - max_slice_work;
    p = max_slice_work;
  } else {
    work_backlog = 0.0;
  }
  vesk_ev_counter(VESK_EV_C_EXTRA_RESOURCES, uint64_t(micro_units(vesk_extra_heap_resources)));
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "ordered work = %ld words\n", long(howmuch));
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "allocated_words = %lu\n", (unsigned long)vesk_allocated_words);
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "extra_heap_resources = %luu\n",
                  (unsigned long)micro_units(vesk_extra_heap_resources));
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "raw work-to-do = %ldu\n", micro_units(p));
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "work backlog = %ldu\n", micro_units(work_backlog));

  add_to_buckets(p);
  if (vesk_gc_clock >= 1.0) {
    vesk_gc_clock -= 1.0;
    vesk_major_ring_index = next_bucket(vesk_major_ring_index);
  }

  double filtered;
  if (howmuch == -1) {
    filtered = vesk_major_ring[vesk_major_ring_index];
    double spend = vesk_major_work_credit < filtered ? vesk_major_work_credit : filtered;
    vesk_major_work_credit -= spend;
    vesk_major_ring[vesk_major_ring_index] = 0.0;
    filtered -= spend;
  } else {
    filtered = howmuch > 0 ? work_of_allocation(double(howmuch))
                           : vesk_major_ring[next_bucket(vesk_major_ring_index)];
    vesk_major_work_credit += filtered;
    if (vesk_major_work_credit > 1.0) vesk_major_work_credit = 1.0;
  }
  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "filtered work-to-do = %ldu\n", micro_units(filtered));

  double done = run_phase(filtered);

  vesk_gc_message(VESK_GC_MSG_SLICE_WORK, "work-done = %ldu\n", micro_units(done));
  double left = filtered - done;
  double spend = left < vesk_major_work_credit ? left : vesk_major_work_credit;
  vesk_major_work_credit -= spend;
  if (left > spend) add_to_buckets(left - spend);

  s->stat_major_words += double(vesk_allocated_words);
  vesk_allocated_words = 0;
  vesk_dependent_allocated = 0;
  vesk_extra_heap_resources = 0.0;
  if (vesk_major_slice_end_hook != nullptr) vesk_major_slice_end_hook();
}

VESK_INTERNAL void vesk_finish_major_cycle(void)
{
  if (vesk_gc_phase == PHASE_IDLE) {
    work_backlog = 0.0;
    start_cycle();
  }
  while (vesk_gc_phase == PHASE_MARK) mark_slice(whole_cycle_words);
  while (vesk_gc_phase == PHASE_CLEAN) clean_slice(whole_cycle_words);
  while (vesk_gc_phase == PHASE_SWEEP) sweep_slice(whole_cycle_words);
  Vesk_state->stat_major_words += double(vesk_allocated_words);
  vesk_allocated_words = 0;
}

VESK_INTERNAL void vesk_finalise_heap(void)
{
  vesk_empty_minor_heap();
  vesk_gc_message(VESK_GC_MSG_MAJOR_CYCLE, "Finishing major GC cycle (finalising heap)\n");
  vesk_finish_major_cycle();
  // Every block is WHITE now: one more sweep frees them all.
  VESK_ASSERT(!heap_holds_colour(BLACK) && !heap_holds_colour(GRAY), "a finished cycle leaves no marked block");
  vesk_fl_p_init_merge();
  vesk_gc_phase = PHASE_SWEEP;
  sweep_chunk = vesk_heap_start;
  vesk_gc_sweep_hp = vesk_heap_start;
  while (vesk_gc_phase == PHASE_SWEEP) sweep_slice(whole_cycle_words);
}

VESK_INTERNAL void vesk_set_major_window(int w)
{
  if (w < 1) w = 1;
  if (w > VESK_MAJOR_WINDOW_MAX) w = VESK_MAJOR_WINDOW_MAX;
  if (w == vesk_major_window) return;
  // Whole cycles only: shares of a cycle below one are dropped.
  vesk_uintnat total = 0;
  for (int i = 0; i < vesk_major_window; i++) total = vesk_uintnat(double(total) + vesk_major_ring[i]);
  for (int i = 0; i < w; i++) vesk_major_ring[i] = double(total / vesk_uintnat(w));
  vesk_major_window = w;
  // Every bucket now holds the same: the current one can be any.
  vesk_major_ring_index = 0;
}

VESK_INTERNAL header_t vesk_allocation_color(void *addr) { return vesk::allocation_color(addr); }

}  // extern "C"
