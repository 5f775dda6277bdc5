// The pending-action flags: what the allocator, the collector and the
// channels set to have work done at the next safe point. Running that work
// is the interpreter's (interp/signals.h).
#ifndef VESK_MEMORY_PENDING_H
#define VESK_MEMORY_PENDING_H

#include <csignal>

#include "vesk/signals.h"
#include "vesk/value.h"

extern "C" {

// The hidden name of vesk_something_to_do, for the polls (VESK_LOCAL_ALIAS).
VESK_INTERNAL extern volatile sig_atomic_t vesk_something_to_do_local;

VESK_INTERNAL void vesk_set_action_pending(void);
VESK_INTERNAL void vesk_request_major_slice(void);
VESK_INTERNAL void vesk_request_minor_gc(void);

}  // extern "C"

#endif
