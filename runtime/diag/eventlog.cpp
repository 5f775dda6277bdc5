// The event trace. Starting a trace (the file, its header, the buffer)
// arrives with the trace writer; until then tracing is never enabled, so
// every recording call returns at once, as it does for a disabled trace.
#include "diag/eventlog.h"

#include "vesk/state.h"

namespace {

bool recording() { return Vesk_state != nullptr && Vesk_state->eventlog_enabled && !Vesk_state->eventlog_paused; }

}  // namespace

extern "C" {

VESK_INTERNAL void vesk_ev_begin(int phase)
{
  (void)phase;
  if (!recording()) return;
}

VESK_INTERNAL void vesk_ev_end(int phase)
{
  (void)phase;
  if (!recording()) return;
}

VESK_INTERNAL void vesk_ev_counter(int kind, uint64_t value)
{
  (void)kind, (void)value;
  if (!recording()) return;
}

VESK_INTERNAL void vesk_ev_alloc(vesk_uintnat wosize)
{
  (void)wosize;
  if (!recording()) return;
}

VESK_INTERNAL void vesk_ev_alloc_flush(void)
{
  if (!recording()) return;
}

VESK_INTERNAL void vesk_ev_flush(void)
{
  if (!recording()) return;
}

}  // extern "C"
