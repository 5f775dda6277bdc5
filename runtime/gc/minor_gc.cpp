// The minor heap: its layout and sizing, the collector's entry point, the
// allocation slow path, the remembered-set tables and the minor collection.
//
// The minor heap is filled downwards from young_alloc_end. young_trigger
// alternates between young_alloc_mid (after a minor collection: a major
// slice is due at the midpoint) and young_alloc_start (after a major slice:
// a minor collection is due when the heap is full).
//
// Every major-heap field that points into the minor heap is in ref_table;
// every ephemeron field that may, in ephe_ref_table; every young custom block
// with a finaliser or outside memory, in custom_table. A minor collection
// copies every young block reachable from the roots and these tables into
// the major heap. A promoted block gets header 0 and its copy in field 0:
// header 0 means promoted, since no live young block has header 0. After the
// collection the minor heap and the three tables are empty, and no value
// anywhere points into the minor heap.
#include "gc/minor_gc.h"

#include <cstring>

#include "diag/eventlog.h"
#include "gc/finalise.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/memprof.h"
#include "gc/roots.h"
#include "gc/verify.h"
#include "interp/signals.h"
#include "memory/alloc.h"
#include "memory/check.h"
#include "memory/memory.h"
#include "vesk/address_class.h"
#include "vesk/custom.h"
#include "vesk/fail.h"

namespace {

struct table_kind {
  size_t entry_bsz;
  int full_counter;
  const char *threshold_message;
  const char *growth_message;
  const char *failure_message;
};

const table_kind ref_kind{sizeof(value *), VESK_EV_C_REF_TABLE_FULL, "ref_table threshold crossed\n", "Growing ref_table to %ldk bytes\n",
                          "ref_table overflow"};
const table_kind ephe_kind{sizeof(vesk_ephe_ref_elt), VESK_EV_C_EPHE_REF_TABLE_FULL, "ephe_ref_table threshold crossed\n",
                           "Growing ephe_ref_table to %ldk bytes\n", "ephe_ref_table overflow"};
const table_kind custom_kind{sizeof(vesk_custom_elt), VESK_EV_C_CUSTOM_TABLE_FULL, "custom_table threshold crossed\n",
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
    vesk_ev_counter(kind.full_counter, 1);
    vesk_gc_message(VESK_GC_MSG_STACK_SIZES, "%s", kind.threshold_message);
    tbl->limit = tbl->end;
    vesk_request_minor_gc();
  } else {
    size_t ptr_offset = size_t(tbl->ptr - tbl->base);
    vesk_uintnat size = tbl->size * 2;
    size_t bytes = 0;
    bool overflow = size < tbl->size || vesk::mul_overflows(size_t(size) + tbl->reserve, kind.entry_bsz, &bytes);
    if (!overflow) vesk_gc_message(VESK_GC_MSG_STACK_SIZES, kind.growth_message, long(bytes / 1024));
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

void clear_table(vesk_table *tbl)
{
  tbl->ptr = tbl->base;
  tbl->limit = tbl->threshold;
}

// The word vesk_ephe_none points to: outside every heap area.
value ephe_none_word = 0;

// Young blocks of more than one field whose copies still need scanning,
// chained through field 1 of their copies; field 0 of each copy parks the
// block's first field meanwhile. 0 when empty.
value oldify_pending_list = 0;

// Slow-path allocations in progress: a collection they run must not re-arm
// the checking mode's forced collection, or their room test would never
// pass.
int alloc_slow_depth = 0;

inline bool is_young_block(value v) { return VESK_IS_BLOCK(v) && vesk::is_young(v); }

// The minor heap's bounds, read once by each promotion entry point (they do
// not move while blocks are promoted): a young block is one unsigned
// comparison away. With them, what the allocation of the copies reads.
struct young_range {
  uintptr_t start;
  uintptr_t span;  // young_end - young_start - 1, or 0 with no minor heap
  vesk::major_alloc_bounds alloc;

  young_range()
      : start(uintptr_t(Vesk_state->young_start)),
        span(uintptr_t(Vesk_state->young_end) > start ? uintptr_t(Vesk_state->young_end) - start - 1 : 0),
        alloc(vesk::current_alloc_bounds())
  {
  }
  bool holds_block(value v) const { return VESK_IS_BLOCK(v) && uintptr_t(v) - start - 1 < span; }
};

// The block holding the young value v (its closure for an infix pointer),
// with the byte offset of v inside it.
inline value enclosing_block(value v, mlsize_t *offset_bsz)
{
  *offset_bsz = VESK_TAG_VAL(v) == TAG_INFIX ? VESK_WOSIZE_VAL(v) * sizeof(value) : 0;
  return v - value(*offset_bsz);
}

inline value alloc_copy(mlsize_t wosize, tag_t tag, const young_range &young)
{
  value c = vesk::alloc_major_block_noexc(wosize, tag, young.alloc);
  // Inside a minor collection the program cannot be told.
  if (c == 0) [[unlikely]]
    vesk_fatal_error("out of memory");
  return c;
}

// Whether a forward block whose result is the block f must be kept: the
// results that could be mistaken for something else (another forward block,
// an unforced lazy value, a float), and those whose tag cannot be read.
bool forward_must_stay(value f)
{
  tag_t tag;
  if (vesk::is_young(f)) {
    header_t hd = VESK_HD_VAL(f);
    tag = hd == 0 ? VESK_TAG_VAL(VESK_FIELD(f, 0)) : VESK_TAG_HD(hd);
  } else if (VESK_IS_IN_VALUE_AREA(f)) {
    tag = VESK_TAG_VAL(f);
  } else {
    return true;
  }
  return tag == TAG_FORWARD || tag == TAG_LAZY || tag == TAG_DOUBLE;
}

// Data of ephemerons whose keys all survived are promoted too, since the
// ephemeron keeps them alive; returns whether anything was promoted.
bool promote_ephemeron_data()
{
  vesk_table *tbl = Vesk_state->ephe_ref_table;
  bool promoted = false;
  for (auto *elt = reinterpret_cast<vesk_ephe_ref_elt *>(tbl->base);
       uintptr_t(elt) < uintptr_t(tbl->ptr); elt++) {
    if (elt->offset != 1) continue;
    value e = elt->ephe;
    value data = VESK_FIELD(e, 1);
    if (data == vesk_ephe_none || !is_young_block(data)) continue;
    mlsize_t data_ofs;
    value data_block = enclosing_block(data, &data_ofs);
    if (VESK_HD_VAL(data_block) == 0) {
      VESK_FIELD(e, 1) = VESK_FIELD(data_block, 0) + value(data_ofs);
      continue;
    }
    bool keys_alive = true;
    mlsize_t size = VESK_WOSIZE_VAL(e);
    for (mlsize_t k = 2; k < size && keys_alive; k++) {
      value key = VESK_FIELD(e, k);
      if (key == vesk_ephe_none || !is_young_block(key)) continue;
      mlsize_t key_ofs;
      keys_alive = VESK_HD_VAL(enclosing_block(key, &key_ofs)) == 0;
    }
    if (keys_alive) {
      vesk_oldify_one(data, &VESK_FIELD(e, 1));
      promoted = true;
    }
  }
  return promoted;
}

// Ephemeron fields that point to young blocks: a promoted block is followed
// to its copy; a dead one empties the field and the data it guarded.
void update_ephemeron_references()
{
  vesk_table *tbl = Vesk_state->ephe_ref_table;
  for (auto *elt = reinterpret_cast<vesk_ephe_ref_elt *>(tbl->base);
       uintptr_t(elt) < uintptr_t(tbl->ptr); elt++) {
    value e = elt->ephe;
    if (elt->offset >= VESK_WOSIZE_VAL(e)) continue;
    value *field = &VESK_FIELD(e, elt->offset);
    value x = *field;
    if (x == vesk_ephe_none || !is_young_block(x)) continue;
    mlsize_t ofs;
    value block = enclosing_block(x, &ofs);
    if (VESK_HD_VAL(block) != 0) {
      *field = vesk_ephe_none;
      VESK_FIELD(e, 1) = vesk_ephe_none;
    } else {
      *field = VESK_FIELD(block, 0) + value(ofs);
    }
  }
}

// Young custom blocks: a survivor's outside memory now burdens the major
// heap; a dead block is finalised now.
void finish_custom_blocks()
{
  vesk_table *tbl = Vesk_state->custom_table;
  for (auto *elt = reinterpret_cast<vesk_custom_elt *>(tbl->base);
       uintptr_t(elt) < uintptr_t(tbl->ptr); elt++) {
    value b = elt->block;
    if (VESK_HD_VAL(b) == 0) {
      vesk_adjust_gc_speed(elt->mem, elt->max);
    } else {
      void (*finalize)(value) = VESK_CUSTOM_OPS_VAL(b)->finalize;
      if (finalize != nullptr) finalize(b);
    }
  }
}

void promote_ref_table()
{
  vesk_table *tbl = Vesk_state->ref_table;
  for (auto **entry = reinterpret_cast<value **>(tbl->base); uintptr_t(entry) < uintptr_t(tbl->ptr); entry++) {
    value *field = *entry;
    VESK_ASSERT(!vesk::is_young(value(field)), "ref_table holds fields outside the minor heap");
    vesk_oldify_one(*field, field);
  }
}

// Checking mode 2: the trigger at the top of the minor heap sends every
// minor allocation into the slow path, which then collects.
void arm_forced_collection()
{
  struct Vesk_state *s = Vesk_state;
  s->young_trigger = s->young_alloc_end;
  vesk_update_young_limit();
}

// young_start <= young_alloc_start <= young_trigger, young_alloc_mid <=
// young_alloc_end = young_end, and young_ptr in [young_alloc_start,
// young_alloc_end] outside an allocation in progress.
[[maybe_unused]] bool minor_heap_bounds_hold()
{
  const struct Vesk_state *s = Vesk_state;
  return vesk::is_between(s->young_alloc_start, s->young_start, s->young_end) &&
         s->young_alloc_end == s->young_end &&
         vesk::is_between(s->young_trigger, s->young_alloc_start, s->young_alloc_end) &&
         vesk::is_between(s->young_alloc_mid, s->young_alloc_start, s->young_alloc_end) &&
         vesk::is_between(s->young_ptr, s->young_alloc_start, s->young_alloc_end);
}

// vesk_oldify_one with the bounds already read.
void oldify(value v, value *p, const young_range &young)
{
  for (;;) {
    if (!young.holds_block(v)) {
      *p = v;
      return;
    }
    header_t hd = VESK_HD_VAL(v);
    if (hd == 0) {
      *p = VESK_FIELD(v, 0);
      return;
    }
    tag_t tag = VESK_TAG_HD(hd);
    mlsize_t wosize = VESK_WOSIZE_HD(hd);
    if (tag < TAG_INFIX) {
      value c = alloc_copy(wosize, tag, young);
      *p = c;
      value first = VESK_FIELD(v, 0);
      VESK_HD_VAL(v) = 0;
      VESK_FIELD(v, 0) = c;
      if (wosize > 1) {
        VESK_FIELD(c, 0) = first;
        VESK_FIELD(c, 1) = oldify_pending_list;
        oldify_pending_list = v;
        return;
      }
      // One field: follow it here instead of through the to-do list.
      if (VESK_IS_INT(first)) {
        VESK_FIELD(c, 0) = first;
        return;
      }
      v = first;
      p = &VESK_FIELD(c, 0);
    } else if (tag >= TAG_NO_SCAN) {
      value c = alloc_copy(wosize, tag, young);
      memcpy(reinterpret_cast<void *>(c), reinterpret_cast<void *>(v), wosize * sizeof(value));
      VESK_HD_VAL(v) = 0;
      VESK_FIELD(v, 0) = c;
      *p = c;
      return;
    } else if (tag == TAG_INFIX) {
      mlsize_t offset_bsz = wosize * sizeof(value);
      oldify(v - value(offset_bsz), p, young);
      *p += value(offset_bsz);
      return;
    } else {
      value result = VESK_FIELD(v, 0);
      if (VESK_IS_INT(result)) {
        *p = result;
        return;
      }
      if (forward_must_stay(result)) {
        value c = alloc_copy(1, TAG_FORWARD, young);
        *p = c;
        VESK_HD_VAL(v) = 0;
        VESK_FIELD(v, 0) = c;
        p = &VESK_FIELD(c, 0);
      }
      // Otherwise the forward block is bypassed: p gets its result.
      v = result;
    }
  }
}

// oldify for a young block, with the case of a block already promoted
// (header 0) decided without the call: a deep stack refers to the same
// blocks from many frames.
inline void oldify_block(value v, value *p, const young_range &young)
{
  if (VESK_HD_VAL(v) == 0) *p = VESK_FIELD(v, 0);
  else oldify(v, p, young);
}

// oldify for a young block, with its two common cases inline: a block
// already promoted, and an ordinary block of several fields, which is
// copied and queued exactly as oldify does it. The scan of the queued
// blocks calls it for every young field.
inline void oldify_queued(value v, value *p, const young_range &young)
{
  header_t hd = VESK_HD_VAL(v);
  if (hd == 0) {
    *p = VESK_FIELD(v, 0);
    return;
  }
  tag_t tag = VESK_TAG_HD(hd);
  mlsize_t wosize = VESK_WOSIZE_HD(hd);
  if (tag >= TAG_INFIX || wosize <= 1) {
    oldify(v, p, young);
    return;
  }
  value c = alloc_copy(wosize, tag, young);
  *p = c;
  value first = VESK_FIELD(v, 0);
  VESK_HD_VAL(v) = 0;
  VESK_FIELD(v, 0) = c;
  VESK_FIELD(c, 0) = first;
  VESK_FIELD(c, 1) = oldify_pending_list;
  oldify_pending_list = v;
}

}  // namespace

extern "C" {

VESK_API void (*vesk_minor_gc_begin_hook)(void) = nullptr;
VESK_API void (*vesk_minor_gc_end_hook)(void) = nullptr;
VESK_API value vesk_ephe_none = value(&ephe_none_word);
VESK_API double vesk_gc_clock = 0.0;

VESK_INTERNAL void vesk_oldify_one(value v, value *p) { oldify(v, p, young_range()); }

VESK_INTERNAL void vesk_oldify_mopup(void)
{
  const young_range young;
  do {
    while (oldify_pending_list != 0) {
      value v = oldify_pending_list;
      value c = VESK_FIELD(v, 0);
      oldify_pending_list = VESK_FIELD(c, 1);
      value first = VESK_FIELD(c, 0);
      if (young.holds_block(first)) oldify_queued(first, &VESK_FIELD(c, 0), young);
      mlsize_t wosize = VESK_WOSIZE_VAL(c);
      for (mlsize_t i = 1; i < wosize; i++) {
        value f = VESK_FIELD(v, i);
        if (young.holds_block(f)) oldify_queued(f, &VESK_FIELD(c, i), young);
        else VESK_FIELD(c, i) = f;
      }
    }
  } while (promote_ephemeron_data());
}

VESK_INTERNAL void vesk_alloc_minor_tables(void)
{
  struct Vesk_state *s = Vesk_state;
  s->ref_table = static_cast<vesk_table *>(vesk_stat_calloc_noexc(1, sizeof(vesk_table)));
  s->ephe_ref_table = static_cast<vesk_table *>(vesk_stat_calloc_noexc(1, sizeof(vesk_table)));
  s->custom_table = static_cast<vesk_table *>(vesk_stat_calloc_noexc(1, sizeof(vesk_table)));
  if (s->ref_table == nullptr || s->ephe_ref_table == nullptr || s->custom_table == nullptr)
    vesk_fatal_error("cannot initialize minor heap");
}

VESK_INTERNAL void vesk_alloc_table(vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve)
{
  alloc_generic_table(tbl, size, reserve, ref_kind.entry_bsz);
}

VESK_INTERNAL void vesk_alloc_ephe_table(vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve)
{
  alloc_generic_table(tbl, size, reserve, ephe_kind.entry_bsz);
}

VESK_INTERNAL void vesk_alloc_custom_table(vesk_table *tbl, vesk_uintnat size, vesk_uintnat reserve)
{
  alloc_generic_table(tbl, size, reserve, custom_kind.entry_bsz);
}

VESK_INTERNAL void vesk_realloc_ref_table(vesk_table *tbl) { realloc_generic_table(tbl, ref_kind); }
VESK_INTERNAL void vesk_realloc_ephe_ref_table(vesk_table *tbl) { realloc_generic_table(tbl, ephe_kind); }
VESK_INTERNAL void vesk_realloc_custom_table(vesk_table *tbl) { realloc_generic_table(tbl, custom_kind); }

VESK_INTERNAL void vesk_set_minor_heap_size(vesk_uintnat bsz)
{
  struct Vesk_state *s = Vesk_state;
  // The first minor heap is made by the collector's start-up.
  if (s->young_start == nullptr) vesk_gc_check_init();
  if (s->young_ptr != s->young_alloc_end) {
    vesk_ev_counter(VESK_EV_C_MINOR_FROM_RESIZE, 1);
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
  if (vesk_gc_check_level >= 2) arm_forced_collection();
}

VESK_INTERNAL void vesk_empty_minor_heap(void)
{
  struct Vesk_state *s = Vesk_state;
  if (s->young_ptr == s->young_alloc_end) {
    vesk_final_empty_young();
    return;
  }
  if (vesk_minor_gc_begin_hook != nullptr) vesk_minor_gc_begin_hook();
  s->in_minor_collection = 1;
  vesk_uintnat allocated_before = vesk_allocated_words;
  vesk_gc_message(VESK_GC_MSG_TICKS, "<");
  vesk_ev_begin(VESK_EV_MINOR_LOCAL_ROOTS);
  vesk_oldify_local_roots();
  vesk_ev_end(VESK_EV_MINOR_LOCAL_ROOTS);
  vesk_ev_begin(VESK_EV_MINOR_REF_TABLE);
  promote_ref_table();
  vesk_ev_end(VESK_EV_MINOR_REF_TABLE);
  vesk_ev_begin(VESK_EV_MINOR_COPY);
  vesk_oldify_mopup();
  vesk_ev_end(VESK_EV_MINOR_COPY);
  update_ephemeron_references();
  vesk_ev_begin(VESK_EV_MINOR_FINISH);
  vesk_final_update_minor_roots();
  vesk_memprof_minor_update();
  finish_custom_blocks();
  vesk_ev_end(VESK_EV_MINOR_FINISH);
  vesk_ev_begin(VESK_EV_MINOR_RESET);
  double used_wsz = double((uintptr_t(s->young_alloc_end) - uintptr_t(s->young_ptr)) / sizeof(value));
  s->stat_minor_words += used_wsz;
  vesk_gc_clock += used_wsz / double(s->minor_heap_wsz);
  s->young_ptr = s->young_alloc_end;
  clear_table(s->ref_table);
  clear_table(s->ephe_ref_table);
  clear_table(s->custom_table);
  s->extra_heap_resources_minor = 0.0;
  VESK_ASSERT(oldify_pending_list == 0, "every promoted block has been scanned");
  VESK_ASSERT(vesk::remembered_sets_are_empty(), "a minor collection empties the remembered sets");
  VESK_ASSERT(minor_heap_bounds_hold(), "the minor heap's pointers keep their order");
  vesk_gc_message(VESK_GC_MSG_TICKS, ">");
  s->in_minor_collection = 0;
  vesk_final_empty_young();
  vesk_ev_end(VESK_EV_MINOR_RESET);
  s->stat_promoted_words += double(vesk_allocated_words - allocated_before);
  vesk_ev_counter(VESK_EV_C_PROMOTED, vesk_allocated_words - allocated_before);
  s->stat_minor_collections++;
  vesk_memprof_renew_minor_sample();
  if (vesk_minor_gc_end_hook != nullptr) vesk_minor_gc_end_hook();
  if (vesk_gc_check_level >= 1) vesk_verify_heap();
}

VESK_INTERNAL void vesk_minor_collection(void)
{
  Vesk_state->requested_minor_gc = 1;
  vesk_gc_dispatch();
}

VESK_INTERNAL void vesk_gc_dispatch(void)
{
  struct Vesk_state *s = Vesk_state;
  if (vesk_ev_recording) [[unlikely]] {
    vesk_ev_counter(VESK_EV_C_ALLOC_JUMPS, vesk_instr_alloc_jump);
    vesk_instr_alloc_jump = 0;
  }
  if (s->young_trigger == s->young_alloc_start) s->requested_minor_gc = 1;
  else s->requested_major_slice = 1;
  // A new major cycle needs an empty minor heap.
  if (vesk_gc_phase == PHASE_IDLE) s->requested_minor_gc = s->requested_major_slice = 1;
  if (s->requested_minor_gc) {
    s->requested_minor_gc = 0;
    s->young_trigger = s->young_alloc_mid;
    vesk_update_young_limit();
    vesk_ev_begin(VESK_EV_MINOR);
    vesk_empty_minor_heap();
    vesk_ev_end(VESK_EV_MINOR);
  }
  if (s->requested_major_slice) {
    s->requested_major_slice = 0;
    s->young_trigger = s->young_alloc_start;
    vesk_update_young_limit();
    vesk_ev_begin(VESK_EV_MAJOR_SLICE);
    vesk_major_collection_slice(-1);
    vesk_ev_end(VESK_EV_MAJOR_SLICE);
    if (vesk_gc_check_level >= 1) vesk_verify_heap();
  }
  if (vesk_gc_check_level >= 2 && alloc_slow_depth == 0) arm_forced_collection();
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
  struct Vesk_state *s = Vesk_state;
  uintptr_t whsize_bsz = (uintptr_t(wosize) + 1) * sizeof(value);
  s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) + whsize_bsz);
  if (vesk_gc_check_level >= 2) s->requested_minor_gc = 1;
  vesk_instr_alloc_jump++;
  alloc_slow_depth++;
  for (;;) {
    if (flags & VESK_ALLOC_FROM_BYTECODE) {
      // A safe point: signal handlers and finalisers may run here.
      value res = vesk_do_pending_actions_exn();
      if (VESK_IS_EXCEPTION_RESULT(res)) {
        alloc_slow_depth--;
        vesk_raise(VESK_EXTRACT_EXCEPTION(res));
      }
    } else {
      // Native code must not run the program's code: the actions stay
      // pending for the next poll.
      vesk_check_urgent_gc(VESK_UNIT);
      vesk_something_to_do = 1;
    }
    if (uintptr_t(s->young_ptr) - whsize_bsz >= uintptr_t(s->young_trigger)) break;
    vesk_ev_counter(VESK_EV_C_MINOR_FROM_ALLOC, 1);
    vesk_gc_dispatch();
  }
  alloc_slow_depth--;
  s->young_ptr = reinterpret_cast<value *>(uintptr_t(s->young_ptr) - whsize_bsz);
  VESK_ASSERT(minor_heap_bounds_hold(), "the slow path leaves room for the block in the minor heap");
  if (uintptr_t(s->young_ptr) < uintptr_t(vesk_memprof_young_trigger)) {
    if (flags & VESK_ALLOC_TRACK)
      vesk_memprof_track_young(mlsize_t(wosize), (flags & VESK_ALLOC_FROM_BYTECODE) != 0, nallocs, alloc_lens);
    else vesk_memprof_renew_minor_sample();
  }
  if (vesk_gc_check_level >= 2) arm_forced_collection();
}

}  // extern "C"

void vesk::oldify_words(value *from, value *to)
{
  const young_range young;
  // Most words are integers, code addresses or old values: the range test
  // comes first since it rejects all of them; only a word inside the minor
  // heap needs the tag test (an odd integer may fall in the range too).
  // low and span are copies that do not escape, so they stay in registers
  // across the calls (young itself is passed by address).
  const uintptr_t low = young.start + 1, span = young.span;
  for (value *p = from; p < to; p++) {
    value v = *p;
    if (uintptr_t(v) - low < span) [[unlikely]] {
      if (VESK_IS_BLOCK(v)) oldify_block(v, p, young);
    }
  }
}
