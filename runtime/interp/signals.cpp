// Pending actions: recording work for the next safe point.
//
// Recording sets vesk_something_to_do and lowers the allocation limit to the
// top of the minor heap, so the very next allocation takes the slow path and
// the next poll sees the flag.
#include "interp/signals.h"

#include <cerrno>

#include "gc/memprof.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"
#include "vesk/state.h"

extern "C" {

VESK_API volatile sig_atomic_t vesk_something_to_do = 0;

namespace {
void hook_does_nothing(void) {}
}  // namespace

VESK_API void (*vesk_enter_blocking_section_hook)(void) = hook_does_nothing;
VESK_API void (*vesk_leave_blocking_section_hook)(void) = hook_does_nothing;

VESK_API void vesk_enter_blocking_section(void)
{
  // Signals recorded before the section are delivered when signal handlers
  // arrive; until then there is nothing to deliver first.
  vesk_enter_blocking_section_hook();
}

VESK_API void vesk_enter_blocking_section_no_pending(void) { vesk_enter_blocking_section_hook(); }

VESK_API void vesk_leave_blocking_section(void)
{
  int saved_errno = errno;
  vesk_leave_blocking_section_hook();
  errno = saved_errno;
}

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

VESK_API value vesk_do_pending_actions_exn(void)
{
  vesk_something_to_do = 0;
  // The collector's urgent work, then a fresh allocation limit. Signal
  // handlers, profiler callbacks and finalisers run here as they arrive.
  vesk_check_urgent_gc(VESK_UNIT);
  vesk_update_young_limit();
  return VESK_UNIT;
}

VESK_API value vesk_process_pending_actions_exn(void)
{
  if (!vesk_something_to_do) return VESK_UNIT;
  return vesk_do_pending_actions_exn();
}

VESK_API void vesk_process_pending_actions(void)
{
  value res = vesk_process_pending_actions_exn();
  vesk_raise_if_exception(res);
}

}  // extern "C"
