/* vesk/gc.h: the collector's state, pacing, tuning and hooks.

   The variables are the collector's own: a library may read them, and may
   set the tuning variables between collections as the GC control primitive
   does; the pacing state is for reading only. Every hook is null by default
   and is called, when set, with no collection data to look at: it may not
   allocate in the heap or raise. */
#ifndef VESK_GC_H
#define VESK_GC_H

#include "vesk/roots.h"
#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Phases of a major cycle (vesk_gc_phase), and the subphases of marking
   (vesk_gc_subphase). */
enum {
  PHASE_MARK = 0,
  PHASE_CLEAN = 1,
  PHASE_SWEEP = 2,
  PHASE_IDLE = 3,
};
enum {
  SUBPHASE_MARK_ROOTS = 10,
  SUBPHASE_MARK_MAIN = 11,
  SUBPHASE_MARK_FINAL = 12,
};

VESK_API extern vesk_uintnat vesk_gc_phase;
VESK_API extern vesk_uintnat vesk_gc_subphase;
/* The sweeper's position: blocks below it in the chunk being swept (and in
   chunks already swept) have been swept in this cycle. */
VESK_API extern char *vesk_gc_sweep_hp;

/* Slice pacing. Work amounts are fractions of one full cycle. The ring
   spreads the work of each slice over the next vesk_major_window buckets;
   work done in advance is credit, at most one cycle. */
#define VESK_MAJOR_WINDOW_MAX 50
VESK_API extern double vesk_major_ring[VESK_MAJOR_WINDOW_MAX];
VESK_API extern int vesk_major_ring_index;
VESK_API extern int vesk_major_window;
VESK_API extern double vesk_major_work_credit;
/* Added to the heap size in the marking work estimate. */
VESK_API extern vesk_uintnat vesk_incremental_roots_count;
/* Advanced by every minor collection by the minor heap's share it used. */
VESK_API extern double vesk_gc_clock;

/* Tuning. The space overhead that paces the major collector (never 0); the
   overhead at which the heap is compacted (1000000 or more disables
   automatic compaction); the growth step of the major heap (at most 1000 is
   a percentage of the heap, above it a number of words). */
VESK_API extern vesk_uintnat vesk_percent_free;
VESK_API extern vesk_uintnat vesk_percent_max;
VESK_API extern vesk_uintnat vesk_major_heap_increment;
/* Reported by the GC statistics; the runtime itself never changes it. */
VESK_API extern vesk_uintnat vesk_huge_fallback_count;

/* Words allocated in the minor heap since start-up, the current minor heap
   included. */
VESK_API double vesk_gc_minor_words_unboxed(void);

/* Hooks. Around every minor collection; around every major slice, and when
   sweeping starts; around a run of finalisation functions. */
VESK_API extern void (*vesk_minor_gc_begin_hook)(void);
VESK_API extern void (*vesk_minor_gc_end_hook)(void);
VESK_API extern void (*vesk_major_slice_begin_hook)(void);
VESK_API extern void (*vesk_major_slice_end_hook)(void);
VESK_API extern void (*vesk_major_gc_hook)(void);
VESK_API extern void (*vesk_finalise_begin_hook)(void);
VESK_API extern void (*vesk_finalise_end_hook)(void);
/* Visits the roots the runtime does not know about (the stacks of other
   threads, say) by calling f on each, at the end of every root walk, minor
   and major. */
VESK_API extern void (*vesk_scan_roots_hook)(scanning_action f);

/* The memory profiler's next sampling point in the minor heap;
   young_alloc_start when none. */
VESK_API extern value *vesk_memprof_young_trigger;

/* The memory profiler's per-thread state, for a threading library: each
   thread has a context of its own (the main thread's exists from the start);
   enter makes a context current, leave forgets the current one. new raises
   Out_of_memory when it cannot allocate; delete frees a context (never the
   main one itself) and drops the entry whose callback it was running. The
   iteration hook applies an action to every context; by default to the
   current one only. */
struct memprof_th_ctx;
VESK_API extern struct memprof_th_ctx vesk_memprof_main_ctx;
VESK_API struct memprof_th_ctx *vesk_memprof_new_th_ctx(void);
VESK_API void vesk_memprof_delete_th_ctx(struct memprof_th_ctx *ctx);
VESK_API void vesk_memprof_enter_thread(struct memprof_th_ctx *ctx);
VESK_API void vesk_memprof_leave_thread(void);
typedef void (*vesk_memprof_th_ctx_action)(struct memprof_th_ctx *ctx, void *data);
VESK_API extern void (*vesk_memprof_th_ctx_iter_hook)(vesk_memprof_th_ctx_action f, void *data);

#ifdef __cplusplus
}
#endif

#endif
