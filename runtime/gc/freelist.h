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

#include "vesk/value.h"

extern "C" {

enum {
  VESK_POLICY_NEXT_FIT = 0,
  VESK_POLICY_FIRST_FIT = 1,
  VESK_POLICY_BEST_FIT = 2,
};

// The policy in force: 0, 1 or 2.
VESK_INTERNAL extern vesk_uintnat vesk_allocation_policy;
// Words, headers included, held in the free structures. Fragments and
// best-fit remnants that lie ahead of the sweeper are not held.
VESK_INTERNAL extern mlsize_t vesk_fl_cur_wsz;
// Sweep cursor. Next-fit and first-fit: the last free block below the
// sweep pointer (the list head when there is none). Best-fit: the last BLUE
// block the sweeper met, or 0. The sweeper sets it to every BLUE block it
// passes.
VESK_INTERNAL extern value vesk_fl_merge;
// vesk_fl_cur_wsz when the current sweep started.
VESK_INTERNAL extern mlsize_t vesk_fl_wsz_at_phase_change;

// Finds room for a block of wosize words, removes it from the free
// structures and returns the address at which the caller writes the
// block's header (the block itself starts one word later); null when nothing
// fits. vesk_fl_cur_wsz loses wosize + 1 words, and one more when the block
// found is taken whole with a word to spare: that word is left as a
// fragment.
VESK_INTERNAL extern header_t *(*vesk_fl_p_allocate)(mlsize_t wosize);
// Called when a sweep starts: resets vesk_fl_merge and the merge state.
VESK_INTERNAL extern void (*vesk_fl_p_init_merge)(void);
// Called by the sweeper for every WHITE block it meets, with the end of the
// chunk being swept: takes the block back, with the free and dead blocks
// next to it, and returns the header address at which the sweeper goes on.
// That address is never beyond limit.
VESK_INTERNAL extern char *(*vesk_fl_p_merge_block)(value block, char *limit);
// Absorbs the free blocks of a fresh chunk: a list linked through field 0,
// ending with 0, in increasing address order; field 1 of the first block
// points to the last block.
VESK_INTERNAL extern void (*vesk_fl_p_add_blocks)(value first);
// Cuts the words from address on into blocks of at most 2^22 words, headers
// included. With merge set they are handed to the policy as free memory;
// otherwise they get tag 0 and the given colour (a header colour: WHITE,
// GRAY, BLUE or BLACK) and are not recorded anywhere.
VESK_INTERNAL extern void (*vesk_fl_p_make_free_blocks)(value *address, mlsize_t words, int merge, int colour);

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
