// Arrays and float arrays.
//
// An array is either a tag-0 block whose fields are its elements, or a flat
// float array (TAG_DOUBLE_ARRAY) holding its doubles unboxed, two words per
// element. The generic primitives look at the tag; the floatarray ones assume
// a float array. The empty array of either kind is the atom of tag 0.
//
// Invariants kept here:
// - Every store of a value into an ordinary array outside the minor heap has
//   the effect of vesk_modify (ref_table holds every old field that points
//   into the minor heap; the overwritten value is darkened while marking).
//   Blit and fill test the destination once, and fill tests the stored value
//   once, instead of once per field.
// - vesk_make_vect never builds a major-heap array of young pointers: a young
//   initial value is promoted first, by one minor collection, rather than
//   recording every field in ref_table.
// - Elements of a float array may be only 4-aligned: they are loaded and
//   stored through memcpy.
// - Size and length sums are checked before anything is allocated or
//   modified; a failed check changes nothing.
//
// Trust: blit, fill and sub make no bound test of their own; the library
// code that calls them has validated offsets and lengths. The get and set
// primitives (but their unsafe forms) check the index.
#include <cstring>

#include "diag/eventlog.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "interp/signals.h"
#include "memory/alloc.h"
#include "memory/memory.h"
#include "memory/primitives.h"
#include "vesk/address_class.h"
#include "vesk/array.h"
#include "vesk/fail.h"

namespace {

// The largest float array: two words per element within MAX_WOSIZE.
constexpr mlsize_t max_float_array_len = MAX_WOSIZE / 2;
// The largest float array that make_array builds in the minor heap.
constexpr mlsize_t max_young_float_array_len = MAX_YOUNG_WOSIZE / 2;
// Arrays that vesk_array_concat gathers without memory outside its frame.
constexpr mlsize_t concat_frame_arrays = 16;

inline bool is_float_array(value a) { return VESK_TAG_VAL(a) == TAG_DOUBLE_ARRAY; }

inline mlsize_t length_of(value a)
{
  mlsize_t wosize = VESK_WOSIZE_VAL(a);
  return is_float_array(a) ? wosize / 2 : wosize;
}

inline bool is_boxed_double(value v)
{
  return VESK_IS_BLOCK(v) && VESK_IS_IN_VALUE_AREA(v) && VESK_TAG_VAL(v) == TAG_DOUBLE;
}

inline bool is_young_block(value v) { return VESK_IS_BLOCK(v) && vesk::is_young(v); }

// An index arrives tagged; a negative one is a huge unsigned number.
inline mlsize_t index_of(value i) { return mlsize_t(VESK_INTVAL(i)); }

inline void check_index(mlsize_t index, mlsize_t length)
{
  if (index >= length) [[unlikely]]
    vesk_array_bound_error();
}

inline char *float_element(value a, mlsize_t i) { return reinterpret_cast<char *>(a) + i * sizeof(double); }

// The element boxed as a new float, with the minor fast path inline: the
// double is read before the allocation, which may move a.
value floatarray_get(value a, mlsize_t i)
{
  double d = vesk_double_flat_field(a, i);
  value box = vesk::alloc_small(2, TAG_DOUBLE);
  vesk_store_double_val(box, d);
  return box;
}

void floatarray_set(value a, mlsize_t i, value v) { vesk_store_double_flat_field(a, i, vesk_double_val(v)); }

value float_array_of_length(value len)
{
  // The tagged length with its tag bit cleared is twice the length, as an
  // unsigned word: negative lengths are above every limit.
  mlsize_t wosize = mlsize_t(len) & ~mlsize_t(1);
  value result;
  if (wosize <= MAX_YOUNG_WOSIZE) {
    if (wosize == 0) return VESK_ATOM(0);
    result = vesk::alloc_small(wosize, TAG_DOUBLE_ARRAY);
  } else if (wosize > MAX_WOSIZE) {
    vesk_invalid_argument("Float.Array.create");
  } else {
    result = vesk_alloc_shr(wosize, TAG_DOUBLE_ARRAY);
  }
  return vesk_process_pending_actions_with_root(result);
}

// Why a gather failed, so that its caller can release what it holds first.
enum class gather_status { ok, too_long, out_of_memory, raised };

// The elements of count segments (arrays[k] from offsets[k], lengths[k]
// elements, lengths by kind) one after the other in a new array. Raises
// nothing: *status tells a failure, with 0 returned, or an exception result
// from the pending actions. arrays is registered as a local root table.
value gather(mlsize_t count, value *arrays, const mlsize_t *offsets, const mlsize_t *lengths, gather_status *status)
{
  *status = gather_status::ok;
  if (count == 0) return VESK_ATOM(0);
  mlsize_t total = 0;
  bool any_float = false;
  for (mlsize_t k = 0; k < count; k++) {
    if (vesk::add_overflows(total, lengths[k], &total)) {
      *status = gather_status::too_long;
      return 0;
    }
    any_float = any_float || is_float_array(arrays[k]);
  }
  if (total == 0) return VESK_ATOM(0);

  local_root_frame roots;
  vesk_push_local_roots_n(&roots, arrays, vesk_intnat(count));
  value result;
  if (any_float) {
    if (total > max_float_array_len) {
      *status = gather_status::too_long;
      result = 0;
    } else {
      mlsize_t wosize = 2 * total;
      result = wosize <= MAX_YOUNG_WOSIZE ? vesk::alloc_small(wosize, TAG_DOUBLE_ARRAY)
                                          : vesk::alloc_major_block_noexc(wosize, TAG_DOUBLE_ARRAY);
      if (result == 0) {
        *status = gather_status::out_of_memory;
      } else {
        if (wosize > MAX_YOUNG_WOSIZE) result = vesk_check_urgent_gc(result);
        char *to = float_element(result, 0);
        for (mlsize_t k = 0; k < count; k++) {
          memcpy(to, float_element(arrays[k], offsets[k]), lengths[k] * sizeof(double));
          to += lengths[k] * sizeof(double);
        }
      }
    }
  } else if (total <= MAX_YOUNG_WOSIZE) {
    result = vesk::alloc_small(total, 0);
    value *to = &VESK_FIELD(result, 0);
    for (mlsize_t k = 0; k < count; k++) {
      memcpy(to, &VESK_FIELD(arrays[k], offsets[k]), lengths[k] * sizeof(value));
      to += lengths[k];
    }
  } else if (total > MAX_WOSIZE) {
    *status = gather_status::too_long;
    result = 0;
  } else {
    result = vesk::alloc_major_block_noexc(total, 0);
    if (result == 0) {
      *status = gather_status::out_of_memory;
    } else {
      value *to = &VESK_FIELD(result, 0);
      for (mlsize_t k = 0; k < count; k++) {
        const value *from = &VESK_FIELD(arrays[k], offsets[k]);
        for (mlsize_t j = 0; j < lengths[k]; j++) vesk_initialize(to++, from[j]);
      }
      result = vesk_process_pending_actions_with_root_exn(result);
      if (VESK_IS_EXCEPTION_RESULT(result)) *status = gather_status::raised;
    }
  }
  vesk_pop_local_roots(&roots);
  return result;
}

// The result of a gather, or its failure raised.
value gathered_or_raise(value result, gather_status status)
{
  switch (status) {
    case gather_status::ok: return result;
    case gather_status::too_long: vesk_invalid_argument("Array.concat");
    case gather_status::out_of_memory:
      if (Vesk_state->in_minor_collection) vesk_fatal_error("out of memory");
      vesk_raise_out_of_memory();
    case gather_status::raised: vesk_raise(VESK_EXTRACT_EXCEPTION(result));
  }
  return result;
}

value gather_or_raise(mlsize_t count, value *arrays, const mlsize_t *offsets, const mlsize_t *lengths)
{
  gather_status status;
  value result = gather(count, arrays, offsets, lengths, &status);
  return gathered_or_raise(result, status);
}

}  // namespace

extern "C" {

VESK_API mlsize_t vesk_array_length(value a) { return length_of(a); }

VESK_API int vesk_is_double_array(value a) { return is_float_array(a); }

VESK_PRIM value vesk_array_get_addr(value a, value i)
{
  mlsize_t index = index_of(i);
  check_index(index, VESK_WOSIZE_VAL(a));
  return VESK_FIELD(a, index);
}

VESK_PRIM value vesk_floatarray_get(value a, value i)
{
  mlsize_t index = index_of(i);
  check_index(index, VESK_WOSIZE_VAL(a) / 2);
  return floatarray_get(a, index);
}

VESK_PRIM value vesk_array_get(value a, value i)
{
  if (is_float_array(a)) return vesk_floatarray_get(a, i);
  return vesk_array_get_addr(a, i);
}

VESK_PRIM value vesk_array_set_addr(value a, value i, value v)
{
  mlsize_t index = index_of(i);
  check_index(index, VESK_WOSIZE_VAL(a));
  vesk::modify(&VESK_FIELD(a, index), v);
  return VESK_UNIT;
}

VESK_PRIM value vesk_floatarray_set(value a, value i, value v)
{
  mlsize_t index = index_of(i);
  check_index(index, VESK_WOSIZE_VAL(a) / 2);
  floatarray_set(a, index, v);
  return VESK_UNIT;
}

VESK_PRIM value vesk_array_set(value a, value i, value v)
{
  if (is_float_array(a)) return vesk_floatarray_set(a, i, v);
  return vesk_array_set_addr(a, i, v);
}

VESK_PRIM value vesk_array_unsafe_get(value a, value i)
{
  if (is_float_array(a)) return floatarray_get(a, index_of(i));
  return VESK_FIELD(a, index_of(i));
}

VESK_PRIM value vesk_floatarray_unsafe_get(value a, value i) { return floatarray_get(a, index_of(i)); }

VESK_PRIM value vesk_array_unsafe_set(value a, value i, value v)
{
  if (is_float_array(a))
    floatarray_set(a, index_of(i), v);
  else
    vesk::modify(&VESK_FIELD(a, index_of(i)), v);
  return VESK_UNIT;
}

VESK_PRIM value vesk_floatarray_unsafe_set(value a, value i, value v)
{
  floatarray_set(a, index_of(i), v);
  return VESK_UNIT;
}

VESK_PRIM value vesk_make_vect(value len, value init)
{
  mlsize_t size = mlsize_t(VESK_INTVAL(len));
  if (size == 0) return VESK_ATOM(0);
  value result = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &len, &init, &result);
  if (is_boxed_double(init)) {
    // Also catches negative sizes, which are huge as unsigned numbers.
    if (size > max_float_array_len) vesk_invalid_argument("Array.make");
    double d = vesk_double_val(init);
    result = vesk_alloc(2 * size, TAG_DOUBLE_ARRAY);
    for (mlsize_t i = 0; i < size; i++) vesk_store_double_flat_field(result, i, d);
  } else if (size <= MAX_YOUNG_WOSIZE) {
    result = vesk::alloc_small(size, 0);
    for (mlsize_t i = 0; i < size; i++) VESK_FIELD(result, i) = init;
  } else if (size > MAX_WOSIZE) {
    vesk_invalid_argument("Array.make");
  } else {
    if (is_young_block(init)) {
      vesk_ev_counter(VESK_EV_C_MINOR_FROM_MAKE_VECT, 1);
      Vesk_state->requested_minor_gc = 1;
      vesk_gc_dispatch();
    }
    result = vesk_alloc_shr(size, 0);
    // init is old, static or an integer now: plain stores need no barrier.
    value fill = init;
    for (mlsize_t i = 0; i < size; i++) VESK_FIELD(result, i) = fill;
  }
  vesk_process_pending_actions();
  vesk_pop_local_roots(&roots);
  return result;
}

VESK_PRIM value vesk_make_array(value a)
{
  mlsize_t size = VESK_WOSIZE_VAL(a);
  if (size == 0 || !is_boxed_double(VESK_FIELD(a, 0))) return a;
  value result = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &a, &result);
  if (size <= max_young_float_array_len) {
    result = vesk::alloc_small(2 * size, TAG_DOUBLE_ARRAY);
  } else if (size > max_float_array_len) {
    if (Vesk_state->in_minor_collection) vesk_fatal_error("out of memory");
    vesk_raise_out_of_memory();
  } else {
    result = vesk_alloc_shr(2 * size, TAG_DOUBLE_ARRAY);
  }
  for (mlsize_t i = 0; i < size; i++) vesk_store_double_flat_field(result, i, vesk_double_val(VESK_FIELD(a, i)));
  vesk_process_pending_actions();
  vesk_pop_local_roots(&roots);
  return result;
}

VESK_PRIM value vesk_floatarray_create(value len) { return float_array_of_length(len); }

VESK_PRIM value vesk_make_float_vect(value len) { return float_array_of_length(len); }

VESK_PRIM value vesk_array_blit(value a1, value o1, value a2, value o2, value n)
{
  mlsize_t from = index_of(o1), to = index_of(o2), count = index_of(n);
  if (is_float_array(a2)) {
    memmove(float_element(a2, to), float_element(a1, from), count * sizeof(double));
    return VESK_UNIT;
  }
  if (vesk::is_young(a2)) {
    memmove(&VESK_FIELD(a2, to), &VESK_FIELD(a1, from), count * sizeof(value));
    return VESK_UNIT;
  }
  // The destination is not young: every store takes the barrier's slow path.
  value *src = &VESK_FIELD(a1, from), *dst = &VESK_FIELD(a2, to);
  if (a1 == a2 && from < to) {
    for (mlsize_t i = count; i > 0; i--) vesk::modify_slow(&dst[i - 1], src[i - 1]);
  } else {
    for (mlsize_t i = 0; i < count; i++) vesk::modify_slow(&dst[i], src[i]);
  }
  vesk_check_urgent_gc(VESK_UNIT);
  return VESK_UNIT;
}

VESK_PRIM value vesk_floatarray_blit(value a1, value o1, value a2, value o2, value n)
{
  memmove(float_element(a2, index_of(o2)), float_element(a1, index_of(o1)), index_of(n) * sizeof(double));
  return VESK_UNIT;
}

VESK_PRIM value vesk_array_fill(value a, value o, value n, value v)
{
  mlsize_t first = index_of(o), count = index_of(n);
  if (is_float_array(a)) {
    double d = vesk_double_val(v);
    for (mlsize_t i = 0; i < count; i++) vesk_store_double_flat_field(a, first + i, d);
    return VESK_UNIT;
  }
  value *field = &VESK_FIELD(a, first), *end = field + count;
  if (vesk::is_young(a)) {
    for (; field < end; field++) *field = v;
    return VESK_UNIT;
  }
  // vesk_modify's effect on every field, with the test of v done once.
  bool young_v = is_young_block(v);
  struct vesk_table *refs = Vesk_state->ref_table;
  for (; field < end; field++) {
    value old = *field;
    if (old == v) continue;
    *field = v;
    if (VESK_IS_BLOCK(old)) {
      if (vesk::is_young(old)) continue;  // the field is recorded already
      if (vesk_gc_phase_local == PHASE_MARK) vesk_darken(old, nullptr);
    }
    if (young_v) vesk::add_to_ref_table(refs, field);
  }
  if (young_v) vesk_check_urgent_gc(VESK_UNIT);
  return VESK_UNIT;
}

VESK_PRIM value vesk_array_sub(value a, value o, value n)
{
  value arrays[1] = {a};
  mlsize_t offsets[1] = {index_of(o)}, lengths[1] = {index_of(n)};
  return gather_or_raise(1, arrays, offsets, lengths);
}

VESK_PRIM value vesk_array_append(value a1, value a2)
{
  value arrays[2] = {a1, a2};
  mlsize_t offsets[2] = {0, 0}, lengths[2] = {length_of(a1), length_of(a2)};
  return gather_or_raise(2, arrays, offsets, lengths);
}

VESK_PRIM value vesk_array_concat(value list)
{
  mlsize_t count = 0;
  for (value l = list; VESK_IS_BLOCK(l); l = VESK_FIELD(l, 1)) count++;
  value frame_arrays[concat_frame_arrays];
  mlsize_t frame_offsets[concat_frame_arrays], frame_lengths[concat_frame_arrays];
  value *arrays = frame_arrays;
  mlsize_t *offsets = frame_offsets, *lengths = frame_lengths;
  if (count > concat_frame_arrays) {
    // Every cell of the list takes three words of the heap: these products fit.
    arrays = static_cast<value *>(vesk_stat_alloc(count * sizeof(value)));
    offsets = static_cast<mlsize_t *>(vesk_stat_alloc_noexc(count * sizeof(mlsize_t)));
    lengths = static_cast<mlsize_t *>(vesk_stat_alloc_noexc(count * sizeof(mlsize_t)));
    if (offsets == nullptr || lengths == nullptr) {
      vesk_stat_free(arrays);
      vesk_stat_free(offsets);
      vesk_stat_free(lengths);
      vesk_raise_out_of_memory();
    }
  }
  mlsize_t k = 0;
  for (value l = list; VESK_IS_BLOCK(l); l = VESK_FIELD(l, 1), k++) {
    arrays[k] = VESK_FIELD(l, 0);
    offsets[k] = 0;
    lengths[k] = length_of(arrays[k]);
  }
  gather_status status;
  value result = gather(count, arrays, offsets, lengths, &status);
  if (arrays != frame_arrays) {
    // Released on every outcome: the gather itself raises nothing.
    vesk_stat_free(arrays);
    vesk_stat_free(offsets);
    vesk_stat_free(lengths);
  }
  return gathered_or_raise(result, status);
}

}  // extern "C"
