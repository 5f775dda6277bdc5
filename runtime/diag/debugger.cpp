// The debugger connection. The socket protocol arrives with the debugger;
// until then no debugger is ever connected, so every notification is
// dropped, and asking for one at start-up is an error rather than silence.
#include "diag/debugger.h"

#include "vesk/misc.h"

extern "C" {

VESK_API int vesk_debugger_in_use = 0;
VESK_API vesk_uintnat vesk_event_count = 0;

VESK_API void vesk_debugger_init(void)
{
  if (vesk_secure_getenv("VESK_DEBUG_SOCKET") != nullptr)
    vesk_fatal_error("cannot connect to the debugger: the debugger protocol is not part of this build yet");
}

VESK_API uintptr_t vesk_debugger_saved_instruction(int32_t *pc)
{
  // Only a connected debugger plants event and breakpoint instructions, and
  // it records what each replaced.
  vesk_fatal_error("debugger: no saved instruction at %p", static_cast<void *>(pc));
}

VESK_API void vesk_debugger(enum vesk_debugger_event event, value param)
{
  (void)event, (void)param;
  if (!vesk_debugger_in_use) return;
}

}  // extern "C"
