// Collector start-up, control and statistics.
#ifndef VESK_GC_GC_CTRL_H
#define VESK_GC_GC_CTRL_H

#include "vesk/gc.h"
#include "vesk/value.h"

extern "C" {

// Starts the collector from the run-time parameters, before anything is
// allocated in the heap.
VESK_INTERNAL void vesk_init_gc(vesk_uintnat minor_size, vesk_uintnat major_size, vesk_uintnat major_incr,
                           vesk_uintnat percent_fr, vesk_uintnat percent_m, vesk_uintnat window,
                           vesk_uintnat custom_maj, vesk_uintnat custom_min, vesk_uintnat custom_bsz,
                           vesk_uintnat policy);

// A minor heap size in words clipped to [4096, 2^28] (signed) and rounded up
// to a multiple of 1024.
vesk_uintnat vesk_norm_minor_heap_wsz(vesk_intnat wsz);

}  // extern "C"

#endif
