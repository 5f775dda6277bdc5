// The debugger connection. The socket protocol arrives with the debugger;
// until then no debugger is ever connected, so every notification is
// dropped, and asking for one at start-up is an error rather than silence.
#include "diag/debugger.h"

#include "memory/skiplist.h"
#include "vesk/misc.h"

extern "C" {

// Code address -> the threaded word that an event or breakpoint replaced.
VESK_INTERNAL struct skiplist vesk_breakpoint_table = {};

VESK_INTERNAL int vesk_debugger_in_use = 0;
VESK_INTERNAL vesk_uintnat vesk_event_count = 0;

VESK_INTERNAL void vesk_debugger_init(void)
{
  if (vesk_secure_getenv("VESK_DEBUG_SOCKET") != nullptr)
    vesk_fatal_error("cannot connect to the debugger: the debugger protocol is not part of this build yet");
}

VESK_INTERNAL uintptr_t vesk_debugger_saved_instruction(int32_t *pc)
{
  vesk_uintnat saved;
  // Whoever plants an event or breakpoint instruction records what it replaced.
  if (!vesk_skiplist_find(&vesk_breakpoint_table, vesk_uintnat(reinterpret_cast<uintptr_t>(pc)), &saved))
    vesk_fatal_error("debugger: no saved instruction");
  return saved;
}

VESK_INTERNAL void vesk_debugger(enum vesk_debugger_event event, value param)
{
  (void)event, (void)param;
  if (!vesk_debugger_in_use) return;
}

}  // extern "C"
