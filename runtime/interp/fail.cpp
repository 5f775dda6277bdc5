// Raising the builtin exceptions.
//
// Before the global data exist (start-up, before the DATA section is read)
// there is no exception value to raise: the raise ends the process with the
// report an uncaught exception would give and exit code 2.
#include "interp/fail.h"

#include <cstdio>
#include <cstdlib>

#include "startup/startup.h"
#include "vesk/misc.h"

namespace {

[[noreturn]] void raise_constant_builtin(const char *name)
{
  if (vesk_global_data == 0) {
    fprintf(stderr, "Fatal error: exception %s\n", name);
    exit(2);
  }
  // With global data present the exception is raised into the running
  // program; that path arrives with the interpreter.
  vesk_fatal_error("exception %s raised, but raising into bytecode is not available", name);
}

}  // namespace

extern "C" {

VESK_API void vesk_raise_out_of_memory(void) { raise_constant_builtin("Out_of_memory"); }
VESK_API void vesk_raise_not_found(void) { raise_constant_builtin("Not_found"); }

}  // extern "C"
