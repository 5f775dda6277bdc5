// The event trace. Starting a trace (the file, its header, the buffer)
// arrives with the trace writer; until then tracing is never enabled, so
// every recording call returns at once, as it does for a disabled trace,
// and a request for a trace is answered with a notice instead.
#include "diag/eventlog.h"

#include <cstdio>

#include "vesk/misc.h"
#include "vesk/state.h"

namespace {

bool recording() { return Vesk_state != nullptr && Vesk_state->eventlog_enabled && !Vesk_state->eventlog_paused; }

}  // namespace

extern "C" {

void vesk_eventlog_init(void)
{
  // Each start-up reads the environment again; one notice per process is enough.
  static bool told = false;
  if (told || vesk_secure_getenv("LORV_EVENTLOG_ENABLED") == nullptr) return;
  fputs("the event trace is not available in this build\n", stderr);
  told = true;
}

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
