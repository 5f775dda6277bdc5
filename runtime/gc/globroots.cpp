// Global roots.
//
// A registered generational root is in the young list whenever its variable
// may hold a minor-heap pointer, and otherwise in the old list when it holds
// a major-heap block; a root holding anything else is in neither. A root
// whose value went from young to old stays in the young list until the next
// minor collection moves it, so it may briefly be in both.
#include "gc/globroots.h"

#include "memory/alloc.h"
#include "vesk/address_class.h"

extern "C" {
VESK_INTERNAL struct skiplist vesk_global_roots = {};
VESK_INTERNAL struct skiplist vesk_global_roots_young = {};
VESK_INTERNAL struct skiplist vesk_global_roots_old = {};
}

namespace {

enum root_class { ROOT_YOUNG = 0, ROOT_OLD = 1, ROOT_UNTRACKED = 2 };

root_class classify(value v)
{
  if (VESK_IS_INT(v)) return ROOT_UNTRACKED;
  if (vesk::is_young(v)) return ROOT_YOUNG;
  if (VESK_IS_IN_HEAP(v)) return ROOT_OLD;
  return ROOT_UNTRACKED;
}

vesk_uintnat key_of(value *r) { return vesk_uintnat(uintptr_t(r)); }

void insert_root(skiplist *list, value *r) { vesk_skiplist_insert(list, key_of(r), 0); }
void delete_root(skiplist *list, value *r) { vesk_skiplist_remove(list, key_of(r)); }

void scan_list(skiplist *list, scanning_action f)
{
  for (skipcell *cell = list->links[0]; cell != nullptr; cell = cell->next[0]) {
    auto *r = reinterpret_cast<value *>(uintptr_t(cell->key));
    f(*r, r);
  }
}

}  // namespace

extern "C" {

VESK_API void vesk_register_global_root(value *r) { insert_root(&vesk_global_roots, r); }

VESK_API void vesk_remove_global_root(value *r) { delete_root(&vesk_global_roots, r); }

VESK_API void vesk_register_generational_global_root(value *r)
{
  switch (classify(*r)) {
  case ROOT_YOUNG: insert_root(&vesk_global_roots_young, r); break;
  case ROOT_OLD: insert_root(&vesk_global_roots_old, r); break;
  case ROOT_UNTRACKED: break;
  }
}

VESK_API void vesk_remove_generational_global_root(value *r)
{
  switch (classify(*r)) {
  case ROOT_YOUNG: delete_root(&vesk_global_roots_young, r); break;
  case ROOT_OLD:
    // It may still wait in the young list from an earlier young value.
    delete_root(&vesk_global_roots_old, r);
    delete_root(&vesk_global_roots_young, r);
    break;
  case ROOT_UNTRACKED: break;
  }
}

VESK_API void vesk_modify_generational_global_root(value *r, value newval)
{
  root_class current = classify(*r);
  switch (classify(newval)) {
  case ROOT_OLD:
    // A young current value leaves r in the young list, which the next minor
    // collection moves to the old one.
    if (current == ROOT_UNTRACKED) insert_root(&vesk_global_roots_old, r);
    break;
  case ROOT_UNTRACKED: vesk_remove_generational_global_root(r); break;
  case ROOT_YOUNG:
    if (current == ROOT_OLD) {
      delete_root(&vesk_global_roots_old, r);
      insert_root(&vesk_global_roots_young, r);
    } else if (current == ROOT_UNTRACKED) {
      insert_root(&vesk_global_roots_young, r);
    }
    break;
  }
  *r = newval;
}

VESK_INTERNAL void vesk_scan_global_roots(scanning_action f)
{
  scan_list(&vesk_global_roots, f);
  scan_list(&vesk_global_roots_young, f);
  scan_list(&vesk_global_roots_old, f);
}

VESK_INTERNAL void vesk_scan_global_young_roots(scanning_action f)
{
  scan_list(&vesk_global_roots, f);
  scan_list(&vesk_global_roots_young, f);
  for (skipcell *cell = vesk_global_roots_young.links[0]; cell != nullptr; cell = cell->next[0])
    vesk_skiplist_insert(&vesk_global_roots_old, cell->key, 0);
  vesk_skiplist_empty(&vesk_global_roots_young);
}

}  // extern "C"
