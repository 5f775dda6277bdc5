// The chunks of the major heap.
#ifndef VESK_GC_MAJOR_HEAP_H
#define VESK_GC_MAJOR_HEAP_H

#include "vesk/gc.h"
#include "memory/memory.h"

extern "C" {

// Chunks are linked through their heads in increasing address order (the
// fresh chunk of a recompaction excepted); the first is never removed.
VESK_INTERNAL extern char *vesk_heap_start;

#define VESK_HEAP_CHUNK_MIN_WSZ 61440

VESK_INTERNAL void vesk_init_major_heap(vesk_uintnat bsz);
VESK_INTERNAL vesk_uintnat vesk_clip_heap_chunk_wsz(vesk_uintnat wsz);
VESK_INTERNAL int vesk_add_to_heap(char *chunk);
VESK_INTERNAL void vesk_shrink_heap(char *chunk);
// Grows the heap by one chunk holding room for request_wsz words and hands
// its free blocks to the free-list policy; 0 on success, -1 when it cannot.
VESK_INTERNAL int vesk_expand_heap(mlsize_t request_wsz);

}  // extern "C"

#endif
