// The incremental major collector: phases, slices, darkening, the mark
// stack and the ephemeron list, as other subsystems see them.
#ifndef VESK_GC_MAJOR_GC_H
#define VESK_GC_MAJOR_GC_H

#include "vesk/gc.h"
#include "vesk/value.h"

extern "C" {

// Hidden names of the phase and the sweeper's position, for the hot paths
// (VESK_LOCAL_ALIAS).
VESK_INTERNAL extern vesk_uintnat vesk_gc_phase_local;
VESK_INTERNAL extern char *vesk_gc_sweep_hp_local;

// Words allocated in the major heap since the last slice.
VESK_INTERNAL extern vesk_uintnat vesk_allocated_words;
// Share of the outside-resource budget used since the last slice (at most 1.0).
VESK_INTERNAL extern double vesk_extra_heap_resources;

// The mark stack: blocks whose fields from next_field on remain to be scanned.
struct vesk_mark_entry {
  value block;
  mlsize_t next_field;
};
struct vesk_mark_stack {
  struct vesk_mark_entry *entries;
  vesk_uintnat count;
  vesk_uintnat capacity;
};
// Entries of a fresh or shrunk mark stack (16 KiB): most cycles of a small
// heap never grow it, and it grows only while below 1/64 of the heap.
#define VESK_MARK_STACK_INIT_CAPACITY 2048

// Every ephemeron, newest first, linked through field 0; 0 ends the list.
// The list is weak: the clean phase unlinks the ephemerons that died.
VESK_INTERNAL extern value vesk_ephe_list_head;

// Marks v if it is a WHITE block of the major heap (an infix pointer marks
// its enclosing closure); the address is not used.
VESK_INTERNAL void vesk_darken(value v, value *p);
VESK_INTERNAL void vesk_darken_all_roots_start(void);
VESK_INTERNAL vesk_intnat vesk_darken_all_roots_slice(vesk_intnat work);

// One slice of major work: -1 when the minor heap asks for it, 0 for the
// work of the next bucket, n > 0 for the work owed to n allocated words.
VESK_INTERNAL void vesk_major_collection_slice(vesk_intnat howmuch);
// Completes the current cycle, starting one when idle. The minor heap must
// be empty when the collector is idle.
VESK_INTERNAL void vesk_finish_major_cycle(void);
// At shutdown: after a last cycle every block is freed, so that every custom
// finaliser runs. The heap holds no live value afterwards.
VESK_INTERNAL void vesk_finalise_heap(void);
// Spreads the work in the ring evenly over w buckets (1 to 50).
VESK_INTERNAL void vesk_set_major_window(int w);
// Back to 2048 entries, after a compaction.
VESK_INTERNAL void vesk_shrink_mark_stack(void);

// Erases the keys in fields [first, end) of ephemeron e that marking did not
// reach, and the datum with them; only in PHASE_CLEAN. Forward blocks in
// front of keys are bypassed as marking would.
VESK_INTERNAL void vesk_ephe_clean_keys(value e, mlsize_t first, mlsize_t end);

// The colour, in header position, of a major block allocated now at addr.
VESK_INTERNAL header_t vesk_allocation_color(void *addr);

// Whether the sweeper of the current cycle has passed the block whose
// header is at hp (always 0 outside PHASE_SWEEP).
VESK_INTERNAL int vesk_major_sweep_passed(const void *hp);

// The compaction trigger (defined with compaction), called at the end of
// every cycle with the heap overhead measured over that cycle (in percent;
// 10^6 when nothing was marked).
VESK_INTERNAL void vesk_compact_heap_maybe(double previous_overhead);

}  // extern "C"

namespace vesk {

// The colour of a major block allocated now at addr: BLACK while marking or
// cleaning and where the sweeper has yet to pass, so that the cycle neither
// scans nor frees it; WHITE elsewhere.
inline header_t allocation_color(const void *addr)
{
  vesk_uintnat phase = vesk_gc_phase_local;
  if (phase == PHASE_MARK || phase == PHASE_CLEAN) return BLACK;
  if (phase == PHASE_SWEEP && uintptr_t(addr) >= uintptr_t(vesk_gc_sweep_hp_local)) return BLACK;
  return WHITE;
}

}  // namespace vesk

#endif
