// The statistical memory profiler: what the allocator and collector call.
#ifndef VESK_GC_MEMPROF_H
#define VESK_GC_MEMPROF_H

#include "vesk/gc.h"
#include "vesk/value.h"

extern "C" {

VESK_INTERNAL void vesk_memprof_renew_minor_sample(void);
// Applies the compactor's root inversion to every tracked block.
VESK_INTERNAL void vesk_memprof_invert_tracked(void);

}  // extern "C"

#endif
