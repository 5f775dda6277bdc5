// Diagnostics, fatal errors and run-time warnings, all on standard error.

#include <cstdio>
#include <cstdlib>

#include "memory/primitives.h"
#include "vesk/value.h"

extern "C" {

// Writes collector messages, fatal errors and the notice that introduces run-time warnings to
// standard error. Global settings decide what appears: a bit mask selects collector messages, a
// hook can take over fatal ones, and a flag turns warnings on.
VESK_API vesk_uintnat vesk_verb_gc = 0;
VESK_API void (*vesk_fatal_error_hook)(const char *format, va_list args) = nullptr;
VESK_API vesk_uintnat vesk_runtime_warnings = 0;

VESK_API void vesk_gc_message(int category_bits, const char *format, ...)
{
  // One shared bit is enough: category 4 prints under a mask of 5 but not of 3.
  if ((vesk_uintnat(category_bits) & vesk_verb_gc) == 0) return;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fflush(stderr);
}

VESK_API void vesk_fatal_error(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  // The hook replaces only the message; if it returns, the process still aborts.
  if (vesk_fatal_error_hook != nullptr) {
    vesk_fatal_error_hook(format, args);
  } else {
    fputs("Fatal error: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
  }
  va_end(args);
  abort();
}

VESK_API int vesk_runtime_warnings_active(void)
{
  // The explanatory line precedes the first warning of the process, once.
  static bool explained = false;
  if (vesk_runtime_warnings == 0) return 0;
  if (!explained) {
    fputs("[lorv] (use Sys.enable_runtime_warnings to control these warnings)\n", stderr);
    explained = true;
  }
  return 1;
}

}  // extern "C"

VESK_PRIM value vesk_ml_enable_runtime_warnings(value enabled)
{
  // Stored as 0 or 1, whatever nonzero integer was passed.
  vesk_runtime_warnings = VESK_INTVAL(enabled) != 0;
  return VESK_UNIT;
}

VESK_PRIM value vesk_ml_runtime_warnings_enabled(value unit)
{
  (void)unit;
  return VESK_BOOL(vesk_runtime_warnings);
}
