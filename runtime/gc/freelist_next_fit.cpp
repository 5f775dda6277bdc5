// Next-fit: one address-ordered list of every free block, searched from
// where the last allocation happened.
//
// nf_cursor is always the head or a block of the list: the predecessor of
// the block the last allocation came from. A search starts just after it,
// runs to the end of the list, then wraps around to the first block and
// stops after the cursor itself.
#include "gc/freelist_policy.h"

namespace vesk::fl {
namespace {

void nf_block_unlinked(value block, value predecessor);

ordered_list nf_list = {{VESK_MAKE_HEADER(0, 0, BLUE), 0}, 0, 0, [](value) {}, nf_block_unlinked};
value nf_cursor = head_of(nf_list);

void nf_block_unlinked(value block, value predecessor)
{
  if (nf_cursor == block) nf_cursor = predecessor;
}

header_t *nf_take(value predecessor, mlsize_t wosize)
{
  bool taken_whole;
  header_t *result = ordered_take(nf_list, predecessor, wosize, &taken_whole);
  nf_cursor = predecessor;
  return result;
}

header_t *nf_allocate(mlsize_t wosize)
{
  value previous = nf_cursor;
  for (value b = next_of(previous); b != 0; previous = b, b = next_of(b)) {
    if (wosize_of(b) >= wosize) return nf_take(previous, wosize);
  }
  nf_list.tail = previous;
  if (nf_cursor == head_of(nf_list)) return nullptr;
  // Wrap around: every block up to and including the cursor.
  previous = head_of(nf_list);
  for (;;) {
    value b = next_of(previous);
    if (wosize_of(b) >= wosize) return nf_take(previous, wosize);
    if (b == nf_cursor) return nullptr;
    previous = b;
  }
}

void nf_init()
{
  ordered_init(nf_list);
  nf_cursor = head_of(nf_list);
  vesk_fl_merge = head_of(nf_list);
  vesk_fl_cur_wsz = 0;
}

void nf_init_merge()
{
  vesk_ev_alloc_flush();
  nf_list.fragment = 0;
  vesk_fl_merge = head_of(nf_list);
}

char *nf_merge_block(value block, char *limit) { return ordered_merge_block(nf_list, block, limit); }

void nf_add_blocks(value first) { ordered_add_blocks(nf_list, first); }

void nf_make_free_blocks(value *address, mlsize_t words, int merge, int colour)
{
  ordered_make_free_blocks(nf_list, address, words, merge, colour);
}

mlsize_t nf_check(void (*visit)(value block, void *data), void *data)
{
  mlsize_t words = ordered_check(nf_list, "next-fit", visit, data);
  bool cursor_found = nf_cursor == head_of(nf_list);
  for (value b = next_of(head_of(nf_list)); b != 0 && !cursor_found; b = next_of(b)) cursor_found = b == nf_cursor;
  if (!cursor_found) check_failed("next-fit", "the cursor is not in the list");
  return words;
}

}  // namespace

const policy_ops next_fit_ops = {
    nf_allocate, nf_init, nf_init, nf_init_merge, nf_merge_block, nf_add_blocks, nf_make_free_blocks, nf_check,
};

}  // namespace vesk::fl
