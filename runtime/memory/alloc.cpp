// Allocation in the minor and major heaps, the write barrier and the atom
// table.
//
// Every major-heap field that points into the minor heap is in ref_table:
// vesk_initialize and vesk_modify add the field when they store a young
// pointer outside the minor heap (vesk_modify only when the old value was
// not young already).
#include "memory/alloc.h"

#include <cstdio>
#include <cstring>

#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/memprof.h"
#include "gc/minor_gc.h"
#include "memory/check.h"
#include "vesk/address_class.h"
#include "vesk/fail.h"

namespace {

[[noreturn]] void give_up()
{
  if (Vesk_state->in_minor_collection) vesk_fatal_error("out of memory");
  vesk_raise_out_of_memory();
}

value alloc_major_untracked_or_give_up(mlsize_t wosize, tag_t tag)
{
  value v = vesk::alloc_major_block_noexc(wosize, tag);
  if (v == 0) give_up();
  return v;
}

// A major allocation of the program's, reported to the memory profiler.
value alloc_major_or_give_up(mlsize_t wosize, tag_t tag)
{
  value v = alloc_major_untracked_or_give_up(wosize, tag);
  if (vesk_memprof_sampling) [[unlikely]] vesk_memprof_track_alloc_shr(v);
  return v;
}

void fill_with_unit(value v, mlsize_t wosize)
{
  for (mlsize_t i = 0; i < wosize; i++) VESK_FIELD(v, i) = VESK_UNIT;
}

// The darkening of the overwritten value, only while marking.
void darken_if_marking(value old)
{
  if (vesk_gc_phase == PHASE_MARK) vesk_darken(old, nullptr);
}

}  // namespace

namespace vesk {

void modify_slow(value *fp, value v)
{
  value old = *fp;
  *fp = v;
  if (VESK_IS_BLOCK(old)) {
    if (is_young(old)) {
      VESK_ASSERT(is_young(value(fp)) || is_remembered(fp),
                  "a field outside the minor heap that holds a young value is in ref_table");
      return;
    }
    darken_if_marking(old);
  }
  if (VESK_IS_BLOCK(v) && is_young(v)) add_to_ref_table(Vesk_state->ref_table, fp);
}

}  // namespace vesk

extern "C" {

VESK_API header_t *vesk_atom_table = nullptr;

VESK_API value vesk_alloc_small(mlsize_t wosize, tag_t tag) { return vesk::alloc_small(wosize, tag); }

VESK_API value vesk_alloc(mlsize_t wosize, tag_t tag)
{
  if (wosize == 0) return VESK_ATOM(tag);
  if (wosize <= MAX_YOUNG_WOSIZE) {
    value v = vesk::alloc_small(wosize, tag);
    if (tag < TAG_NO_SCAN) fill_with_unit(v, wosize);
    return v;
  }
  value v = alloc_major_or_give_up(wosize, tag);
  if (tag < TAG_NO_SCAN) fill_with_unit(v, wosize);
  return vesk_check_urgent_gc(v);
}

VESK_API value vesk_alloc_tuple(mlsize_t wosize) { return vesk_alloc(wosize, 0); }

VESK_API value vesk_alloc_string(mlsize_t len)
{
  if (len > 4 * mlsize_t(MAX_WOSIZE) - 1) give_up();
  mlsize_t wosize = (len + 4) / 4;
  value s = wosize <= MAX_YOUNG_WOSIZE ? vesk::alloc_small(wosize, TAG_STRING)
                                       : alloc_major_or_give_up(wosize, TAG_STRING);
  VESK_FIELD(s, wosize - 1) = 0;
  VESK_BYTES_VAL(s)[4 * wosize - 1] = static_cast<unsigned char>(4 * wosize - 1 - len);
  return wosize <= MAX_YOUNG_WOSIZE ? s : vesk_check_urgent_gc(s);
}

VESK_API mlsize_t vesk_string_length(value s)
{
  mlsize_t bsz = VESK_WOSIZE_VAL(s) * 4 - 1;
  return bsz - VESK_BYTES_VAL(s)[bsz];
}

VESK_API value vesk_alloc_initialized_string(mlsize_t len, const char *src)
{
  value s = vesk_alloc_string(len);
  memcpy(VESK_BYTES_VAL(s), src, len);
  return s;
}

VESK_API value vesk_copy_string(const char *s) { return vesk_alloc_initialized_string(strlen(s), s); }

VESK_API value vesk_alloc_array(value (*convert)(const char *), const char *const *array)
{
  mlsize_t n = 0;
  while (array[n] != nullptr) n++;
  if (n == 0) return VESK_ATOM(0);
  value result = vesk_alloc(n, 0);
  value converted = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &result, &converted);
  for (mlsize_t i = 0; i < n; i++) {
    converted = convert(array[i]);
    vesk_modify(&VESK_FIELD(result, i), converted);
  }
  vesk_pop_local_roots(&roots);
  return result;
}

VESK_API value vesk_copy_string_array(const char *const *array) { return vesk_alloc_array(vesk_copy_string, array); }

VESK_API value vesk_alloc_sprintf(const char *format, ...)
{
  char buf[128];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) n = 0;
  if (size_t(n) < sizeof buf) return vesk_alloc_initialized_string(mlsize_t(n), buf);
  // The format may lie in the heap and move while the string is allocated.
  char *saved_format = vesk_stat_strdup_noexc(format);
  if (saved_format == nullptr) vesk_raise_out_of_memory();
  value s = vesk_alloc_string(mlsize_t(n));
  va_start(args, format);
  vsnprintf(VESK_STRING_VAL(s), size_t(n) + 1, saved_format, args);
  va_end(args);
  vesk_stat_free(saved_format);
  return s;
}

VESK_API value vesk_alloc_some(value v)
{
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &v);
  value some = vesk::alloc_small(1, 0);
  VESK_FIELD(some, 0) = v;
  vesk_pop_local_roots(&roots);
  return some;
}

VESK_API value vesk_alloc_float_array(mlsize_t len)
{
  if (len == 0) return VESK_ATOM(0);
  if (len > MAX_WOSIZE / 2) give_up();
  mlsize_t wosize = 2 * len;
  if (wosize <= MAX_YOUNG_WOSIZE) return vesk::alloc_small(wosize, TAG_DOUBLE_ARRAY);
  return vesk_check_urgent_gc(alloc_major_or_give_up(wosize, TAG_DOUBLE_ARRAY));
}

VESK_API value vesk_copy_double(double d)
{
  value v = vesk::alloc_small(2, TAG_DOUBLE);
  vesk_store_double_val(v, d);
  return v;
}

VESK_API value vesk_alloc_shr(mlsize_t wosize, tag_t tag) { return alloc_major_or_give_up(wosize, tag); }

VESK_API value vesk_alloc_shr_with_profinfo(mlsize_t wosize, tag_t tag, vesk_intnat profinfo)
{
  // Blocks carry no profiling information (profinfo_width is 0).
  (void)profinfo;
  return alloc_major_or_give_up(wosize, tag);
}

VESK_API value vesk_alloc_shr_for_minor_gc(mlsize_t wosize, tag_t tag, header_t old_header)
{
  // The old header is not needed: the profiler finds its promoted blocks
  // after the minor collection.
  (void)old_header;
  return alloc_major_untracked_or_give_up(wosize, tag);
}

VESK_API value vesk_alloc_shr_no_track_noexc(mlsize_t wosize, tag_t tag) { return vesk::alloc_major_block_noexc(wosize, tag); }

VESK_API void vesk_initialize(value *fp, value v)
{
  *fp = v;
  if (!vesk::is_young(value(fp)) && VESK_IS_BLOCK(v) && vesk::is_young(v))
    vesk::add_to_ref_table(Vesk_state->ref_table, fp);
}

VESK_API void vesk_modify(value *fp, value v) { vesk::modify(fp, v); }

VESK_API void vesk_init_atom_table(void)
{
  // Two pages hold a page-aligned table of 257 words wherever the block lies.
  void *raw = vesk_stat_alloc_noexc(2 * vesk::page_bsz);
  if (raw == nullptr) vesk_fatal_error("not enough memory for the atom table");
  auto *table = reinterpret_cast<header_t *>(vesk::round_up(uintptr_t(raw), vesk::page_bsz));
  for (unsigned tag = 0; tag < 256; tag++) table[tag] = VESK_MAKE_HEADER(0, tag, BLACK);
  vesk_atom_table = table;
  if (vesk_page_table_add(PAGE_IN_STATIC_DATA, table, table + 257) != 0)
    vesk_fatal_error("not enough memory for initial page table");
}

}  // extern "C"
