// The statistical memory profiler. Sampling is off until the profiler is
// started, so the minor-heap trigger stays at the bottom of the minor heap.
#include "gc/memprof.h"

#include "interp/signals.h"
#include "vesk/state.h"

extern "C" {

VESK_API value *vesk_memprof_young_trigger = nullptr;

VESK_INTERNAL void vesk_memprof_renew_minor_sample(void)
{
  vesk_memprof_young_trigger = Vesk_state->young_alloc_start;
  vesk_update_young_limit();
}

VESK_INTERNAL void vesk_memprof_invert_tracked(void)
{
  // No block is tracked while sampling is off.
}

}  // extern "C"
