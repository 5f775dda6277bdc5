// What the free-list policies share among themselves: block access, the
// operation record each policy fills, and the address-ordered list that
// next-fit and first-fit both keep. Only the freelist*.cpp files include it.
#ifndef VESK_GC_FREELIST_POLICY_H
#define VESK_GC_FREELIST_POLICY_H

#include <cstdint>

#include "diag/eventlog.h"
#include "gc/freelist.h"
#include "vesk/custom.h"

namespace vesk::fl {

// 2^22: the most words, header included, that one block can span.
constexpr mlsize_t max_block_whsize = mlsize_t(MAX_WOSIZE) + 1;

inline header_t *header_of(value block) { return reinterpret_cast<header_t *>(block) - 1; }
inline mlsize_t wosize_of(value block) { return VESK_WOSIZE_HD(VESK_HD_VAL(block)); }
inline header_t colour_of(value block) { return VESK_COLOR_HD(VESK_HD_VAL(block)); }
inline tag_t tag_of(value block) { return VESK_TAG_HD(VESK_HD_VAL(block)); }
// Field 0 of a free block: its successor in a list.
inline value &next_of(value block) { return VESK_FIELD(block, 0); }
inline value block_at(header_t *hp) { return reinterpret_cast<value>(hp + 1); }
// The header address just past the block: where the block after it starts.
inline header_t *end_of(value block) { return reinterpret_cast<header_t *>(block) + wosize_of(block); }
inline uintptr_t address(value block) { return uintptr_t(block); }
inline uintptr_t address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

inline void write_header(header_t *hp, mlsize_t wosize, tag_t tag, header_t colour)
{
  *hp = VESK_MAKE_HEADER(wosize, tag, colour);
}

// A dead custom block's data is released before its words are reused.
inline void finalise_if_custom(value block)
{
  if (tag_of(block) != TAG_CUSTOM) return;
  const custom_operations *ops = VESK_CUSTOM_OPS_VAL(block);
  if (ops != nullptr && ops->finalize != nullptr) ops->finalize(block);
}

// Calls piece(header address, wosize) for consecutive pieces of [address,
// address + words), each of at most 2^22 words with its header, the last one
// shorter.
template <class Piece>
inline void for_each_piece(value *address, mlsize_t words, Piece piece)
{
  header_t *hp = reinterpret_cast<header_t *>(address);
  while (words > 0) {
    mlsize_t whsize = words < max_block_whsize ? words : max_block_whsize;
    piece(hp, whsize - 1);
    hp += whsize;
    words -= whsize;
  }
}

[[noreturn]] void check_failed(const char *policy, const char *reason);

struct policy_ops {
  header_t *(*allocate)(mlsize_t wosize);
  void (*init)();
  void (*reset)();
  void (*init_merge)();
  char *(*merge_block)(value block, char *limit);
  void (*add_blocks)(value first);
  void (*make_free_blocks)(value *address, mlsize_t words, int merge, int colour);
  mlsize_t (*check)(void (*visit)(value block, void *data), void *data);
};

extern const policy_ops next_fit_ops;
extern const policy_ops first_fit_ops;
extern const policy_ops best_fit_ops;

// Best-fit's exported operations: the table starts out pointing at them,
// constant-initialised, before any code runs.
header_t *best_fit_allocate(mlsize_t wosize);
void best_fit_init_merge();
char *best_fit_merge_block(value block, char *limit);
void best_fit_add_blocks(value first);
void best_fit_make_free_blocks(value *address, mlsize_t words, int merge, int colour);

// The free list of next-fit and first-fit: every free block, in increasing
// address order, linked through field 0 from a sentinel block of size 0 that
// lives outside the heap (so no heap block is ever adjacent to it).
struct ordered_list {
  header_t sentinel[2];
  // The last block as found by the last search that reached the end of the
  // list; 0 once that block may have left the list.
  value tail;
  // A one-word dead block met by the sweep and not yet absorbed, or 0.
  value fragment;
  // Called before the list changes at or after position (a list block or the
  // head); first-fit drops what its index knows from there on.
  void (*changes_at)(value position);
  // Called when block leaves the list; predecessor now precedes its successor.
  void (*unlinked)(value block, value predecessor);
};

inline value head_of(ordered_list &list) { return reinterpret_cast<value>(&list.sentinel[1]); }

// Empties the list.
void ordered_init(ordered_list &list);
// Takes wosize words from the successor of predecessor, cut from its end,
// and returns the new block's header address. A block too small to leave a
// free block of at least one word behind is taken whole and unlinked;
// *taken_whole tells which.
header_t *ordered_take(ordered_list &list, value predecessor, mlsize_t wosize, bool *taken_whole);
char *ordered_merge_block(ordered_list &list, value block, char *limit);
void ordered_add_blocks(ordered_list &list, value first);
void ordered_make_free_blocks(ordered_list &list, value *address, mlsize_t words, int merge, int colour);
// Checks address order, colours and the word count; returns the words held.
mlsize_t ordered_check(ordered_list &list, const char *policy, void (*visit)(value block, void *data), void *data);

}  // namespace vesk::fl

#endif
