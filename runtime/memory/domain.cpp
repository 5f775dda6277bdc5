// The runtime state record and its creation.
#include <cstddef>
#include <cstring>

#include "gc/minor_gc.h"
#include "memory/memory.h"

// Libraries of primitives address slots by position: slot i is at 8 × i bytes.
static_assert(sizeof(struct Vesk_state) == VESK_STATE_SLOTS * 8);
// Fixes the position of each slot of the state record at compile time, then defines the record and
// prepares it at run time. Moving, inserting or resizing a field stops the build here instead of
// breaking code that addresses slots by number. At start-up vesk_init_domain clears the record,
// sets the few slots that do not start at zero, publishes its address in Vesk_state and then
// allocates the minor tables. Code that goes through Vesk_state can run only after that
// publication.
#define VESK_CHECK_SLOT(name, index) static_assert(offsetof(struct Vesk_state, name) == (index) * 8)
VESK_CHECK_SLOT(young_limit, 0);
VESK_CHECK_SLOT(young_ptr, 1);
VESK_CHECK_SLOT(exception_pointer, 2);
VESK_CHECK_SLOT(young_base, 3);
VESK_CHECK_SLOT(young_start, 4);
VESK_CHECK_SLOT(young_end, 5);
VESK_CHECK_SLOT(young_alloc_start, 6);
VESK_CHECK_SLOT(young_alloc_end, 7);
VESK_CHECK_SLOT(young_alloc_mid, 8);
VESK_CHECK_SLOT(young_trigger, 9);
VESK_CHECK_SLOT(minor_heap_wsz, 10);
VESK_CHECK_SLOT(in_minor_collection, 11);
VESK_CHECK_SLOT(extra_heap_resources_minor, 12);
VESK_CHECK_SLOT(ref_table, 13);
VESK_CHECK_SLOT(ephe_ref_table, 14);
VESK_CHECK_SLOT(custom_table, 15);
VESK_CHECK_SLOT(mark_stack, 16);
VESK_CHECK_SLOT(stack_low, 17);
VESK_CHECK_SLOT(stack_high, 18);
VESK_CHECK_SLOT(stack_threshold, 19);
VESK_CHECK_SLOT(extern_sp, 20);
VESK_CHECK_SLOT(trapsp, 21);
VESK_CHECK_SLOT(trap_barrier, 22);
VESK_CHECK_SLOT(external_raise, 23);
VESK_CHECK_SLOT(exn_bucket, 24);
VESK_CHECK_SLOT(top_of_stack, 25);
VESK_CHECK_SLOT(bottom_of_stack, 26);
VESK_CHECK_SLOT(last_return_address, 27);
VESK_CHECK_SLOT(gc_regs, 28);
VESK_CHECK_SLOT(backtrace_active, 29);
VESK_CHECK_SLOT(backtrace_pos, 30);
VESK_CHECK_SLOT(backtrace_buffer, 31);
VESK_CHECK_SLOT(backtrace_last_exn, 32);
VESK_CHECK_SLOT(compare_unordered, 33);
VESK_CHECK_SLOT(requested_major_slice, 34);
VESK_CHECK_SLOT(requested_minor_gc, 35);
VESK_CHECK_SLOT(local_roots, 36);
VESK_CHECK_SLOT(stat_minor_words, 37);
VESK_CHECK_SLOT(stat_promoted_words, 38);
VESK_CHECK_SLOT(stat_major_words, 39);
VESK_CHECK_SLOT(stat_minor_collections, 40);
VESK_CHECK_SLOT(stat_major_collections, 41);
VESK_CHECK_SLOT(stat_heap_wsz, 42);
VESK_CHECK_SLOT(stat_top_heap_wsz, 43);
VESK_CHECK_SLOT(stat_compactions, 44);
VESK_CHECK_SLOT(stat_forced_major_collections, 45);
VESK_CHECK_SLOT(stat_heap_chunks, 46);
VESK_CHECK_SLOT(eventlog_startup_timestamp, 47);
VESK_CHECK_SLOT(eventlog_startup_pid, 48);
VESK_CHECK_SLOT(eventlog_paused, 49);
VESK_CHECK_SLOT(eventlog_enabled, 50);
VESK_CHECK_SLOT(eventlog_out, 51);
VESK_CHECK_SLOT(reserved_52, 52);
#undef VESK_CHECK_SLOT

extern "C" {

VESK_API struct Vesk_state *Vesk_state = nullptr;
// With 8-byte slots, the 64-byte alignment puts slots 0 to 7, from young_limit to young_alloc_end,
// in one aligned 64-byte unit.
alignas(64) VESK_INTERNAL struct Vesk_state vesk_state_record;

VESK_API void vesk_init_domain(void)
{
  // A second call changes nothing: the live record is not cleared and the tables are not allocated
  // again.
  if (Vesk_state != nullptr) return;
  // The record lives until the process ends: it is a static object, never
  // pooled and never freed. Every slot but 52 starts at zero, null or 0.0.
  struct Vesk_state *state = &vesk_state_record;
  // Clears the 52 × 8 = 416 bytes before reserved_52. The assignments below must come after it, or
  // it would wipe them.
  memset(state, 0, offsetof(struct Vesk_state, reserved_52));
  state->exn_bucket = VESK_UNIT;
  state->last_return_address = 1;
  state->backtrace_last_exn = VESK_UNIT;
  // Published before the tables are allocated, so that code called from there can already reach
  // the record through Vesk_state.
  Vesk_state = state;
  vesk_alloc_minor_tables();
}

}  // extern "C"
