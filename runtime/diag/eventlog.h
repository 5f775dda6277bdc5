// The event trace: what the collector and the runtime record.
#ifndef VESK_DIAG_EVENTLOG_H
#define VESK_DIAG_EVENTLOG_H

#include "vesk/value.h"

extern "C" {

// Start-up: LORV_EVENTLOG_ENABLED asks for a trace. Until the trace writer
// is built, asking is answered on standard error and the program runs
// untraced.
void vesk_eventlog_init(void);

// Every recording function does nothing while tracing is disabled or paused.
VESK_INTERNAL void vesk_ev_begin(int phase);
VESK_INTERNAL void vesk_ev_end(int phase);
VESK_INTERNAL void vesk_ev_counter(int kind, uint64_t value);
VESK_INTERNAL void vesk_ev_alloc(vesk_uintnat wosize);
VESK_INTERNAL void vesk_ev_alloc_flush(void);
VESK_INTERNAL void vesk_ev_flush(void);

}  // extern "C"

#endif
