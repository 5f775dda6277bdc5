/* vesk/freelist.h: the free memory of the major heap.

   Three interchangeable policies manage it: next-fit, first-fit and best-fit
   (the default). A free block is a normal block coloured BLUE whose field 0
   links it into the policy's structures. The policy in force is called
   through the operation table below; selecting a policy (at start-up or
   through the GC control primitive) rewrites the table. */
#ifndef VESK_FREELIST_H
#define VESK_FREELIST_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VESK_POLICY_NEXT_FIT = 0,
  VESK_POLICY_FIRST_FIT = 1,
  VESK_POLICY_BEST_FIT = 2,
};

/* The policy in force: 0, 1 or 2. */
VESK_API extern vesk_uintnat vesk_allocation_policy;
/* Words, headers included, held in the free structures. Fragments and
   best-fit remnants that lie ahead of the sweeper are not held. */
VESK_API extern mlsize_t vesk_fl_cur_wsz;
/* Sweep cursor. Next-fit and first-fit: the last free block below the
   sweep pointer (the list head when there is none). Best-fit: the last BLUE
   block the sweeper met, or 0. The sweeper sets it to every BLUE block it
   passes. */
VESK_API extern value vesk_fl_merge;
/* vesk_fl_cur_wsz when the current sweep started. */
VESK_API extern mlsize_t vesk_fl_wsz_at_phase_change;

/* Finds room for a block of wosize words, removes it from the free
   structures and returns the address at which the caller writes the
   block's header (the block itself starts one word later); null when nothing
   fits. vesk_fl_cur_wsz loses wosize + 1 words, and one more when the block
   found is taken whole with a word to spare: that word is left as a
   fragment. */
VESK_API extern header_t *(*vesk_fl_p_allocate)(mlsize_t wosize);
/* Called when a sweep starts: resets vesk_fl_merge and the merge state. */
VESK_API extern void (*vesk_fl_p_init_merge)(void);
/* Called by the sweeper for every WHITE block it meets, with the end of the
   chunk being swept: takes the block back, with the free and dead blocks
   next to it, and returns the header address at which the sweeper goes on.
   That address is never beyond limit. */
VESK_API extern char *(*vesk_fl_p_merge_block)(value block, char *limit);
/* Absorbs the free blocks of a fresh chunk: a list linked through field 0,
   ending with 0, in increasing address order; field 1 of the first block
   points to the last block. */
VESK_API extern void (*vesk_fl_p_add_blocks)(value first);
/* Cuts the words from address on into blocks of at most 2^22 words, headers
   included. With merge set they are handed to the policy as free memory;
   otherwise they get tag 0 and the given colour (a header colour: WHITE,
   GRAY, BLUE or BLACK) and are not recorded anywhere. */
VESK_API extern void (*vesk_fl_p_make_free_blocks)(value *address, mlsize_t words, int merge, int colour);

#ifdef __cplusplus
}
#endif

#endif
