// Pending actions: recording work for the next safe point.
//
// Recording sets vesk_something_to_do and lowers the allocation limit to the
// top of the minor heap, so the very next allocation takes the slow path and
// the next poll sees the flag.
#include "interp/signals.h"

#include "gc/memprof.h"
#include "vesk/state.h"

extern "C" {

VESK_API volatile sig_atomic_t vesk_something_to_do = 0;

VESK_API void vesk_set_action_pending(void)
{
  vesk_something_to_do = 1;
  Vesk_state->young_limit = Vesk_state->young_alloc_end;
}

VESK_API void vesk_request_major_slice(void)
{
  Vesk_state->requested_major_slice = 1;
  vesk_set_action_pending();
}

VESK_API void vesk_request_minor_gc(void)
{
  Vesk_state->requested_minor_gc = 1;
  vesk_set_action_pending();
}

VESK_API void vesk_update_young_limit(void)
{
  struct Vesk_state *s = Vesk_state;
  // The higher of the collector's trigger and the profiler's sampling point.
  s->young_limit = uintptr_t(s->young_trigger) > uintptr_t(vesk_memprof_young_trigger) ? s->young_trigger
                                                                                          : vesk_memprof_young_trigger;
  if (vesk_something_to_do) s->young_limit = s->young_alloc_end;
}

VESK_API int vesk_check_pending_actions(void) { return vesk_something_to_do; }

}  // extern "C"
