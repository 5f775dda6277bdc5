// The heap verifier and the collector's checking mode.
//
// The verifier walks every chunk of the major heap and the used part of the
// minor heap, recording where blocks start, then checks every scanned field,
// every root and every finalisation value against those starts: a pointer
// into either heap must lead to a block that is not free (or into a closure
// through an infix header). While the minor heap holds blocks, a major-heap
// field pointing into it must be in ref_table; once it is empty (after a
// minor collection) nothing may point into it and the three tables must be
// empty. Once marking is done (cleaning, and sweeping for the blocks the
// sweeper has not passed yet) no BLACK block points to a WHITE one of the
// major heap: every WHITE block is garbage. It never allocates in the heap
// and changes nothing.
#include "gc/verify.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gc/finalise.h"
#include "gc/freelist.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/memprof.h"
#include "gc/minor_gc.h"
#include "gc/roots.h"
#include "memory/memory.h"
#include "vesk/address_class.h"

namespace {

// Word-granular map of block starts (the address of field 0) in [start, end).
struct start_map {
  uintptr_t start;
  uintptr_t end;
  uint32_t *bits;
};

struct verifier {
  start_map *maps;  // the chunks, then the minor heap
  int map_count;
  bool minor_empty;
  bool check_major_targets;  // false while sweeping: dead blocks may point to freed ones
  bool check_colours;        // marking is done: BLACK blocks never point to WHITE ones
  value **ref_entries;       // ref_table sorted, for lookups
  size_t ref_count;
  const char *fault;
};

char fault_text[320];
verifier *current = nullptr;

const char *record_fault(const char *format, ...) VESK_PRINTF_LIKE(1, 2);
const char *record_fault(const char *format, ...)
{
  if (current->fault != nullptr) return current->fault;
  va_list args;
  va_start(args, format);
  vsnprintf(fault_text, sizeof fault_text, format, args);
  va_end(args);
  current->fault = fault_text;
  return fault_text;
}

bool map_init(start_map *m, uintptr_t start, uintptr_t end)
{
  m->start = start;
  m->end = end;
  size_t words = (end - start) / sizeof(value);
  m->bits = static_cast<uint32_t *>(vesk_stat_calloc_noexc(words / 32 + 1, sizeof(uint32_t)));
  return m->bits != nullptr;
}

void map_set(start_map *m, uintptr_t field0)
{
  size_t w = (field0 - m->start) / sizeof(value);
  m->bits[w / 32] |= uint32_t(1) << (w % 32);
}

bool map_has(const start_map *m, uintptr_t field0)
{
  size_t w = (field0 - m->start) / sizeof(value);
  return (m->bits[w / 32] >> (w % 32)) & 1;
}

start_map *map_of(uintptr_t a)
{
  for (int i = 0; i < current->map_count; i++)
    if (a >= current->maps[i].start && a < current->maps[i].end) return &current->maps[i];
  return nullptr;
}

bool is_block_start(uintptr_t a)
{
  start_map *m = map_of(a);
  return m != nullptr && map_has(m, a);
}

// v points into a heap: it must be a block start, or an infix pointer whose
// closure is one.
bool valid_target(value v)
{
  uintptr_t a = uintptr_t(v);
  if (is_block_start(a)) return true;
  start_map *m = map_of(a);
  if (m == nullptr || a - m->start < sizeof(value)) return false;
  header_t hd = VESK_HD_VAL(v);
  if (VESK_TAG_HD(hd) != TAG_INFIX) return false;
  uintptr_t offset = VESK_WOSIZE_HD(hd) * sizeof(value);
  if (offset == 0 || offset > a - m->start) return false;
  return is_block_start(a - offset) && VESK_TAG_VAL(value(a - offset)) == TAG_CLOSURE;
}

bool in_ref_table(value *field)
{
  size_t lo = 0, hi = current->ref_count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (uintptr_t(current->ref_entries[mid]) < uintptr_t(field)) lo = mid + 1;
    else hi = mid;
  }
  return lo < current->ref_count && current->ref_entries[lo] == field;
}

// what describes the holder of v: "field %p of block %p" or "root %p".
void check_value(value v, value *where, value holder, bool holder_is_major)
{
  if (current->fault != nullptr || !VESK_IS_BLOCK(v)) return;
  if (vesk::is_young(v)) {
    if (current->minor_empty) {
      record_fault("%s %p (of block %p) points to %p in the minor heap, which is empty", holder ? "field" : "root",
                   static_cast<void *>(where), reinterpret_cast<void *>(holder), reinterpret_cast<void *>(v));
    } else if (!valid_target(v)) {
      record_fault("%s %p (of block %p) points to %p in the minor heap, where no block starts",
                   holder ? "field" : "root", static_cast<void *>(where), reinterpret_cast<void *>(holder),
                   reinterpret_cast<void *>(v));
    } else if (holder_is_major && !in_ref_table(where)) {
      record_fault("field %p of major block %p points to %p in the minor heap but is not in ref_table",
                   static_cast<void *>(where), reinterpret_cast<void *>(holder), reinterpret_cast<void *>(v));
    }
    return;
  }
  if (current->check_major_targets && VESK_IS_IN_HEAP(v) && !valid_target(v))
    record_fault("%s %p (of block %p) points to %p in the major heap, where no live block starts",
                 holder ? "field" : "root", static_cast<void *>(where), reinterpret_cast<void *>(holder),
                 reinterpret_cast<void *>(v));
}

void check_root(value v, value *p) { check_value(v, p, 0, false); }

// Headers of one chunk; records the block starts of the blocks in use.
void walk_chunk_headers(char *chunk, start_map *m)
{
  char *end = chunk + vesk_chunk_head(chunk)->size;
  char *hp = chunk;
  while (uintptr_t(hp) < uintptr_t(end)) {
    header_t hd = *reinterpret_cast<header_t *>(hp);
    mlsize_t wosize = VESK_WOSIZE_HD(hd);
    char *next = hp + (wosize + 1) * sizeof(value);
    value block = value(hp + sizeof(value));
    if (uintptr_t(next) > uintptr_t(end) || uintptr_t(next) <= uintptr_t(hp)) {
      record_fault("block %p (header %#lx) runs past the end %p of its chunk", reinterpret_cast<void *>(block),
                   (unsigned long)hd, static_cast<void *>(end));
      return;
    }
    if (VESK_COLOR_HD(hd) == GRAY) {
      record_fault("block %p is GRAY outside compaction", reinterpret_cast<void *>(block));
      return;
    }
    if (VESK_TAG_HD(hd) == TAG_INFIX) {
      record_fault("block %p has an infix header of its own", reinterpret_cast<void *>(block));
      return;
    }
    if (VESK_COLOR_HD(hd) != BLUE && wosize > 0) map_set(m, uintptr_t(block));
    hp = next;
  }
}

// Shape of a block in use: sizes its tag implies.
void check_shape(value block, header_t hd)
{
  mlsize_t wosize = VESK_WOSIZE_HD(hd);
  tag_t tag = VESK_TAG_HD(hd);
  if ((tag == TAG_DOUBLE && wosize != 2) || (tag == TAG_DOUBLE_ARRAY && wosize % 2 != 0) ||
      (tag == TAG_CLOSURE && (wosize < 2 || VESK_IS_BLOCK(VESK_FIELD(block, 1)))) ||
      (tag == TAG_FORWARD && wosize != 1))
    record_fault("block %p has tag %u with an impossible size %lu", reinterpret_cast<void *>(block), tag,
                 (unsigned long)wosize);
}

// Whether the colour of the major block v (an infix pointer's closure)
// still tells if it is alive: always while cleaning; while sweeping, until
// the sweeper passes it.
bool colour_is_current(value v) { return !vesk_major_sweep_passed(reinterpret_cast<header_t *>(v) - 1); }

void check_colour(value block, mlsize_t i)
{
  value v = VESK_FIELD(block, i);
  if (!VESK_IS_BLOCK(v) || !VESK_IS_IN_HEAP(v) || !valid_target(v)) return;
  if (VESK_TAG_VAL(v) == TAG_INFIX) v -= value(VESK_WOSIZE_VAL(v) * sizeof(value));
  if (VESK_COLOR_HD(VESK_HD_VAL(v)) == WHITE && colour_is_current(v))
    record_fault("field %lu of BLACK block %p points to WHITE block %p after marking", (unsigned long)i,
                 reinterpret_cast<void *>(block), reinterpret_cast<void *>(v));
}

void check_fields(value block, header_t hd, bool is_major)
{
  check_shape(block, hd);
  if (VESK_TAG_HD(hd) >= TAG_NO_SCAN) return;
  mlsize_t wosize = VESK_WOSIZE_HD(hd);
  for (mlsize_t i = 0; i < wosize && current->fault == nullptr; i++)
    check_value(VESK_FIELD(block, i), &VESK_FIELD(block, i), block, is_major);
  if (!is_major || !current->check_colours || VESK_COLOR_HD(hd) != BLACK || !colour_is_current(block)) return;
  for (mlsize_t i = 0; i < wosize && current->fault == nullptr; i++) check_colour(block, i);
}

void walk_chunk_fields(char *chunk)
{
  char *end = chunk + vesk_chunk_head(chunk)->size;
  for (char *hp = chunk; uintptr_t(hp) < uintptr_t(end) && current->fault == nullptr;) {
    header_t hd = *reinterpret_cast<header_t *>(hp);
    if (VESK_COLOR_HD(hd) != BLUE && VESK_WOSIZE_HD(hd) > 0) check_fields(value(hp + sizeof(value)), hd, true);
    hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
  }
}

// The used part of the minor heap: young_ptr up to young_alloc_end.
void walk_minor_headers(start_map *m)
{
  struct Vesk_state *s = Vesk_state;
  char *end = reinterpret_cast<char *>(s->young_alloc_end);
  for (char *hp = reinterpret_cast<char *>(s->young_ptr); uintptr_t(hp) < uintptr_t(end);) {
    header_t hd = *reinterpret_cast<header_t *>(hp);
    mlsize_t wosize = VESK_WOSIZE_HD(hd);
    value block = value(hp + sizeof(value));
    if (hd == 0 || wosize > MAX_YOUNG_WOSIZE || VESK_COLOR_HD(hd) != WHITE || VESK_TAG_HD(hd) == TAG_INFIX ||
        uintptr_t(hp) + (wosize + 1) * sizeof(value) > uintptr_t(end)) {
      record_fault("young block %p has an impossible header %#lx", reinterpret_cast<void *>(block),
                   (unsigned long)hd);
      return;
    }
    map_set(m, uintptr_t(block));
    hp += (wosize + 1) * sizeof(value);
  }
}

void walk_minor_fields()
{
  struct Vesk_state *s = Vesk_state;
  char *end = reinterpret_cast<char *>(s->young_alloc_end);
  for (char *hp = reinterpret_cast<char *>(s->young_ptr); uintptr_t(hp) < uintptr_t(end) && current->fault == nullptr;) {
    header_t hd = *reinterpret_cast<header_t *>(hp);
    check_fields(value(hp + sizeof(value)), hd, false);
    hp += (VESK_WOSIZE_HD(hd) + 1) * sizeof(value);
  }
}

bool table_is_empty(const vesk_table *t) { return t->ptr == t->base; }

int compare_addresses(const void *a, const void *b)
{
  uintptr_t x = uintptr_t(*static_cast<value *const *>(a)), y = uintptr_t(*static_cast<value *const *>(b));
  return x < y ? -1 : x > y;
}

void check_tables()
{
  struct Vesk_state *s = Vesk_state;
  if (current->minor_empty) {
    if (!table_is_empty(s->ref_table) || !table_is_empty(s->ephe_ref_table) || !table_is_empty(s->custom_table))
      record_fault("the minor heap is empty but a remembered-set table is not");
    return;
  }
  for (size_t i = 0; i < current->ref_count; i++)
    if (vesk::is_young(value(current->ref_entries[i])))
      record_fault("ref_table entry %p lies in the minor heap", static_cast<void *>(current->ref_entries[i]));
}

const char *run(verifier *v)
{
  struct Vesk_state *s = Vesk_state;
  int chunks = 0;
  for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next) chunks++;
  v->maps = static_cast<start_map *>(vesk_stat_calloc_noexc(size_t(chunks) + 1, sizeof(start_map)));
  if (v->maps == nullptr) return record_fault("not enough memory to verify the heap");
  for (char *c = vesk_heap_start; c != nullptr; c = vesk_chunk_head(c)->next) {
    if (!map_init(&v->maps[v->map_count], uintptr_t(c), uintptr_t(c + vesk_chunk_head(c)->size)))
      return record_fault("not enough memory to verify the heap");
    v->map_count++;
  }
  if (!map_init(&v->maps[v->map_count], uintptr_t(s->young_start), uintptr_t(s->young_end)))
    return record_fault("not enough memory to verify the heap");
  v->map_count++;

  vesk_table *ref = s->ref_table;
  v->ref_count = size_t(ref->ptr - ref->base) / sizeof(value *);
  if (v->ref_count > 0) {
    v->ref_entries = static_cast<value **>(vesk_stat_alloc_noexc(v->ref_count * sizeof(value *)));
    if (v->ref_entries == nullptr) return record_fault("not enough memory to verify the heap");
    memcpy(v->ref_entries, ref->base, v->ref_count * sizeof(value *));
    qsort(v->ref_entries, v->ref_count, sizeof(value *), compare_addresses);
  }

  int i = 0;
  for (char *c = vesk_heap_start; c != nullptr && v->fault == nullptr; c = vesk_chunk_head(c)->next)
    walk_chunk_headers(c, &v->maps[i++]);
  if (v->fault == nullptr) walk_minor_headers(&v->maps[v->map_count - 1]);
  if (v->fault == nullptr) check_tables();
  for (char *c = vesk_heap_start; c != nullptr && v->fault == nullptr; c = vesk_chunk_head(c)->next)
    walk_chunk_fields(c);
  if (v->fault == nullptr) walk_minor_fields();
  if (v->fault == nullptr) vesk_do_roots(check_root, 1);
  if (v->fault == nullptr) vesk_final_invert_finalisable_values(check_root);
  // A tracked block is weak, but never stale: it is unit once dead.
  if (v->fault == nullptr) vesk_memprof_do_tracked(check_root);
  return v->fault;
}

}  // namespace

extern "C" {

VESK_INTERNAL int vesk_gc_check_level = 0;

VESK_INTERNAL void vesk_gc_check_init(void)
{
  const char *setting = vesk_secure_getenv("LORV_GC_CHECK");
  vesk_gc_check_level = 0;
  if (setting != nullptr && strcmp(setting, "1") == 0) vesk_gc_check_level = 1;
  if (setting != nullptr && strcmp(setting, "2") == 0) vesk_gc_check_level = 2;
}

VESK_INTERNAL const char *vesk_verify_heap_report(void)
{
  struct Vesk_state *s = Vesk_state;
  vesk_fl_check(nullptr, nullptr);
  verifier v = {};
  v.minor_empty = s->young_ptr == s->young_alloc_end;
  v.check_major_targets = vesk_gc_phase != PHASE_SWEEP;
  v.check_colours = vesk_gc_phase == PHASE_CLEAN || vesk_gc_phase == PHASE_SWEEP;
  current = &v;
  const char *fault = run(&v);
  for (int i = 0; i < v.map_count; i++) vesk_stat_free(v.maps[i].bits);
  vesk_stat_free(v.maps);
  vesk_stat_free(v.ref_entries);
  current = nullptr;
  return fault;
}

VESK_INTERNAL void vesk_verify_heap(void)
{
  const char *fault = vesk_verify_heap_report();
  if (fault != nullptr) vesk_fatal_error("heap check: %s", fault);
}

}  // extern "C"
