/* vesk/signals.h: pending actions, signals and blocking sections.

   Work that cannot run where it becomes necessary (a signal handler, a
   finaliser, a collector slice) is recorded as pending and run at the next
   safe point. A threads library replaces the two blocking-section hooks to
   release and retake its lock around system calls that may block.

   The signal-mask hook is not declared here: its parameters are POSIX
   signal sets, which a plain C99 header cannot name. */
#ifndef VESK_SIGNALS_H
#define VESK_SIGNALS_H

#include <signal.h>

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when some action is pending. Written by the signal handler. */
VESK_API extern volatile sig_atomic_t vesk_something_to_do;
/* Indexed by system signal number, 0 to 64: 1 when the signal has arrived
   and its handler has not run yet. */
VESK_API extern volatile sig_atomic_t vesk_pending_signals[65];

/* The value of vesk_something_to_do. */
VESK_API int vesk_check_pending_actions(void);
/* If an action is pending, run them all. The _exn forms return unit, or the
   exception result of the first action that raised (the rest stay pending);
   the others raise it. The _with_root forms keep root alive meanwhile and
   return it, possibly moved by a collection. */
VESK_API value vesk_process_pending_actions_exn(void);
VESK_API void vesk_process_pending_actions(void);
VESK_API value vesk_process_pending_actions_with_root_exn(value root);
VESK_API value vesk_process_pending_actions_with_root(value root);

/* Blocking sections: a system call that may block runs between enter and
   leave and touches no value meanwhile (copy its arguments out of the heap
   first). Entering first runs the handlers of the signals already recorded,
   and may therefore raise or allocate; the _no_pending form only calls the
   enter hook. Leaving calls the leave hook, keeps errno, and makes the
   signals that arrived meanwhile run at the next safe point. Both hooks do
   nothing by default; a signal recorded while entering makes the hooks run
   as leave then enter again before the section starts. */
VESK_API extern void (*vesk_enter_blocking_section_hook)(void);
VESK_API extern void (*vesk_leave_blocking_section_hook)(void);
VESK_API void vesk_enter_blocking_section(void);
VESK_API void vesk_enter_blocking_section_no_pending(void);
VESK_API void vesk_leave_blocking_section(void);

#ifdef __cplusplus
}
#endif

#endif
