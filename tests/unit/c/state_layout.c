/* The state record seen from C: slot i at 8 × i bytes, as libraries of
   primitives written in C address it. */
#include <stddef.h>
#include "vesk/state.h"

#define CHECK_SLOT(name, index) \
  typedef char check_##name[offsetof(struct Vesk_state, name) == (index) * 8 ? 1 : -1]

typedef char check_size[sizeof(struct Vesk_state) == 53 * 8 ? 1 : -1];
CHECK_SLOT(young_limit, 0);
CHECK_SLOT(young_ptr, 1);
CHECK_SLOT(young_trigger, 9);
CHECK_SLOT(extra_heap_resources_minor, 12);
CHECK_SLOT(ref_table, 13);
CHECK_SLOT(mark_stack, 16);
CHECK_SLOT(extern_sp, 20);
CHECK_SLOT(exn_bucket, 24);
CHECK_SLOT(backtrace_active, 29);
CHECK_SLOT(local_roots, 36);
CHECK_SLOT(stat_minor_words, 37);
CHECK_SLOT(stat_major_words, 39);
CHECK_SLOT(stat_minor_collections, 40);
CHECK_SLOT(stat_heap_chunks, 46);
CHECK_SLOT(eventlog_startup_timestamp, 47);
CHECK_SLOT(eventlog_out, 51);
CHECK_SLOT(reserved_52, 52);
