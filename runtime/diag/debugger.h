// The debugger connection: what the rest of the runtime calls.
#ifndef VESK_DIAG_DEBUGGER_H
#define VESK_DIAG_DEBUGGER_H

#include "vesk/value.h"

extern "C" {

enum vesk_debugger_event {
  DEBUG_EVENT_COUNT_REACHED = 0,
  DEBUG_BREAKPOINT_HIT = 1,
  DEBUG_PROGRAM_START = 2,
  DEBUG_PROGRAM_EXIT = 3,
  DEBUG_TRAP_BARRIER = 4,
  DEBUG_UNCAUGHT_EXCEPTION = 5,
  DEBUG_EVENTS_ADDED = 6,
  DEBUG_CODE_LOADED = 7,
  DEBUG_CODE_UNLOADED = 8,
};

struct skiplist;
// Code address -> the threaded word that an event or breakpoint replaced.
VESK_INTERNAL extern struct skiplist vesk_breakpoint_table;

VESK_INTERNAL extern int vesk_debugger_in_use;
VESK_INTERNAL extern vesk_uintnat vesk_event_count;
// Which side of a fork keeps the debugger, for a process-creating library;
// set by the debugger, never read by the runtime itself.
VESK_INTERNAL extern int vesk_debugger_fork_mode;

VESK_INTERNAL void vesk_debugger_init(void);
// Tells the debugger about an event; nothing happens when none is connected.
VESK_INTERNAL void vesk_debugger(enum vesk_debugger_event event, value param);
// The threaded word that an event or breakpoint instruction at pc replaced.
VESK_INTERNAL uintptr_t vesk_debugger_saved_instruction(int32_t *pc);
// Tells the debugger that fragment index goes away (no flush) and drops its
// saved instructions.
VESK_INTERNAL void vesk_debugger_code_unloaded(int index);
// Drops the connection in a process that must not keep it.
VESK_INTERNAL void vesk_debugger_cleanup_fork(void);

}  // extern "C"

#endif
