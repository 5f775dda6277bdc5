// The statistical memory profiler: what the allocator, the collector, the
// reader and the pending actions call.
#ifndef VESK_GC_MEMPROF_H
#define VESK_GC_MEMPROF_H

#include <cstdint>

#include "vesk/gc.h"
#include "vesk/value.h"

extern "C" {

// Non-zero while the profiler samples (started with a rate above 0). The
// counted allocation paths test it inline, so that a stopped profiler costs
// one load and branch there.
VESK_INTERNAL extern int vesk_memprof_sampling;

// Moves the minor-heap sampling point below young_ptr by a fresh gap (or to
// young_alloc_start when not sampling) and recomputes young_limit.
VESK_INTERNAL void vesk_memprof_renew_minor_sample(void);
// The slow path of a minor allocation that passed the sampling point; the
// allocation of wosize + 1 words (or of the nallocs blocks of alloc_lens,
// each alloc_lens[i] + 1 words) has already lowered young_ptr. From
// bytecode the allocation callbacks run at once and may raise (the
// allocation is then cancelled); otherwise they are queued.
VESK_INTERNAL void vesk_memprof_track_young(mlsize_t wosize, int from_bytecode, int nallocs, unsigned char *alloc_lens);
// A block just allocated in the major heap, counted over its whole size.
VESK_INTERNAL void vesk_memprof_track_alloc_shr(value block);
// A custom block holding bytes outside the heap, counted over those bytes.
VESK_INTERNAL void vesk_memprof_track_custom(value block, mlsize_t bytes);
// The consecutive blocks of one unmarshalled value, from the header first
// up to end (exclusive).
VESK_INTERNAL void vesk_memprof_track_interned(header_t *first, header_t *end);
// Runs the queued callbacks (a pending action): unit or an exception result.
VESK_INTERNAL value vesk_memprof_handle_postponed_exn(void);
// Suspends (1) or resumes (0) sampling and callbacks for the current thread.
VESK_INTERNAL void vesk_memprof_set_suspended(int s);

// The collector's hooks: promotion of the young user data, the update of
// the tracked blocks after a minor collection and in the clean phase, the
// major roots and the compactor's inversion of the tracked blocks.
VESK_INTERNAL void vesk_memprof_oldify_young_roots(void);
VESK_INTERNAL void vesk_memprof_minor_update(void);
VESK_INTERNAL void vesk_memprof_do_roots(scanning_action f);
VESK_INTERNAL void vesk_memprof_update_clean_phase(void);
VESK_INTERNAL void vesk_memprof_invert_tracked(void);
// Applies f to the block word of every entry that holds a major-heap block
// (the heap verifier checks that none is stale).
VESK_INTERNAL void vesk_memprof_do_tracked(scanning_action f);

// For tests of the gap sequence: seeds the generator as a first start does,
// sets the rate and empties the gap buffer, drawing nothing; the next gap.
// Nothing else of the profiler changes.
VESK_INTERNAL void vesk_memprof_testing_reseed(double lambda);
VESK_INTERNAL uint32_t vesk_memprof_testing_next_gap(void);

}  // extern "C"

#endif
