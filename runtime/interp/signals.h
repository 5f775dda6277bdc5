// Pending actions: work that must wait for a safe point.
#ifndef VESK_INTERP_SIGNALS_H
#define VESK_INTERP_SIGNALS_H

#include <csignal>

#include "memory/pending.h"
#include "vesk/signals.h"
#include "vesk/value.h"

extern "C" {

VESK_INTERNAL void vesk_update_young_limit(void);

// Runs every pending action; unit, or the exception result of the first
// action that raised (the rest stay pending).
VESK_INTERNAL value vesk_do_pending_actions_exn(void);

// Signals: recorded by the handler, delivered at safe points in increasing
// system number order. Numbers go from 0 to 64.
// Not public: its parameters are POSIX signal sets, outside plain C99.
VESK_INTERNAL extern int (*vesk_sigmask_hook)(int how, const sigset_t *set, sigset_t *oldset);
VESK_INTERNAL void vesk_record_signal(int signo);
VESK_INTERNAL value vesk_process_pending_signals_exn(void);
VESK_INTERNAL value vesk_execute_signal_exn(int signo, int in_signal_handler);
VESK_INTERNAL int vesk_convert_signal_number(int signo);
VESK_INTERNAL int vesk_rev_convert_signal_number(int signo);
VESK_INTERNAL int vesk_set_signal_action(int signo, int action);
VESK_INTERNAL int vesk_setup_stack_overflow_detection(void);

}  // extern "C"

#endif
