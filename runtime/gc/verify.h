// The heap verifier and the collector's checking mode.
#ifndef VESK_GC_VERIFY_H
#define VESK_GC_VERIFY_H

#include "vesk/value.h"

extern "C" {

// 0: off. 1: the heap is verified after every collection. 2: also a minor
// collection at every minor allocation. Set once, from LORV_GC_CHECK, by
// vesk_gc_check_init at collector start-up.
VESK_INTERNAL extern int vesk_gc_check_level;
VESK_INTERNAL void vesk_gc_check_init(void);

// Walks the whole heap and the roots. Returns null when every check holds,
// else a description of the first fault (valid until the next call). Stops
// with a fatal error when the free-list policy's structures are broken.
VESK_INTERNAL const char *vesk_verify_heap_report(void);
// The same, stopping with a fatal error that names the fault.
VESK_INTERNAL void vesk_verify_heap(void);

}  // extern "C"

#endif
