// Global roots: the lists the collectors walk (registration is public, in
// vesk/roots.h).
#ifndef VESK_GC_GLOBROOTS_H
#define VESK_GC_GLOBROOTS_H

#include "memory/skiplist.h"
#include "vesk/roots.h"

extern "C" {

// Keys are the addresses of the variables; the data words are unused.
// Plain roots: visited by every collection.
VESK_INTERNAL extern struct skiplist vesk_global_roots;
// Generational roots that may hold a minor-heap pointer: visited by the
// next minor collection, which then moves them to the old list.
VESK_INTERNAL extern struct skiplist vesk_global_roots_young;
// Generational roots holding major-heap blocks: visited by major cycles only.
VESK_INTERNAL extern struct skiplist vesk_global_roots_old;

// Every global root, for a major cycle and the compactor: the plain list,
// then the young list, then the old list, each in address order.
VESK_INTERNAL void vesk_scan_global_roots(scanning_action f);
// For a minor collection: the plain and young lists, then every young root
// joins the old list (after the collection no value is young any more).
VESK_INTERNAL void vesk_scan_global_young_roots(scanning_action f);

}  // extern "C"

#endif
