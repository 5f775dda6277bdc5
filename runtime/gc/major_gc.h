// Major collection state shared by the collector's parts.
#ifndef VESK_GC_MAJOR_GC_H
#define VESK_GC_MAJOR_GC_H

#include "vesk/value.h"

extern "C" {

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
// The sweeper's position: blocks below it in the chunk being swept (and in
// chunks already swept) have been swept in this cycle.
VESK_API extern char *vesk_gc_sweep_hp;

// Words allocated in the major heap during the current cycle.
VESK_API extern vesk_uintnat vesk_allocated_words;
// Share of the outside-resource budget used since the last slice (at most 1.0).
VESK_API extern double vesk_extra_heap_resources;
#define VESK_MAJOR_WINDOW_MAX 50
VESK_API extern double vesk_major_ring[VESK_MAJOR_WINDOW_MAX];
VESK_API extern int vesk_major_ring_index;
VESK_API extern int vesk_major_window;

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
#define VESK_MARK_STACK_INIT_CAPACITY 2048

// Marks v if it is a WHITE block of the major heap (an infix pointer marks
// its enclosing closure); the address is not used.
VESK_API void vesk_darken(value v, value *p);

// One slice of major work; howmuch -1 lets the collector decide.
VESK_API void vesk_major_collection_slice(vesk_intnat howmuch);

}  // extern "C"

#endif
