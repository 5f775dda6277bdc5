// The free-list policy in force, the switch between policies, and the
// address-ordered list that next-fit and first-fit share.
//
// Invariants of an address-ordered list, between any two operations:
// - its blocks are BLUE, at strictly increasing addresses, and none
//   overlaps the next;
// - vesk_fl_cur_wsz is the sum of their sizes plus headers;
// - during a sweep, vesk_fl_merge is the last list block below the sweep
//   pointer, or the head.
#include "gc/freelist_policy.h"
#include "gc/major_gc.h"
#include "vesk/misc.h"

extern "C" {

VESK_API vesk_uintnat vesk_allocation_policy = VESK_POLICY_BEST_FIT;
VESK_API mlsize_t vesk_fl_cur_wsz = 0;
VESK_API value vesk_fl_merge = 0;
VESK_API mlsize_t vesk_fl_wsz_at_phase_change = 0;

}  // extern "C"

namespace vesk::fl {

// Best-fit is in force until start-up selects a policy; every policy's
// structures start out empty, so no initialisation call is needed first.
static const policy_ops *ops_in_force = &best_fit_ops;

void check_failed(const char *policy, const char *reason)
{
  vesk_fatal_error("free list (%s): %s", policy, reason);
}

void ordered_init(ordered_list &list)
{
  next_of(head_of(list)) = 0;
  list.tail = head_of(list);
  list.fragment = 0;
}

header_t *ordered_take(ordered_list &list, value predecessor, mlsize_t wosize, bool *taken_whole)
{
  value block = next_of(predecessor);
  mlsize_t block_wosize = wosize_of(block);
  header_t *result = header_of(block) + (block_wosize - wosize);
  // The request is cut from the end, so a block that stays keeps its place
  // in the list. With exactly one word to spare that word becomes a fragment,
  // held nowhere; with none the caller overwrites the header.
  if (block_wosize < wosize + 2) {
    next_of(predecessor) = next_of(block);
    if (vesk_fl_merge == block) vesk_fl_merge = predecessor;
    if (list.tail == block) list.tail = 0;
    vesk_fl_cur_wsz -= block_wosize + 1;
    write_header(header_of(block), 0, 0, WHITE);
    list.unlinked(block, predecessor);
    *taken_whole = true;
  } else {
    write_header(header_of(block), block_wosize - wosize - 1, 0, BLUE);
    vesk_fl_cur_wsz -= wosize + 1;
    *taken_whole = false;
  }
  return result;
}

// The sweeper guarantees that vesk_fl_merge is the last free block below
// block, so the only list blocks that can touch it are vesk_fl_merge itself
// and its successor.
char *ordered_merge_block(ordered_list &list, value block, char *limit)
{
  vesk_fl_cur_wsz += wosize_of(block) + 1;
  finalise_if_custom(block);
  list.changes_at(vesk_fl_merge);
  value previous = vesk_fl_merge;
  value following = next_of(previous);
  mlsize_t wosize = wosize_of(block);

  // A pending fragment just before the block becomes its first word.
  if (list.fragment != 0 && address(list.fragment) == address(header_of(block)) && wosize + 1 <= MAX_WOSIZE) {
    block = list.fragment;
    list.fragment = 0;
    wosize += 1;
    write_header(header_of(block), wosize, 0, WHITE);
    vesk_fl_cur_wsz += 1;
  }
  // Absorb the free block that starts where this one ends. Never across the
  // end of the chunk, even if another chunk happens to start there.
  header_t *end = header_of(block) + wosize + 1;
  if (following != 0 && address(header_of(following)) == address(end) && address(end) < address(limit) &&
      wosize + wosize_of(following) + 1 <= MAX_WOSIZE) {
    next_of(previous) = next_of(following);
    if (list.tail == following) list.tail = 0;
    list.unlinked(following, previous);
    wosize += wosize_of(following) + 1;
    write_header(header_of(block), wosize, 0, BLUE);
    end = header_of(block) + wosize + 1;
    following = next_of(previous);
  }
  // Grow the previous free block, or take the block's place in the list.
  // The sentinel has no heap block after it, so the head never grows.
  mlsize_t previous_wosize = wosize_of(previous);
  if (address(end_of(previous)) == address(header_of(block)) && previous_wosize + wosize + 1 < MAX_WOSIZE) {
    write_header(header_of(previous), previous_wosize + wosize + 1, 0, BLUE);
  } else if (wosize > 0) {
    write_header(header_of(block), wosize, 0, BLUE);
    next_of(block) = following;
    next_of(previous) = block;
    vesk_fl_merge = block;
  } else {
    list.fragment = block;
    vesk_fl_cur_wsz -= 1;
  }
  return reinterpret_cast<char *>(end);
}

void ordered_add_blocks(ordered_list &list, value first)
{
  value last = VESK_FIELD(first, 1);
  for (value b = first; b != 0; b = next_of(b)) vesk_fl_cur_wsz += wosize_of(b) + 1;

  // The tail is trusted only while it is still the last block.
  value previous;
  if (list.tail != 0 && next_of(list.tail) == 0 && address(first) > address(list.tail)) {
    previous = list.tail;
  } else {
    previous = head_of(list);
    while (next_of(previous) != 0 && address(next_of(previous)) < address(first)) previous = next_of(previous);
  }
  if (next_of(previous) != 0) list.changes_at(first);
  next_of(last) = next_of(previous);
  next_of(previous) = first;
  if (next_of(last) == 0) list.tail = last;
  if (previous == vesk_fl_merge && address(first) < address(vesk_gc_sweep_hp)) vesk_fl_merge = last;
}

void ordered_make_free_blocks(ordered_list &list, value *address, mlsize_t words, int merge, int colour)
{
  char *limit = reinterpret_cast<char *>(address + words);
  for_each_piece(address, words, [&](header_t *hp, mlsize_t wosize) {
    write_header(hp, wosize, 0, header_t(colour));
    if (merge) ordered_merge_block(list, block_at(hp), limit);
  });
}

mlsize_t ordered_check(ordered_list &list, const char *policy, void (*visit)(value block, void *data), void *data)
{
  mlsize_t words = 0;
  uintptr_t previous_end = 0;
  for (value b = next_of(head_of(list)); b != 0; b = next_of(b)) {
    if (colour_of(b) != BLUE) check_failed(policy, "a listed block is not BLUE");
    if (wosize_of(b) == 0) check_failed(policy, "a fragment is listed");
    if (address(header_of(b)) < previous_end) check_failed(policy, "the list is out of address order or overlaps");
    previous_end = address(end_of(b));
    words += wosize_of(b) + 1;
    if (words > vesk_fl_cur_wsz) check_failed(policy, "the list holds more words than counted");
    if (visit != nullptr) visit(b, data);
  }
  if (words != vesk_fl_cur_wsz) check_failed(policy, "the list holds fewer words than counted");
  if (list.tail != 0 && list.tail != head_of(list) && colour_of(list.tail) != BLUE) {
    check_failed(policy, "the remembered tail left the list");
  }
  return words;
}

}  // namespace vesk::fl

using vesk::fl::ops_in_force;

extern "C" {

VESK_API header_t *(*vesk_fl_p_allocate)(mlsize_t) = vesk::fl::best_fit_allocate;
VESK_API void (*vesk_fl_p_init_merge)(void) = vesk::fl::best_fit_init_merge;
VESK_API char *(*vesk_fl_p_merge_block)(value, char *) = vesk::fl::best_fit_merge_block;
VESK_API void (*vesk_fl_p_add_blocks)(value) = vesk::fl::best_fit_add_blocks;
VESK_API void (*vesk_fl_p_make_free_blocks)(value *, mlsize_t, int, int) = vesk::fl::best_fit_make_free_blocks;
VESK_LOCAL_ALIAS(vesk_fl_cur_wsz);
VESK_LOCAL_ALIAS(vesk_fl_merge);
VESK_LOCAL_ALIAS(vesk_fl_p_allocate);
VESK_LOCAL_ALIAS(vesk_fl_p_merge_block);

VESK_INTERNAL void vesk_set_allocation_policy(vesk_intnat policy)
{
  switch (policy) {
    case VESK_POLICY_NEXT_FIT: ops_in_force = &vesk::fl::next_fit_ops; break;
    case VESK_POLICY_FIRST_FIT: ops_in_force = &vesk::fl::first_fit_ops; break;
    default:
      policy = VESK_POLICY_BEST_FIT;
      ops_in_force = &vesk::fl::best_fit_ops;
      break;
  }
  vesk_allocation_policy = vesk_uintnat(policy);
  vesk_fl_p_allocate = ops_in_force->allocate;
  vesk_fl_p_init_merge = ops_in_force->init_merge;
  vesk_fl_p_merge_block = ops_in_force->merge_block;
  vesk_fl_p_add_blocks = ops_in_force->add_blocks;
  vesk_fl_p_make_free_blocks = ops_in_force->make_free_blocks;
}

VESK_INTERNAL void vesk_fl_reset_and_switch_policy(vesk_intnat policy)
{
  ops_in_force->reset();
  if (policy != -1) {
    vesk_set_allocation_policy(policy);
    ops_in_force->init();
  }
}

VESK_INTERNAL mlsize_t vesk_fl_check(void (*visit)(value block, void *data), void *data)
{
  return ops_in_force->check(visit, data);
}

}  // extern "C"
