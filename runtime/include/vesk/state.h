/* vesk/state.h: the runtime state record, shared with libraries of primitives.

   The record is 53 slots of 8 bytes in a fixed order: libraries address slots
   by position, so the order and the size of every slot never change. A
   pointer, integer or flag uses the first 4 bytes of its slot; a double or a
   64-bit integer the whole slot. On i386 doubles are 4-aligned inside
   structures, so every slot starts at a multiple of 8 bytes as laid out here. */
#ifndef VESK_STATE_H
#define VESK_STATE_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

struct local_root_frame;
struct vesk_table;
struct vesk_mark_stack;

#define VESK_SLOT(type, name) type name; uint32_t name##_unused_

struct Vesk_state {
  VESK_SLOT(value *, young_limit);                         /* 0 */
  VESK_SLOT(value *, young_ptr);                           /* 1 */
  VESK_SLOT(char *, exception_pointer);                    /* 2 */
  VESK_SLOT(void *, young_base);                           /* 3 */
  VESK_SLOT(value *, young_start);                         /* 4 */
  VESK_SLOT(value *, young_end);                           /* 5 */
  VESK_SLOT(value *, young_alloc_start);                   /* 6 */
  VESK_SLOT(value *, young_alloc_end);                     /* 7 */
  VESK_SLOT(value *, young_alloc_mid);                     /* 8 */
  VESK_SLOT(value *, young_trigger);                       /* 9 */
  VESK_SLOT(vesk_uintnat, minor_heap_wsz);                 /* 10 */
  VESK_SLOT(vesk_intnat, in_minor_collection);             /* 11 */
  double extra_heap_resources_minor;                       /* 12 */
  VESK_SLOT(struct vesk_table *, ref_table);                /* 13 */
  VESK_SLOT(struct vesk_table *, ephe_ref_table);           /* 14 */
  VESK_SLOT(struct vesk_table *, custom_table);             /* 15 */
  VESK_SLOT(struct vesk_mark_stack *, mark_stack);         /* 16 */
  VESK_SLOT(value *, stack_low);                           /* 17 */
  VESK_SLOT(value *, stack_high);                          /* 18 */
  VESK_SLOT(value *, stack_threshold);                     /* 19 */
  VESK_SLOT(value *, extern_sp);                           /* 20 */
  VESK_SLOT(value *, trapsp);                              /* 21 */
  VESK_SLOT(value *, trap_barrier);                        /* 22 */
  VESK_SLOT(void *, external_raise);                       /* 23 */
  VESK_SLOT(value, exn_bucket);                            /* 24 */
  VESK_SLOT(char *, top_of_stack);                         /* 25 */
  VESK_SLOT(char *, bottom_of_stack);                      /* 26 */
  VESK_SLOT(vesk_uintnat, last_return_address);            /* 27 */
  VESK_SLOT(value *, gc_regs);                             /* 28 */
  VESK_SLOT(vesk_intnat, backtrace_active);                /* 29 */
  VESK_SLOT(vesk_intnat, backtrace_pos);                   /* 30 */
  VESK_SLOT(void *, backtrace_buffer);                     /* 31 */
  VESK_SLOT(value, backtrace_last_exn);                    /* 32 */
  VESK_SLOT(vesk_intnat, compare_unordered);               /* 33 */
  VESK_SLOT(vesk_intnat, requested_major_slice);           /* 34 */
  VESK_SLOT(vesk_intnat, requested_minor_gc);              /* 35 */
  VESK_SLOT(struct local_root_frame *, local_roots);       /* 36 */
  double stat_minor_words;                                 /* 37 */
  double stat_promoted_words;                              /* 38 */
  double stat_major_words;                                 /* 39 */
  VESK_SLOT(vesk_intnat, stat_minor_collections);          /* 40 */
  VESK_SLOT(vesk_intnat, stat_major_collections);          /* 41 */
  VESK_SLOT(vesk_intnat, stat_heap_wsz);                   /* 42 */
  VESK_SLOT(vesk_intnat, stat_top_heap_wsz);               /* 43 */
  VESK_SLOT(vesk_intnat, stat_compactions);                /* 44 */
  VESK_SLOT(vesk_intnat, stat_forced_major_collections);   /* 45 */
  VESK_SLOT(vesk_intnat, stat_heap_chunks);                /* 46 */
  int64_t eventlog_startup_timestamp;                      /* 47 */
  VESK_SLOT(vesk_intnat, eventlog_startup_pid);            /* 48 */
  VESK_SLOT(vesk_intnat, eventlog_paused);                 /* 49 */
  VESK_SLOT(vesk_intnat, eventlog_enabled);                /* 50 */
  VESK_SLOT(void *, eventlog_out);                         /* 51 */
  uint64_t reserved_52;                                    /* 52 */
};

#undef VESK_SLOT

#define VESK_STATE_SLOTS 53

/* The single runtime state record, created by vesk_init_domain. */
VESK_API extern struct Vesk_state *Vesk_state;

#ifdef __cplusplus
}
#endif

#endif
