// Skip lists: ordered maps from unsigned words to words, for the registries
// that need lookups by range or in key order (code fragments, global roots,
// the debugger's replaced instructions).
#ifndef VESK_MEMORY_SKIPLIST_H
#define VESK_MEMORY_SKIPLIST_H

#include "vesk/value.h"

extern "C" {

// Each level holds a quarter of the cells of the level below: 16 levels
// stay efficient beyond 4^16 cells, more than a 32-bit process can hold.
#define VESK_SKIPLIST_MAX_LEVEL 16

// A cell of level k is linked into the lists of levels 0 to k; next has k + 1
// entries and is allocated with the cell.
struct skipcell {
  vesk_uintnat key;
  vesk_uintnat data;
  struct skipcell *next[];
};
static_assert(sizeof(skipcell) == 8);

// Level 0 links every cell in increasing key order. top_level is the highest
// level in use, 0 when empty. A zero-initialised header is an empty list.
struct skiplist {
  struct skipcell *links[VESK_SKIPLIST_MAX_LEVEL + 1];
  int top_level;
};

VESK_INTERNAL void vesk_skiplist_init(struct skiplist *sk);
// 1 and the data of key, or 0.
VESK_INTERNAL int vesk_skiplist_find(struct skiplist *sk, vesk_uintnat key, vesk_uintnat *data);
// 1 and the cell with the greatest key <= key, or 0 when every key is greater.
VESK_INTERNAL int vesk_skiplist_find_below(struct skiplist *sk, vesk_uintnat key, vesk_uintnat *found_key,
                                      vesk_uintnat *data);
// 1 when key was present (its data is replaced), 0 when a cell was added.
// Raises Out_of_memory when the cell cannot be allocated.
VESK_INTERNAL int vesk_skiplist_insert(struct skiplist *sk, vesk_uintnat key, vesk_uintnat data);
// 1 when key was present and is now removed, else 0.
VESK_INTERNAL int vesk_skiplist_remove(struct skiplist *sk, vesk_uintnat key);
// Frees every cell.
VESK_INTERNAL void vesk_skiplist_empty(struct skiplist *sk);

}  // extern "C"

#endif
