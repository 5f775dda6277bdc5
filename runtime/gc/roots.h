// The root walks of the two collectors.
#ifndef VESK_GC_ROOTS_H
#define VESK_GC_ROOTS_H

#include "vesk/gc.h"
#include "vesk/roots.h"

extern "C" {

// Promotes what the roots of a minor collection hold, in this order: the
// interpreter stack from extern_sp up, the local root frames, the plain and
// young global roots, the young part of the finalisation tables, then the
// hook.
VESK_INTERNAL void vesk_oldify_local_roots(void);

// Every root of a major cycle or a compaction: the global data, the stack
// and local root frames, all global roots, the finaliser roots, then the
// hook. do_globals has no effect: the global roots are always visited.
VESK_INTERNAL void vesk_do_roots(scanning_action f, int do_globals);

}  // extern "C"

namespace vesk {

typedef void (*words_action)(value *from, value *to);

// vesk_do_roots, except that the stack's words go to scan_stack in one
// call rather than to f one by one: a deep stack is most of the roots, and
// an action over a range can skip integers and inline its per-word work.
void do_roots_split(scanning_action f, words_action scan_stack);

}  // namespace vesk

#endif
