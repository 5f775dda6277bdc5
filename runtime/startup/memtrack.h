// The memory tracker: the profiler run over a whole program when
// LORV_MEMPROF asks for it, its results written as folded stacks at exit.
#ifndef VESK_STARTUP_MEMTRACK_H
#define VESK_STARTUP_MEMTRACK_H

#include "vesk/misc.h"

extern "C" {

// Reads LORV_MEMPROF (securely: a privileged process ignores it); when set,
// opens the output files and starts the profiler with the tracker. Called
// once, just before the program's first instruction. A malformed setting or
// a file that cannot be created ends the process with a message and
// status 127, before the program runs.
VESK_INTERNAL void vesk_memtrack_start(void);

// Writes the results, once; nothing when the tracker is not running or in
// a process forked from the one that started it. With collect, first runs
// the minor and two full major collections and the callbacks they make due,
// so that the live counts are those of the blocks still reachable; the
// heap must then be consistent and callbacks allowed. The profiler is
// suspended from here on.
VESK_INTERNAL void vesk_memtrack_finish(int collect);

}  // extern "C"

#endif
