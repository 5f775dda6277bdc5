// Allocation in the heap.
//
// The heap does not exist yet in this build: start-up stops before the
// collector, so nothing can reach these functions through a running
// program, and a direct call ends with a fatal error rather than a bogus value.
#include "memory/alloc.h"

#include "vesk/misc.h"

extern "C" {

VESK_API value vesk_copy_string(const char *s)
{
  (void)s;
  vesk_fatal_error("vesk_copy_string: the heap is not part of this build yet");
}

}  // extern "C"
