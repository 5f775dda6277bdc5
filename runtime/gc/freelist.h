// Free memory of the major heap, managed by one of three interchangeable
// policies: next-fit, first-fit and best-fit (the default).
//
// A free block is a normal block coloured BLUE whose field 0 links it into
// the policy's structures. Best-fit also keeps, at the front of its small
// lists, remnants of split blocks coloured WHITE with tag TAG_ABSTRACT; they
// become ordinary dead blocks at the next sweep. A block of size 0 (a lone
// header) is a fragment: it is in no structure, WHITE, and the sweeper
// absorbs it into a neighbouring free run later.
//
// The policy in force is called through the operation table below; switching
// policy rewrites the table and nothing else.
#ifndef VESK_GC_FREELIST_H
#define VESK_GC_FREELIST_H

#include "vesk/freelist.h"
#include "vesk/value.h"

extern "C" {

// Hidden names for the hot paths (VESK_LOCAL_ALIAS).
VESK_INTERNAL extern mlsize_t vesk_fl_cur_wsz_local;
VESK_INTERNAL extern value vesk_fl_merge_local;
VESK_INTERNAL extern header_t *(*vesk_fl_p_allocate_local)(mlsize_t wosize);
VESK_INTERNAL extern char *(*vesk_fl_p_merge_block_local)(value block, char *limit);

// 0 selects next-fit, 1 first-fit, any other value best-fit (and
// vesk_allocation_policy reads 2). Fills the operation table only: the
// caller empties the structures first.
VESK_INTERNAL void vesk_set_allocation_policy(vesk_intnat policy);
// Empties the structures of the policy in force, preparing a rebuild of the
// heap; then, unless policy is -1, selects that policy and starts it empty.
VESK_INTERNAL void vesk_fl_reset_and_switch_policy(vesk_intnat policy);

// Debugging: checks the structures of the policy in force and that they hold
// vesk_fl_cur_wsz words, stopping with a fatal error that names the broken
// invariant. Then calls visit (unless null) once for every block held:
// next-fit and first-fit in list (address) order; best-fit the small lists
// by size, then the tree in pre-order, each node followed by its ring
// members in the order they will be used (the node itself goes last). visit
// must neither change the heap nor follow the links of free blocks.
// Returns the number of words held.
VESK_INTERNAL mlsize_t vesk_fl_check(void (*visit)(value block, void *data), void *data);

}  // extern "C"

#endif
