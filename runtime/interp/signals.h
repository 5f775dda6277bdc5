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

// Runs every pending action; unit, or the exception result of the first
// action that raised (the rest stay pending).
VESK_API value vesk_do_pending_actions_exn(void);
VESK_API value vesk_process_pending_actions_exn(void);
VESK_API void vesk_process_pending_actions(void);

// Blocking sections: a system call that may block runs between these two,
// touching no value. The hooks let a threads library release its lock.
VESK_API extern void (*vesk_enter_blocking_section_hook)(void);
VESK_API extern void (*vesk_leave_blocking_section_hook)(void);
VESK_API void vesk_enter_blocking_section(void);
VESK_API void vesk_enter_blocking_section_no_pending(void);
VESK_API void vesk_leave_blocking_section(void);

}  // extern "C"

#endif
