// The pending-action flags: what the allocator, the collector and the
// channels set to have work done at the next safe point. Running that work
// is the interpreter's (interp/signals.h).
#ifndef VESK_MEMORY_PENDING_H
#define VESK_MEMORY_PENDING_H

#include <csignal>

#include "vesk/value.h"

extern "C" {

// Non-zero when some action is pending. Written by the signal handler.
VESK_INTERNAL extern volatile sig_atomic_t vesk_something_to_do;

VESK_INTERNAL void vesk_set_action_pending(void);
VESK_INTERNAL void vesk_request_major_slice(void);
VESK_INTERNAL void vesk_request_minor_gc(void);

}  // extern "C"

#endif
