// Heap compaction: sliding every live block of the major heap towards the
// start of the chunk list, and the automatic trigger at the end of a cycle.
#ifndef VESK_GC_COMPACT_H
#define VESK_GC_COMPACT_H

#include "vesk/value.h"

extern "C" {

// Compacts the whole major heap, then packs it again into one fresh chunk
// when that lets the heap shrink by half. new_policy -1 keeps the free-list
// policy, any other value selects it (as vesk_set_allocation_policy reads
// it) and refills it with the space left at the end of every chunk.
// Precondition: the minor heap is empty and the major collector is idle
// with a cycle just finished: live blocks WHITE, free blocks BLUE.
VESK_INTERNAL void vesk_compact_heap(vesk_intnat new_policy);

// Called by the major collector at the end of every cycle with that
// cycle's overhead estimate (percent): finishes another cycle and compacts
// when the heap is large and the overhead measured then is at least
// vesk_percent_max.
VESK_INTERNAL void vesk_compact_heap_maybe(double previous_overhead);

// Scanning action for root walks during compaction: threads the field at
// p onto the chain of the block it points to; v is ignored.
VESK_INTERNAL void vesk_invert_root(value v, value *p);

}  // extern "C"

#endif
