// The pending-action flags. Recording an action sets vesk_something_to_do
// and lowers young_limit to the top of the minor heap, so that the very next
// allocation takes the slow path and the next poll sees the flag; the
// interpreter then runs the work at a safe point (interp/signals.cpp).
#include "memory/pending.h"

#include "vesk/state.h"

extern "C" {

VESK_API volatile sig_atomic_t vesk_something_to_do = 0;
VESK_LOCAL_ALIAS(vesk_something_to_do);

VESK_INTERNAL void vesk_set_action_pending(void)
{
  vesk_something_to_do = 1;
  Vesk_state->young_limit = Vesk_state->young_alloc_end;
}

VESK_INTERNAL void vesk_request_major_slice(void)
{
  Vesk_state->requested_major_slice = 1;
  vesk_set_action_pending();
}

VESK_INTERNAL void vesk_request_minor_gc(void)
{
  Vesk_state->requested_minor_gc = 1;
  vesk_set_action_pending();
}

}  // extern "C"
