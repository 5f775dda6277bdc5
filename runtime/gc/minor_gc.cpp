// The minor heap: its layout and sizing, the collector's entry point, the
// allocation slow path and the remembered-set tables.
//
// The minor heap is filled downwards from young_alloc_end. young_trigger
// alternates between young_alloc_mid (after a minor collection: a major
// slice is due at the midpoint) and young_alloc_start (after a major slice:
// a minor collection is due when the heap is full).
#include "gc/minor_gc.h"

#include <cstring>

#include "gc/major_gc.h"
#include "gc/memprof.h"
#include "interp/fail.h"
#include "interp/signals.h"
#include "memory/memory.h"
#include "vesk/address_class.h"

namespace {

struct table_kind {
  size_t entry_bsz;
  const char *threshold_message;
  const char *growth_message;
  const char *failure_message;
};

const table_kind ref_kind{sizeof(value *), "ref_table threshold crossed\n", "Growing ref_table to %ldk bytes\n",
                          "ref_table overflow"};
const table_kind ephe_kind{sizeof(vesk_ephe_ref_elt), "ephe_ref_table threshold crossed\n",
                           "Growing ephe_ref_table to %ldk bytes\n", "ephe_ref_table overflow"};
const table_kind custom_kind{sizeof(vesk_custom_elt), "custom_table threshold crossed\n",
                             "Growing custom_table to %ldk bytes\n", "custom_table overflow"};

void alloc_generic_table(vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve, size_t entry_bsz)
{
  size_t bytes;
  void *storage = nullptr;
  if (!vesk::mul_overflows(size_t(size) + reserve, entry_bsz, &bytes) && size_t(size) + reserve >= size)
    storage = vesk_stat_alloc_noexc(bytes);
  if (storage == nullptr) vesk_fatal_error("not enough memory");
  vesk_stat_free(tbl->base);
  tbl->base = static_cast<char *>(storage);
  tbl->ptr = tbl->base;
  tbl->threshold = tbl->base + size * entry_bsz;
  tbl->limit = tbl->threshold;
  tbl->end = tbl->base + (size + reserve) * entry_bsz;
  tbl->size = size;
  tbl->reserve = reserve;
}

void realloc_generic_table(vesk_table *tbl, const table_kind &kind)
{
  if (tbl->base == nullptr) {
    alloc_generic_table(tbl, Vesk_state->minor_heap_wsz / 8, 256, kind.entry_bsz);
  } else if (tbl->limit == tbl->threshold) {
    // The reserve absorbs the entries added until the collection it asks for.
    vesk_gc_message(0x08, "%s", kind.threshold_message);
    tbl->limit = tbl->end;
    vesk_request_minor_gc();
  } else {
    size_t ptr_offset = size_t(tbl->ptr - tbl->base);
    vesk_uintnat size = tbl->size * 2;
    size_t bytes = 0;
    bool overflow = size < tbl->size || vesk::mul_overflows(size_t(size) + tbl->reserve, kind.entry_bsz, &bytes);
    if (!overflow) vesk_gc_message(0x08, kind.growth_message, long(bytes / 1024));
    void *storage = overflow ? nullptr : vesk_stat_resize_noexc(tbl->base, bytes);
    if (storage == nullptr) vesk_fatal_error("%s", kind.failure_message);
    tbl->base = static_cast<char *>(storage);
    tbl->size = size;
    tbl->threshold = tbl->base + size * kind.entry_bsz;
    tbl->end = tbl->base + (size + tbl->reserve) * kind.entry_bsz;
    tbl->ptr = tbl->base + ptr_offset;
    tbl->limit = tbl->end;
  }
}

void free_table(vesk_table *tbl)
{
  vesk_stat_free(tbl->base);
  *tbl = {};
}

}  // namespace

extern "C" {

VESK_API void (*vesk_minor_gc_begin_hook)(void) = nullptr;
VESK_API void (*vesk_minor_gc_end_hook)(void) = nullptr;

VESK_API void vesk_alloc_minor_tables(void)
{
  struct Vesk_state *s = Vesk_state;
  s->ref_table = static_cast<vesk_table *>(vesk_stat_calloc_noexc(1, sizeof(vesk_table)));
  s->ephe_ref_table = static_cast<vesk_table *>(vesk_stat_calloc_noexc(1, sizeof(vesk_table)));
  s->custom_table = static_cast<vesk_table *>(vesk_stat_calloc_noexc(1, sizeof(vesk_table)));
  if (s->ref_table == nullptr || s->ephe_ref_table == nullptr || s->custom_table == nullptr)
    vesk_fatal_error("cannot initialize minor heap");
}

VESK_API void vesk_alloc_table(vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve)
{
  alloc_generic_table(tbl, size, reserve, ref_kind.entry_bsz);
}

VESK_API void vesk_alloc_ephe_table(vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve)
{
  alloc_generic_table(tbl, size, reserve, ephe_kind.entry_bsz);
}

VESK_API void vesk_alloc_custom_table(vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve)
{
  alloc_generic_table(tbl, size, reserve, custom_kind.entry_bsz);
}

VESK_API void vesk_realloc_ref_table(vesk_table *tbl) { realloc_generic_table(tbl, ref_kind); }
VESK_API void vesk_realloc_ephe_ref_table(vesk_table *tbl) { realloc_generic_table(tbl, ephe_kind); }
VESK_API void vesk_realloc_custom_table(vesk_table *tbl) { realloc_generic_table(tbl, custom_kind); }

VESK_API void vesk_set_minor_heap_size(vesk_uintnat bsz)
{
  struct Vesk_state *s = Vesk_state;
  if (s->young_ptr != s->young_alloc_end) {
    s->requested_minor_gc = 0;
    s->young_trigger = s->young_alloc_mid;
    vesk_update_young_limit();
    vesk_empty_minor_heap();
  }
  void *raw = nullptr;
  char *start = static_cast<char *>(vesk_stat_alloc_aligned_noexc(bsz, 0, &raw));
  if (start == nullptr) vesk_raise_out_of_memory();
  if (vesk_page_table_add(PAGE_IN_YOUNG, start, start + bsz) != 0) {
    // Undo the pages already marked before the failure.
    vesk_page_table_remove(PAGE_IN_YOUNG, start, start + bsz);
    vesk_stat_free(raw);
    vesk_raise_out_of_memory();
  }
  if (s->young_start != nullptr) {
    vesk_page_table_remove(PAGE_IN_YOUNG, s->young_start, s->young_end);
    vesk_stat_free(s->young_base);
  }
  s->young_base = raw;
  s->young_start = s->young_alloc_start = s->young_trigger = reinterpret_cast<value *>(start);
  s->young_end = s->young_alloc_end = s->young_ptr = reinterpret_cast<value *>(start + bsz);
  s->young_alloc_mid = reinterpret_cast<value *>(start + bsz / 2 / sizeof(value) * sizeof(value));
  s->minor_heap_wsz = bsz / sizeof(value);
  vesk_memprof_renew_minor_sample();
  free_table(s->ref_table);
  free_table(s->ephe_ref_table);
  free_table(s->custom_table);
}

VESK_API void vesk_empty_minor_heap(void)
{
  struct Vesk_state *s = Vesk_state;
  if (s->young_ptr == s->young_alloc_end) return;
  // Promotion arrives with the minor collector; until then a full minor heap
  // cannot be emptied.
  vesk_fatal_error("out of memory");
}

VESK_API void vesk_minor_collection(void)
{
  Vesk_state->requested_minor_gc = 1;
  vesk_gc_dispatch();
}

VESK_API void vesk_gc_dispatch(void)
{
  struct Vesk_state *s = Vesk_state;
  if (s->young_trigger == s->young_alloc_start) s->requested_minor_gc = 1;
  else s->requested_major_slice = 1;
  // A new major cycle needs an empty minor heap.
  if (vesk_gc_phase == PHASE_IDLE) s->requested_minor_gc = s->requested_major_slice = 1;
  if (s->requested_minor_gc) {
    s->requested_minor_gc = 0;
    s->young_trigger = s->young_alloc_mid;
    vesk_update_young_limit();
    vesk_empty_minor_heap();
  }
  if (s->requested_major_slice) {
    s->requested_major_slice = 0;
    s->young_trigger = s->young_alloc_start;
    vesk_update_young_limit();
    vesk_major_collection_slice(-1);
  }
}

VESK_API value vesk_check_urgent_gc(value v)
{
  struct Vesk_state *s = Vesk_state;
  if (s->requested_major_slice || s->requested_minor_gc) {
    local_root_frame roots;
    vesk_push_local_roots1(&roots, &v);
    vesk_gc_dispatch();
    vesk_pop_local_roots(&roots);
  }
  return v;
}

VESK_API void vesk_alloc_small_dispatch(vesk_intnat wosize, int flags, int nallocs, unsigned char *alloc_lens)
{
  (void)nallocs, (void)alloc_lens;
  struct Vesk_state *s = Vesk_state;
  uintptr_t whsize_bsz = (uintptr_t(wosize) + 1) * sizeof(value);
  s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) + whsize_bsz);
  for (;;) {
    if (flags & VESK_ALLOC_FROM_BYTECODE) {
      // Pending actions run here once the interpreter exists; from native
      // code only the collector's urgent work is done.
      vesk_check_urgent_gc(VESK_UNIT);
    } else {
      vesk_check_urgent_gc(VESK_UNIT);
      vesk_something_to_do = 1;
    }
    if (uintptr_t(s->young_ptr) - whsize_bsz >= uintptr_t(s->young_trigger)) break;
    vesk_gc_dispatch();
  }
  s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - whsize_bsz);
  if (uintptr_t(s->young_ptr) < uintptr_t(vesk_memprof_young_trigger)) vesk_memprof_renew_minor_sample();
}

}  // extern "C"
