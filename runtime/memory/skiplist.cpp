// Skip lists. Keys compare as unsigned words.
//
// Levels come from one generator shared by every list: a 32-bit linear
// congruential sequence starting at 0, whose new seed gives level k when its
// k leading bit pairs are both 1, so each further level has probability 1/4.
#include "memory/skiplist.h"

#include "vesk/misc.h"

namespace {

uint32_t level_seed = 0;

int random_level()
{
  level_seed = level_seed * 69069u + 25173u;
  uint32_t bits = level_seed;
  int level = 0;
  // 32 bits hold at most 16 pairs: the level never exceeds the maximum.
  while ((bits & 0xC0000000u) == 0xC0000000u) {
    level++;
    bits <<= 2;
  }
  return level;
}

// Fills path[i] with the link at level i after which key belongs, for every
// level in use; returns the link array of the last cell before key at level 0.
skipcell **search_path(skiplist *sk, vesk_uintnat key, skipcell ***path)
{
  skipcell **links = sk->links;
  for (int level = sk->top_level; level >= 0; level--) {
    while (links[level] != nullptr && links[level]->key < key) links = links[level]->next;
    path[level] = &links[level];
  }
  return links;
}

}  // namespace

extern "C" {

VESK_INTERNAL void vesk_skiplist_init(struct skiplist *sk)
{
  for (skipcell *&link : sk->links) link = nullptr;
  sk->top_level = 0;
}

VESK_INTERNAL int vesk_skiplist_find(struct skiplist *sk, vesk_uintnat key, vesk_uintnat *data)
{
  skipcell **links = sk->links;
  for (int level = sk->top_level; level >= 0; level--) {
    skipcell *cell;
    while ((cell = links[level]) != nullptr && cell->key <= key) {
      if (cell->key == key) {
        *data = cell->data;
        return 1;
      }
      links = cell->next;
    }
  }
  return 0;
}

VESK_INTERNAL int vesk_skiplist_find_below(struct skiplist *sk, vesk_uintnat key, vesk_uintnat *found_key,
                                      vesk_uintnat *data)
{
  skipcell **links = sk->links;
  skipcell *last_passed = nullptr;
  for (int level = sk->top_level; level >= 0; level--) {
    skipcell *cell;
    while ((cell = links[level]) != nullptr && cell->key <= key) {
      last_passed = cell;
      links = cell->next;
    }
  }
  if (last_passed == nullptr) return 0;
  *found_key = last_passed->key;
  *data = last_passed->data;
  return 1;
}

VESK_INTERNAL int vesk_skiplist_insert(struct skiplist *sk, vesk_uintnat key, vesk_uintnat data)
{
  skipcell **path[VESK_SKIPLIST_MAX_LEVEL + 1];
  skipcell **links = search_path(sk, key, path);
  skipcell *following = links[0];
  if (following != nullptr && following->key == key) {
    following->data = data;
    return 1;
  }
  int level = random_level();
  // Allocated before the header changes, so a raise leaves the list as it was.
  auto *cell = static_cast<skipcell *>(vesk_stat_alloc(sizeof(skipcell) + sizeof(skipcell *) * size_t(level + 1)));
  cell->key = key;
  cell->data = data;
  for (int i = sk->top_level + 1; i <= level; i++) path[i] = &sk->links[i];
  if (level > sk->top_level) sk->top_level = level;
  for (int i = 0; i <= level; i++) {
    cell->next[i] = *path[i];
    *path[i] = cell;
  }
  return 0;
}

VESK_INTERNAL int vesk_skiplist_remove(struct skiplist *sk, vesk_uintnat key)
{
  skipcell **path[VESK_SKIPLIST_MAX_LEVEL + 1];
  skipcell **links = search_path(sk, key, path);
  skipcell *cell = links[0];
  if (cell == nullptr || cell->key != key) return 0;
  // The path can point at the cell only at levels the cell belongs to, so
  // next[level] exists wherever it is read.
  for (int level = 0; level <= sk->top_level; level++) {
    if (*path[level] == cell) *path[level] = cell->next[level];
  }
  vesk_stat_free(cell);
  while (sk->top_level > 0 && sk->links[sk->top_level] == nullptr) sk->top_level--;
  return 1;
}

VESK_INTERNAL void vesk_skiplist_empty(struct skiplist *sk)
{
  skipcell *cell = sk->links[0];
  while (cell != nullptr) {
    skipcell *next = cell->next[0];
    vesk_stat_free(cell);
    cell = next;
  }
  for (int level = 0; level <= sk->top_level; level++) sk->links[level] = nullptr;
  sk->top_level = 0;
}

}  // extern "C"
