// Pending actions: work that must wait for a safe point.
#ifndef VESK_INTERP_SIGNALS_H
#define VESK_INTERP_SIGNALS_H

#include <csignal>

#include "vesk/value.h"

extern "C" {

// Non-zero when some action is pending. Written by the signal handler.
VESK_API extern volatile sig_atomic_t vesk_something_to_do;

VESK_API void vesk_set_action_pending(void);
VESK_API void vesk_request_major_slice(void);
VESK_API void vesk_request_minor_gc(void);
VESK_API void vesk_update_young_limit(void);
VESK_API int vesk_check_pending_actions(void);

}  // extern "C"

#endif
