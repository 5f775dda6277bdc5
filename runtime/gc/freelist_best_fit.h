// Best-fit's small lists and its least tree node, shared with the inline
// allocation of the promoter (gc/major_heap.h): the two cases of a request
// of at most 16 words that need neither a call nor the tree. The rest of the
// policy, and the invariants of these structures, are in
// freelist_best_fit.cpp.
#ifndef VESK_GC_FREELIST_BEST_FIT_H
#define VESK_GC_FREELIST_BEST_FIT_H

#include <cstdint>

#include "gc/freelist.h"
#include "vesk/value.h"

namespace vesk::fl {

// Requests of up to this many words, the bulk of a program's blocks, are
// served in constant time from one exact-size list each.
constexpr mlsize_t bf_small_max = 16;

struct small_list {
  value first;
  value *merge_link;
};

// Entry 0 is unused: sizes start at 1.
VESK_INTERNAL extern small_list bf_small[bf_small_max + 1];
VESK_INTERNAL extern uint32_t bf_small_mask;
VESK_INTERNAL extern value bf_least;

VESK_INTERNAL header_t *best_fit_allocate(mlsize_t wosize);

// The first steps of best-fit's allocation for a request of 1 to 16 words:
// the head of the list of that size, or, when no small list holds a block
// at least that large, a cut from the end of the least tree node if it stays
// above 16 words. Null when neither applies: the policy's allocator decides.
inline header_t *bf_allocate_small(mlsize_t wosize)
{
  if (wosize - 1 >= bf_small_max) return nullptr;
  uint32_t lists = bf_small_mask >> (wosize - 1);
  if (lists & 1) {
    small_list &list = bf_small[wosize];
    value b = list.first;
    list.first = VESK_FIELD(b, 0);
    if (list.merge_link == &VESK_FIELD(b, 0)) list.merge_link = &list.first;
    if (list.first == 0) bf_small_mask &= ~(uint32_t(1) << (wosize - 1));
    vesk_fl_cur_wsz_local -= wosize + 1;
    return reinterpret_cast<header_t *>(b) - 1;
  }
  if (lists != 0 || bf_least == 0) return nullptr;
  header_t *least_hp = reinterpret_cast<header_t *>(bf_least) - 1;
  mlsize_t least_wosize = VESK_WOSIZE_HD(*least_hp);
  if (least_wosize <= wosize + bf_small_max + 1) return nullptr;
  *least_hp = VESK_MAKE_HEADER(least_wosize - wosize - 1, 0, BLUE);
  vesk_fl_cur_wsz_local -= wosize + 1;
  return least_hp + (least_wosize - wosize);
}

}  // namespace vesk::fl

#endif
