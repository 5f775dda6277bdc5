// The minor heap and its remembered sets: what other subsystems may call.
#ifndef VESK_GC_MINOR_GC_H
#define VESK_GC_MINOR_GC_H

#include "memory/alloc.h"
#include "vesk/gc.h"
#include "vesk/weak.h"

extern "C" {

// One record each for ref_table (entries: field addresses), ephe_ref_table
// (entries: {ephemeron, field index}) and custom_table (entries: {block, mem,
// max}). Storage is created at first use with a size from minor_heap_wsz.
struct vesk_table {
  char *base;
  char *end;        // base + (size + reserve) entries
  char *threshold;  // base + size entries
  char *ptr;        // next entry
  char *limit;      // threshold, or end once the threshold was crossed
  vesk_uintnat size;
  vesk_uintnat reserve;
};

struct vesk_ephe_ref_elt {
  value ephe;
  mlsize_t offset;
};

struct vesk_custom_elt {
  value block;
  vesk_uintnat mem;
  vesk_uintnat max;
};

VESK_INTERNAL void vesk_alloc_minor_tables(void);
VESK_INTERNAL void vesk_alloc_table(struct vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve);
VESK_INTERNAL void vesk_alloc_ephe_table(struct vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve);
VESK_INTERNAL void vesk_alloc_custom_table(struct vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve);
VESK_INTERNAL void vesk_realloc_ref_table(struct vesk_table *tbl);
VESK_INTERNAL void vesk_realloc_ephe_ref_table(struct vesk_table *tbl);
VESK_INTERNAL void vesk_realloc_custom_table(struct vesk_table *tbl);


// Promotion. After vesk_oldify_one a promoted young block has header 0 and
// its field 0 holds its copy; no live young block ever has header 0.
VESK_INTERNAL void vesk_oldify_one(value v, value *p);
VESK_INTERNAL void vesk_oldify_mopup(void);

VESK_INTERNAL void vesk_set_minor_heap_size(vesk_uintnat bsz);
VESK_INTERNAL void vesk_empty_minor_heap(void);
VESK_INTERNAL void vesk_minor_collection(void);
VESK_INTERNAL void vesk_gc_dispatch(void);

}  // extern "C"

namespace vesk {

// vesk_oldify_one on every young block among the words [from, to), with
// the minor heap's bounds read once: the stack scan of a minor collection.
void oldify_words(value *from, value *to);

// The field is an entry of ref_table. A walk of the table, from its newest
// entry: for assertions.
inline bool is_remembered(value *field)
{
  const vesk_table *tbl = Vesk_state->ref_table;
  for (auto **entry = reinterpret_cast<value **>(tbl->ptr); uintptr_t(entry) > uintptr_t(tbl->base);)
    if (*--entry == field) return true;
  return false;
}

// Every remembered set is empty.
inline bool remembered_sets_are_empty()
{
  const struct Vesk_state *s = Vesk_state;
  return s->ref_table->ptr == s->ref_table->base && s->ephe_ref_table->ptr == s->ephe_ref_table->base &&
         s->custom_table->ptr == s->custom_table->base;
}

inline void add_to_ref_table(struct vesk_table *tbl, value *field)
{
  if (uintptr_t(tbl->ptr) >= uintptr_t(tbl->limit)) vesk_realloc_ref_table(tbl);
  *reinterpret_cast<value **>(tbl->ptr) = field;
  tbl->ptr += sizeof(value *);
}

inline void add_to_custom_table(struct vesk_table *tbl, value block, vesk_uintnat mem, vesk_uintnat max)
{
  if (uintptr_t(tbl->ptr) >= uintptr_t(tbl->limit)) vesk_realloc_custom_table(tbl);
  *reinterpret_cast<vesk_custom_elt *>(tbl->ptr) = {block, mem, max};
  tbl->ptr += sizeof(vesk_custom_elt);
}

}  // namespace vesk

#endif
