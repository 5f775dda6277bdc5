// Exception backtraces. Recording arrives with the debug information reader;
// until then nothing is recorded and a report says why.
#include "diag/backtrace.h"

#include <cstdio>

extern "C" {

VESK_INTERNAL void vesk_stash_backtrace(value exn, value *sp, int reraise) { (void)exn, (void)sp, (void)reraise; }

VESK_INTERNAL void vesk_print_exception_backtrace(void)
{
  fprintf(stderr, "(Cannot print stack backtrace: no debug information available)\n");
}

}  // extern "C"
