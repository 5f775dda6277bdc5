// Best-fit: a request takes a block of the smallest size that fits, cut
// from its end.
//
// Blocks of 1 to 16 words live in one list per size. Each list is, from the
// front: the remnants pushed since the last sweep began (WHITE, dropped
// uncounted when the next sweep starts, which then meets them as dead
// blocks), then BLUE blocks in address order. merge_link is the link field
// at which the sweeper inserts next; it is never before a remnant, and it
// is the list's own first field only while the list holds no remnant.
// Bit s - 1 of bf_small_mask is set exactly when list s is not empty.
//
// Larger blocks live in a splay tree keyed by size with one node per size;
// the other free blocks of that size hang in a ring through the node, in
// insertion order after it, so the node itself is used last. A large free
// block uses its first five fields:
//   0 is_node (1 for the tree node of its size, 0 for the others)
//   1 smaller, 2 larger (subtrees, nodes only)
//   3 prev_same, 4 next_same (the ring of its size, through the node)
// bf_least, when set, is the node of the smallest size in the tree, and it
// is alone in its ring.
#include "gc/freelist_best_fit.h"
#include "gc/freelist_policy.h"
#include "gc/major_gc.h"

namespace vesk::fl {

#define BF_EMPTY_LIST(i) {0, &bf_small[i].first}
small_list bf_small[bf_small_max + 1] = {
    BF_EMPTY_LIST(0),  BF_EMPTY_LIST(1),  BF_EMPTY_LIST(2),  BF_EMPTY_LIST(3),  BF_EMPTY_LIST(4),  BF_EMPTY_LIST(5),
    BF_EMPTY_LIST(6),  BF_EMPTY_LIST(7),  BF_EMPTY_LIST(8),  BF_EMPTY_LIST(9),  BF_EMPTY_LIST(10), BF_EMPTY_LIST(11),
    BF_EMPTY_LIST(12), BF_EMPTY_LIST(13), BF_EMPTY_LIST(14), BF_EMPTY_LIST(15), BF_EMPTY_LIST(16),
};
#undef BF_EMPTY_LIST
uint32_t bf_small_mask = 0;
value bf_least = 0;

namespace {

value bf_tree = 0;

inline uint32_t small_bit(mlsize_t wosize) { return uint32_t(1) << (wosize - 1); }

inline value &is_node(value b) { return VESK_FIELD(b, 0); }
inline value &smaller(value b) { return VESK_FIELD(b, 1); }
inline value &larger(value b) { return VESK_FIELD(b, 2); }
inline value &prev_same(value b) { return VESK_FIELD(b, 3); }
inline value &next_same(value b) { return VESK_FIELD(b, 4); }

inline bool is_sweeping_ahead(value block)
{
  return vesk_gc_phase_local == PHASE_SWEEP && address(header_of(block)) >= address(vesk_gc_sweep_hp_local);
}

// The link that holds the node of size wosize, or the empty link where it
// would go.
value *tree_search(mlsize_t wosize)
{
  value *link = &bf_tree;
  while (*link != 0) {
    mlsize_t node_wosize = wosize_of(*link);
    if (wosize < node_wosize) link = &smaller(*link);
    else if (wosize > node_wosize) link = &larger(*link);
    else break;
  }
  return link;
}

// Top-down splay: the node where the search for wosize stops becomes the root.
void tree_splay(mlsize_t wosize)
{
  value x = bf_tree;
  if (x == 0) return;
  value left_root = 0, right_root = 0;
  value *left_link = &left_root, *right_link = &right_root;
  for (;;) {
    mlsize_t x_wosize = wosize_of(x);
    if (wosize < x_wosize) {
      value y = smaller(x);
      if (y == 0) break;
      if (wosize < wosize_of(y)) {
        smaller(x) = larger(y);
        larger(y) = x;
        x = y;
        y = smaller(x);
        if (y == 0) break;
      }
      *right_link = x;
      right_link = &smaller(x);
      x = y;
    } else if (wosize > x_wosize) {
      value y = larger(x);
      if (y == 0) break;
      if (wosize > wosize_of(y)) {
        larger(x) = smaller(y);
        smaller(y) = x;
        x = y;
        y = larger(x);
        if (y == 0) break;
      }
      *left_link = x;
      left_link = &larger(x);
      x = y;
    } else {
      break;
    }
  }
  *left_link = smaller(x);
  *right_link = larger(x);
  smaller(x) = left_root;
  larger(x) = right_root;
  bf_tree = x;
}

// Brings the smallest node of the subtree at link to its top.
void tree_splay_least(value *link)
{
  value x = *link;
  value right_root = 0;
  value *right_link = &right_root;
  for (;;) {
    value y = smaller(x);
    if (y == 0) break;
    smaller(x) = larger(y);
    larger(y) = x;
    x = y;
    y = smaller(x);
    if (y == 0) break;
    *right_link = x;
    right_link = &smaller(x);
    x = y;
  }
  *right_link = larger(x);
  larger(x) = right_root;
  *link = x;
}

// Takes the node at link out of the tree; its ring goes with it.
void tree_remove_node(value *link)
{
  value x = *link;
  if (x == bf_least) bf_least = 0;
  if (smaller(x) == 0) {
    *link = larger(x);
  } else if (larger(x) == 0) {
    *link = smaller(x);
  } else {
    value successor = larger(x);
    tree_splay_least(&successor);
    smaller(successor) = smaller(x);
    *link = successor;
  }
}

void ring_unlink(value b)
{
  next_same(prev_same(b)) = next_same(b);
  prev_same(next_same(b)) = prev_same(b);
}

// Files a large BLUE block; no accounting.
void tree_insert(value b)
{
  mlsize_t wosize = wosize_of(b);
  if (bf_least != 0) {
    mlsize_t least_wosize = wosize_of(bf_least);
    if (wosize < least_wosize) bf_least = b;
    else if (wosize == least_wosize) bf_least = 0;
  }
  value *link = tree_search(wosize);
  if (*link != 0) {
    // Just before the node in its ring: reached last from the node.
    value node = *link;
    is_node(b) = 0;
    prev_same(b) = prev_same(node);
    next_same(b) = node;
    next_same(prev_same(node)) = b;
    prev_same(node) = b;
    tree_splay(wosize);
  } else {
    is_node(b) = 1;
    smaller(b) = 0;
    larger(b) = 0;
    prev_same(b) = b;
    next_same(b) = b;
    *link = b;
  }
}

// Files a remnant or any free block by its size, counting its words. A
// small remnant ahead of the sweeper is left for it to meet as a dead block.
void file_block(value b)
{
  mlsize_t wosize = wosize_of(b);
  if (wosize == 0) return;
  if (wosize > bf_small_max) {
    vesk_fl_cur_wsz_local += wosize + 1;
    tree_insert(b);
    return;
  }
  if (is_sweeping_ahead(b)) return;
  vesk_fl_cur_wsz_local += wosize + 1;
  small_list &list = bf_small[wosize];
  next_of(b) = list.first;
  list.first = b;
  if (list.merge_link == &list.first) list.merge_link = &next_of(b);
  bf_small_mask |= small_bit(wosize);
}

// Files a BLUE block made by the sweeper, keeping small lists in address
// order behind the sweep; no accounting.
void file_swept_block(value b)
{
  mlsize_t wosize = wosize_of(b);
  if (wosize > bf_small_max) {
    tree_insert(b);
    return;
  }
  small_list &list = bf_small[wosize];
  value *link = list.merge_link;
  while (*link != 0 && address(*link) < address(b)) link = &next_of(*link);
  next_of(b) = *link;
  *link = b;
  list.merge_link = &next_of(b);
  bf_small_mask |= small_bit(wosize);
}

// Takes a free block met by the sweeper out of the structures; no accounting.
void remove_block(value b)
{
  mlsize_t wosize = wosize_of(b);
  if (wosize <= bf_small_max) {
    small_list &list = bf_small[wosize];
    while (*list.merge_link != b) {
      if (*list.merge_link == 0) check_failed("best-fit", "a free block met by the sweep is not in its list");
      list.merge_link = &next_of(*list.merge_link);
    }
    *list.merge_link = next_of(b);
    if (list.first == 0) bf_small_mask &= ~small_bit(wosize);
    return;
  }
  if (is_node(b) == 0) {
    ring_unlink(b);
    return;
  }
  value *link = tree_search(wosize);
  if (next_same(b) == b) {
    tree_remove_node(link);
    return;
  }
  value heir = next_same(b);
  ring_unlink(b);
  is_node(heir) = 1;
  smaller(heir) = smaller(b);
  larger(heir) = larger(b);
  *link = heir;
}

value pop_small(mlsize_t wosize)
{
  small_list &list = bf_small[wosize];
  value b = list.first;
  list.first = next_of(b);
  if (list.merge_link == &next_of(b)) list.merge_link = &list.first;
  if (list.first == 0) bf_small_mask &= ~small_bit(wosize);
  return b;
}

// Cuts wosize words from the end of b, which has left the structures, and
// files what stays at its front.
header_t *split_block(value b, mlsize_t wosize)
{
  mlsize_t block_wosize = wosize_of(b);
  mlsize_t rest = block_wosize - wosize - 1;
  vesk_fl_cur_wsz_local -= block_wosize + 1;
  if (rest > bf_small_max) write_header(header_of(b), rest, 0, BLUE);
  else write_header(header_of(b), rest, TAG_ABSTRACT, WHITE);
  file_block(b);
  return header_of(b) + (block_wosize - wosize);
}

header_t *allocate_from_tree(mlsize_t wosize, bool set_least)
{
  // The node of the smallest size that fits; bound is the size of its
  // in-order predecessor (16 when there is none), which an in-place cut
  // must stay above.
  value *best = nullptr;
  mlsize_t bound = bf_small_max;
  for (value *link = &bf_tree; *link != 0;) {
    mlsize_t node_wosize = wosize_of(*link);
    if (node_wosize == wosize) {
      best = link;
      break;
    }
    if (node_wosize > wosize) {
      best = link;
      link = &smaller(*link);
    } else {
      bound = node_wosize;
      link = &larger(*link);
    }
  }
  if (best == nullptr) return nullptr;
  value node = *best;
  mlsize_t node_wosize = wosize_of(node);

  if (next_same(node) != node) {
    value member = next_same(node);
    ring_unlink(member);
    if (node_wosize == wosize) {
      vesk_fl_cur_wsz_local -= wosize + 1;
      return header_of(member);
    }
    header_t *result = split_block(member, wosize);
    if (set_least && wosize_of(member) > bf_small_max) bf_least = member;
    return result;
  }
  if (node_wosize > bound + wosize + 1) {
    write_header(header_of(node), node_wosize - wosize - 1, 0, BLUE);
    if (set_least) bf_least = node;
    vesk_fl_cur_wsz_local -= wosize + 1;
    return header_of(node) + (node_wosize - wosize);
  }
  tree_remove_node(best);
  if (node_wosize == wosize) {
    vesk_fl_cur_wsz_local -= wosize + 1;
    return header_of(node);
  }
  return split_block(node, wosize);
}

header_t *bf_allocate(mlsize_t wosize)
{
  // The list of the size, or the least node when no small list can serve.
  if (header_t *hp = bf_allocate_small(wosize)) return hp;
  if (wosize > bf_small_max) return allocate_from_tree(wosize, false);
  // Lists of more than wosize words: bits wosize and up.
  uint32_t larger_lists = bf_small_mask & (~uint32_t(0) << wosize);
  if (larger_lists != 0) {
    mlsize_t list_wosize = mlsize_t(__builtin_ctz(larger_lists)) + 1;
    value b = pop_small(list_wosize);
    vesk_fl_cur_wsz_local -= list_wosize + 1;
    write_header(header_of(b), list_wosize - wosize - 1, TAG_ABSTRACT, WHITE);
    file_block(b);
    return header_of(b) + (list_wosize - wosize);
  }
  if (bf_least != 0 && wosize_of(bf_least) > wosize + bf_small_max + 1) {
    mlsize_t least_wosize = wosize_of(bf_least);
    write_header(header_of(bf_least), least_wosize - wosize - 1, 0, BLUE);
    vesk_fl_cur_wsz_local -= wosize + 1;
    return header_of(bf_least) + (least_wosize - wosize);
  }
  return allocate_from_tree(wosize, true);
}

void bf_init()
{
  for (mlsize_t s = 1; s <= bf_small_max; s++) {
    bf_small[s].first = 0;
    bf_small[s].merge_link = &bf_small[s].first;
  }
  bf_small_mask = 0;
  bf_tree = 0;
  bf_least = 0;
  vesk_fl_merge_local = 0;
  vesk_fl_cur_wsz_local = 0;
}

// The remnants become plain free blocks for the heap's rebuild.
void bf_reset()
{
  for (mlsize_t s = 1; s <= bf_small_max; s++) {
    for (value b = bf_small[s].first; b != 0 && colour_of(b) != BLUE; b = next_of(b)) {
      write_header(header_of(b), s, 0, BLUE);
    }
  }
  bf_init();
}

// The remnants leave the lists: the sweeper will meet them as dead blocks.
void bf_init_merge()
{
  vesk_ev_alloc_flush();
  vesk_fl_merge_local = 0;
  for (mlsize_t s = 1; s <= bf_small_max; s++) {
    small_list &list = bf_small[s];
    while (list.first != 0 && colour_of(list.first) != BLUE) {
      vesk_fl_cur_wsz_local -= s + 1;
      list.first = next_of(list.first);
    }
    if (list.first == 0) bf_small_mask &= ~small_bit(s);
    list.merge_link = &list.first;
  }
}

char *bf_merge_block(value block, char *limit)
{
  header_t *run_start = header_of(block);
  value previous = vesk_fl_merge_local;
  if (previous != 0 && colour_of(previous) == BLUE && address(end_of(previous)) == address(header_of(block))) {
    remove_block(previous);
    run_start = header_of(previous);
  }
  // Dead blocks are counted here; free ones already were.
  header_t *stop;
  for (value dead = block;;) {
    finalise_if_custom(dead);
    vesk_fl_cur_wsz_local += wosize_of(dead) + 1;
    stop = end_of(dead);
    while (address(stop) < address(limit) && VESK_COLOR_HD(*stop) == BLUE) {
      value free_block = block_at(stop);
      remove_block(free_block);
      stop = end_of(free_block);
    }
    if (address(stop) >= address(limit) || VESK_COLOR_HD(*stop) == BLACK) break;
    dead = block_at(stop);
  }

  header_t *hp = run_start;
  // From the addresses: a pointer difference is signed and would overflow
  // for a run of 2 GiB or more.
  mlsize_t words = mlsize_t((address(stop) - address(run_start)) / sizeof(header_t));
  while (words - 1 > MAX_WOSIZE) {
    write_header(hp, MAX_WOSIZE, 0, BLUE);
    file_swept_block(block_at(hp));
    hp += max_block_whsize;
    words -= max_block_whsize;
  }
  if (words == 1) {
    write_header(hp, 0, 0, WHITE);
    vesk_fl_cur_wsz_local -= 1;
  } else {
    write_header(hp, words - 1, 0, BLUE);
    file_swept_block(block_at(hp));
  }
  return reinterpret_cast<char *>(stop);
}

void bf_add_blocks(value first)
{
  value next;
  for (value b = first; b != 0; b = next) {
    next = next_of(b);
    if (wosize_of(b) <= bf_small_max) write_header(header_of(b), wosize_of(b), TAG_ABSTRACT, WHITE);
    file_block(b);
  }
}

void bf_make_free_blocks(value *address, mlsize_t words, int merge, int colour)
{
  for_each_piece(address, words, [&](header_t *hp, mlsize_t wosize) {
    if (!merge) {
      write_header(hp, wosize, 0, header_t(colour));
      return;
    }
    write_header(hp, wosize, 0, wosize > bf_small_max ? BLUE : WHITE);
    file_block(block_at(hp));
  });
}

// Counts and visits the held blocks, checking what each structure promises.
struct check_state {
  void (*visit)(value block, void *data);
  void *data;
  mlsize_t words;
};

void count_block(check_state &state, value b)
{
  state.words += wosize_of(b) + 1;
  if (state.words > vesk_fl_cur_wsz_local) check_failed("best-fit", "the structures hold more words than counted");
}

void check_small_lists(check_state &state)
{
  for (mlsize_t s = 1; s <= bf_small_max; s++) {
    small_list &list = bf_small[s];
    if ((list.first != 0) != ((bf_small_mask & small_bit(s)) != 0)) {
      check_failed("best-fit", "the mask disagrees with a small list");
    }
    bool merge_link_found = list.merge_link == &list.first;
    bool past_remnants = false;
    for (value b = list.first; b != 0; b = next_of(b)) {
      if (wosize_of(b) != s) check_failed("best-fit", "a small list holds a block of another size");
      if (colour_of(b) == BLUE) {
        past_remnants = true;
      } else if (colour_of(b) != WHITE) {
        check_failed("best-fit", "a small list holds a block that is neither free nor a remnant");
      } else if (past_remnants) {
        check_failed("best-fit", "a remnant follows a free block in a small list");
      }
      if (list.merge_link == &next_of(b)) merge_link_found = true;
      count_block(state, b);
      if (state.visit != nullptr) state.visit(b, state.data);
    }
    if (!merge_link_found) check_failed("best-fit", "a merge link is not in its list");
    if (list.merge_link == &list.first && list.first != 0 && colour_of(list.first) != BLUE) {
      check_failed("best-fit", "a merge link precedes a remnant");
    }
  }
}

void check_node(check_state &state, value node)
{
  if (is_node(node) != 1) check_failed("best-fit", "a tree node is not marked as a node");
  mlsize_t wosize = wosize_of(node);
  for (value b = node;;) {
    if (colour_of(b) != BLUE) check_failed("best-fit", "a large free block is not BLUE");
    if (wosize_of(b) != wosize) check_failed("best-fit", "a ring holds a block of another size");
    if (b != node && is_node(b) != 0) check_failed("best-fit", "a ring member is marked as a node");
    if (prev_same(next_same(b)) != b) check_failed("best-fit", "a ring is not doubly linked");
    count_block(state, b);
    b = next_same(b);
    if (b == node) break;
  }
}

// Walks the tree without a stack, threading through empty larger links and
// undoing each thread on the way: the tree can be as deep as it has nodes.
// Calls in_order for every node in size order, or pre_order for every node
// before its subtrees.
template <class InOrder, class PreOrder>
void walk_tree(InOrder in_order, PreOrder pre_order)
{
  mlsize_t steps_left = 4 * (vesk_fl_cur_wsz_local / (bf_small_max + 2) + 1);
  auto step = [&] {
    if (steps_left-- == 0) check_failed("best-fit", "the tree has a cycle");
  };
  value x = bf_tree;
  while (x != 0) {
    step();
    if (smaller(x) == 0) {
      pre_order(x);
      in_order(x);
      x = larger(x);
      continue;
    }
    value p = smaller(x);
    while (larger(p) != 0 && larger(p) != x) {
      step();
      p = larger(p);
    }
    if (larger(p) == 0) {
      pre_order(x);
      larger(p) = x;
      x = smaller(x);
    } else {
      larger(p) = 0;
      in_order(x);
      x = larger(x);
    }
  }
}

void check_tree(check_state &state)
{
  mlsize_t last_wosize = bf_small_max;
  bool first_node = true;
  walk_tree(
      [&](value node) {
        if (wosize_of(node) <= last_wosize) check_failed("best-fit", "the tree is out of size order");
        if (first_node && bf_least != 0 && bf_least != node) {
          check_failed("best-fit", "bf_least is not the smallest node");
        }
        first_node = false;
        last_wosize = wosize_of(node);
        check_node(state, node);
      },
      [](value) {});
  if (bf_least != 0 && first_node) check_failed("best-fit", "bf_least is set in an empty tree");
  // Inserting a block of its size clears bf_least, so it is always alone.
  if (bf_least != 0 && next_same(bf_least) != bf_least) check_failed("best-fit", "bf_least has ring members");
  if (state.visit == nullptr) return;
  walk_tree([](value) {},
            [&](value node) {
              value b = node;
              do {
                state.visit(b, state.data);
                b = next_same(b);
              } while (b != node);
            });
}

mlsize_t bf_check(void (*visit)(value block, void *data), void *data)
{
  check_state state = {visit, data, 0};
  check_small_lists(state);
  check_tree(state);
  if (state.words != vesk_fl_cur_wsz_local) check_failed("best-fit", "the structures hold fewer words than counted");
  return state.words;
}

}  // namespace

header_t *best_fit_allocate(mlsize_t wosize) { return bf_allocate(wosize); }
void best_fit_init_merge() { bf_init_merge(); }
char *best_fit_merge_block(value block, char *limit) { return bf_merge_block(block, limit); }
void best_fit_add_blocks(value first) { bf_add_blocks(first); }
void best_fit_make_free_blocks(value *address, mlsize_t words, int merge, int colour)
{
  bf_make_free_blocks(address, words, merge, colour);
}

const policy_ops best_fit_ops = {
    best_fit_allocate, bf_init, bf_reset, bf_init_merge, bf_merge_block, bf_add_blocks, bf_make_free_blocks, bf_check,
};

}  // namespace vesk::fl
