// Weak arrays and ephemerons: creation, the native functions on keys and
// data, and the primitives of the weak-array and ephemeron libraries.
//
// Every ephemeron field that holds a minor-heap block is in ephe_ref_table;
// stores go through ephe_store, which never darkens anything: ephemeron
// fields are weak.
//
// Two phases of the major collector constrain what may be handed out:
// - while marking, a value taken out of an ephemeron becomes strongly held
//   by the caller, so a major-heap block is darkened before it is returned;
// - between the end of marking and the end of the clean phase, a WHITE
//   major-heap key is unreachable but may still sit in its slot: every
//   access treats it as already erased, and erases it (with the datum it
//   guarded) on the spot.
#include "gc/weak.h"

#include <cstring>

#include "diag/eventlog.h"
#include "gc/major_gc.h"
#include "gc/major_heap.h"
#include "gc/minor_gc.h"
#include "interp/signals.h"
#include "memory/primitives.h"
#include "vesk/address_class.h"
#include "vesk/fail.h"
#include "vesk/misc.h"

namespace {

constexpr mlsize_t link_field = 0;
constexpr mlsize_t data_field = 1;
constexpr mlsize_t first_key_field = 2;
constexpr mlsize_t max_num_keys = MAX_WOSIZE - first_key_field;

// Passes of a copy loop that may allocate before it forces a minor
// collection instead: a key that keeps being replaced must not starve it.
constexpr int copy_allocations_before_collection = 8;

inline mlsize_t key_field(mlsize_t i) { return i + first_key_field; }
inline mlsize_t end_of_keys(value e) { return VESK_WOSIZE_VAL(e); }

inline bool is_young_block(value v) { return VESK_IS_BLOCK(v) && vesk::is_young(v); }

// For an infix pointer, the closure it points into.
inline value enclosing_block(value v)
{
  if (VESK_TAG_VAL(v) == TAG_INFIX) return v - value(VESK_WOSIZE_VAL(v) * sizeof(value));
  return v;
}

inline bool is_white(value block) { return VESK_COLOR_HD(VESK_HD_VAL(block)) == WHITE; }

// A key that marking finished without reaching.
bool is_dead_now(value key)
{
  if (vesk_gc_phase != PHASE_CLEAN) return false;
  if (!VESK_IS_BLOCK(key) || !VESK_IS_IN_HEAP(key)) return false;
  return is_white(enclosing_block(key));
}

void add_to_ephe_ref_table(value e, mlsize_t field)
{
  vesk_table *tbl = Vesk_state->ephe_ref_table;
  if (uintptr_t(tbl->ptr) >= uintptr_t(tbl->limit)) vesk_realloc_ephe_ref_table(tbl);
  *reinterpret_cast<vesk_ephe_ref_elt *>(tbl->ptr) = {e, field};
  tbl->ptr += sizeof(vesk_ephe_ref_elt);
}

// A young value in a field already holding one is recorded already.
void ephe_store(value e, mlsize_t field, value v)
{
  value *fp = &VESK_FIELD(e, field);
  if (is_young_block(v)) {
    value old = *fp;
    *fp = v;
    if (!is_young_block(old)) add_to_ephe_ref_table(e, field);
  } else {
    *fp = v;
  }
}

void clean_dead_key(value e, mlsize_t field)
{
  if (!is_dead_now(VESK_FIELD(e, field))) return;
  VESK_FIELD(e, field) = vesk_ephe_none;
  VESK_FIELD(e, data_field) = vesk_ephe_none;
}

void clean_all_keys_if_cleaning(value e)
{
  if (vesk_gc_phase == PHASE_CLEAN) vesk_ephe_clean_keys(e, first_key_field, end_of_keys(e));
}

inline void darken_if_marking(value v)
{
  if (vesk_gc_phase == PHASE_MARK) vesk_darken(v, nullptr);
}

// Index of the first environment field of a closure, from its information word.
inline mlsize_t closure_env_start(value closure)
{
  mlsize_t start = (mlsize_t(VESK_FIELD(closure, 1)) >> 1) & ((mlsize_t(1) << 23) - 1);
  mlsize_t size = VESK_WOSIZE_VAL(closure);
  return start < size ? start : size;
}

// dst has src's size and tag. Raw words are copied as they are; values go
// through the write barrier, darkened first while marking since the copy
// makes them reachable from wherever the caller keeps it.
void copy_block_fields(value src, value dst)
{
  mlsize_t size = VESK_WOSIZE_VAL(src);
  tag_t tag = VESK_TAG_VAL(src);
  if (tag >= TAG_ABSTRACT) {
    memcpy(reinterpret_cast<void *>(dst), reinterpret_cast<void *>(src), size * sizeof(value));
    return;
  }
  mlsize_t first = 0;
  if (tag == TAG_CLOSURE) {
    first = closure_env_start(src);
    memcpy(reinterpret_cast<void *>(dst), reinterpret_cast<void *>(src), first * sizeof(value));
  }
  for (mlsize_t i = first; i < size; i++) {
    value f = VESK_FIELD(src, i);
    darken_if_marking(f);
    vesk_modify(&VESK_FIELD(dst, i), f);
  }
}

// The slot's content unless it is empty or (for a key) dead; for the datum,
// any dead key is erased first, which may empty the datum.
bool read_live_slot(value e, mlsize_t field, value *out)
{
  if (field == data_field) clean_all_keys_if_cleaning(e);
  else if (vesk_gc_phase == PHASE_CLEAN) clean_dead_key(e, field);
  value v = VESK_FIELD(e, field);
  if (v == vesk_ephe_none) return false;
  *out = v;
  return true;
}

// A copy one level deep of the key or datum in field, so that the caller
// holds the contents strongly without making the block in the slot
// reachable. Allocating may collect and change the slot: each pass reads it
// again, and reuses the copy of an earlier pass when the shape still fits.
int get_field_copy(value e, mlsize_t field, value *out)
{
  value copy = VESK_UNIT;  // no copy yet
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &e, &copy);
  int result = 0;
  for (int pass = 1; VESK_FIELD(e, field) != vesk_ephe_none; pass++) {
    value v;
    if (!read_live_slot(e, field, &v)) break;
    if (VESK_IS_INT(v)) {
      *out = v;
      result = 1;
      break;
    }
    if (!VESK_IS_IN_VALUE_AREA(v) || VESK_TAG_VAL(v) == TAG_CUSTOM) {
      // Custom blocks are never copied.
      darken_if_marking(v);
      *out = v;
      result = 1;
      break;
    }
    value block = enclosing_block(v);
    value offset = v - block;
    if (VESK_IS_BLOCK(copy) && VESK_WOSIZE_VAL(copy) == VESK_WOSIZE_VAL(block) &&
        VESK_TAG_VAL(copy) == VESK_TAG_VAL(block)) {
      copy_block_fields(block, copy);
      *out = copy + offset;
      result = 1;
      break;
    }
    if (pass == copy_allocations_before_collection + 1) {
      vesk_ev_counter(VESK_EV_C_MINOR_FROM_EPHEMERON, 1);
      Vesk_state->requested_minor_gc = 1;
      vesk_gc_dispatch();
      copy = VESK_UNIT;
    } else {
      copy = vesk_alloc(VESK_WOSIZE_VAL(block), VESK_TAG_VAL(block));
    }
  }
  vesk_pop_local_roots(&roots);
  return result;
}

// The option of a value just read, after the pending actions.
value make_option(int found, value v)
{
  value option = found ? vesk_alloc_some(v) : VESK_INT(0);
  return vesk_process_pending_actions_with_root(option);
}

value create_and_run_pending(value n)
{
  value e = vesk_ephemeron_create(mlsize_t(VESK_INTVAL(n)));
  return vesk_process_pending_actions_with_root(e);
}

value get_key(value e, value i)
{
  value v = VESK_UNIT;
  int found = vesk_ephemeron_get_key(e, mlsize_t(VESK_INTVAL(i)), &v);
  return make_option(found, v);
}

value get_key_copy(value e, value i)
{
  value v = VESK_UNIT;
  int found = vesk_ephemeron_get_key_copy(e, mlsize_t(VESK_INTVAL(i)), &v);
  return make_option(found, v);
}

value check_key(value e, value i) { return VESK_BOOL(vesk_ephemeron_key_is_set(e, mlsize_t(VESK_INTVAL(i)))); }

value blit_key(value e1, value o1, value e2, value o2, value n)
{
  if (VESK_INTVAL(n) > 0)
    vesk_ephemeron_blit_key(e1, mlsize_t(VESK_INTVAL(o1)), e2, mlsize_t(VESK_INTVAL(o2)), mlsize_t(VESK_INTVAL(n)));
  return VESK_UNIT;
}

}  // namespace

extern "C" {

VESK_API value vesk_ephemeron_create(mlsize_t n)
{
  if (n > max_num_keys) vesk_invalid_argument("Weak.create");
  value e = vesk_alloc_major_block_noexc(n + first_key_field, TAG_ABSTRACT);
  if (e == 0) {
    // Inside a minor collection the program cannot be told.
    if (Vesk_state->in_minor_collection) vesk_fatal_error("out of memory");
    vesk_raise_out_of_memory();
  }
  for (mlsize_t k = data_field; k < n + first_key_field; k++) VESK_FIELD(e, k) = vesk_ephe_none;
  VESK_FIELD(e, link_field) = vesk_ephe_list_head;
  vesk_ephe_list_head = e;
  return e;
}

VESK_API mlsize_t vesk_ephemeron_num_keys(value e) { return VESK_WOSIZE_VAL(e) - first_key_field; }

VESK_API int vesk_ephemeron_key_is_set(value e, mlsize_t i)
{
  mlsize_t k = key_field(i);
  if (VESK_FIELD(e, k) == vesk_ephe_none) return 0;
  clean_dead_key(e, k);
  return VESK_FIELD(e, k) != vesk_ephe_none;
}

VESK_API void vesk_ephemeron_unset_key(value e, mlsize_t i)
{
  mlsize_t k = key_field(i);
  clean_dead_key(e, k);
  VESK_FIELD(e, k) = vesk_ephe_none;
}

VESK_API void vesk_ephemeron_set_key(value e, mlsize_t i, value v)
{
  mlsize_t k = key_field(i);
  // Replacing a dead key must still empty the datum it guarded.
  clean_dead_key(e, k);
  ephe_store(e, k, v);
}

VESK_API int vesk_ephemeron_get_key(value e, mlsize_t i, value *out)
{
  value v;
  if (!read_live_slot(e, key_field(i), &v)) return 0;
  darken_if_marking(v);
  *out = v;
  return 1;
}

VESK_API int vesk_ephemeron_get_key_copy(value e, mlsize_t i, value *out)
{
  return get_field_copy(e, key_field(i), out);
}

VESK_API void vesk_ephemeron_blit_key(value e1, mlsize_t i1, value e2, mlsize_t i2, mlsize_t n)
{
  mlsize_t src = key_field(i1), dst = key_field(i2);
  if (vesk_gc_phase == PHASE_CLEAN) {
    vesk_ephe_clean_keys(e1, src, src + n);
    // Dead keys about to be overwritten in e2 still take its datum with them.
    if (VESK_FIELD(e2, data_field) != vesk_ephe_none) vesk_ephe_clean_keys(e2, dst, dst + n);
  }
  if (dst < src) {
    for (mlsize_t j = 0; j < n; j++) ephe_store(e2, dst + j, VESK_FIELD(e1, src + j));
  } else {
    for (mlsize_t j = n; j > 0; j--) ephe_store(e2, dst + j - 1, VESK_FIELD(e1, src + j - 1));
  }
}

VESK_API int vesk_ephemeron_data_is_set(value e)
{
  clean_all_keys_if_cleaning(e);
  return VESK_FIELD(e, data_field) != vesk_ephe_none;
}

VESK_API void vesk_ephemeron_set_data(value e, value v)
{
  clean_all_keys_if_cleaning(e);
  ephe_store(e, data_field, v);
}

VESK_API void vesk_ephemeron_unset_data(value e) { VESK_FIELD(e, data_field) = vesk_ephe_none; }

VESK_API int vesk_ephemeron_get_data(value e, value *out)
{
  value v;
  if (!read_live_slot(e, data_field, &v)) return 0;
  darken_if_marking(v);
  *out = v;
  return 1;
}

VESK_API int vesk_ephemeron_get_data_copy(value e, value *out) { return get_field_copy(e, data_field, out); }

VESK_API void vesk_ephemeron_blit_data(value e1, value e2)
{
  clean_all_keys_if_cleaning(e1);
  clean_all_keys_if_cleaning(e2);
  ephe_store(e2, data_field, VESK_FIELD(e1, data_field));
}

VESK_API value vesk_ephe_set_key_option(value e, value i, value o)
{
  mlsize_t index = mlsize_t(VESK_INTVAL(i));
  if (VESK_IS_INT(o)) vesk_ephemeron_unset_key(e, index);
  else vesk_ephemeron_set_key(e, index, VESK_FIELD(o, 0));
  return VESK_UNIT;
}

}  // extern "C"

VESK_PRIM value vesk_ephe_create(value n) { return create_and_run_pending(n); }
VESK_PRIM value vesk_weak_create(value n) { return create_and_run_pending(n); }
VESK_PRIM value vesk_ephe_get_key(value e, value i) { return get_key(e, i); }
VESK_PRIM value vesk_weak_get(value e, value i) { return get_key(e, i); }
VESK_PRIM value vesk_ephe_get_key_copy(value e, value i) { return get_key_copy(e, i); }
VESK_PRIM value vesk_weak_get_copy(value e, value i) { return get_key_copy(e, i); }
VESK_PRIM value vesk_weak_set(value e, value i, value o) { return vesk_ephe_set_key_option(e, i, o); }
VESK_PRIM value vesk_ephe_check_key(value e, value i) { return check_key(e, i); }
VESK_PRIM value vesk_weak_check(value e, value i) { return check_key(e, i); }
VESK_PRIM value vesk_ephe_blit_key(value e1, value o1, value e2, value o2, value n) { return blit_key(e1, o1, e2, o2, n); }
VESK_PRIM value vesk_weak_blit(value e1, value o1, value e2, value o2, value n) { return blit_key(e1, o1, e2, o2, n); }

VESK_PRIM value vesk_ephe_set_key(value e, value i, value v)
{
  vesk_ephemeron_set_key(e, mlsize_t(VESK_INTVAL(i)), v);
  return VESK_UNIT;
}

VESK_PRIM value vesk_ephe_unset_key(value e, value i)
{
  vesk_ephemeron_unset_key(e, mlsize_t(VESK_INTVAL(i)));
  return VESK_UNIT;
}

VESK_PRIM value vesk_ephe_get_data(value e)
{
  value v = VESK_UNIT;
  int found = vesk_ephemeron_get_data(e, &v);
  return make_option(found, v);
}

VESK_PRIM value vesk_ephe_get_data_copy(value e)
{
  value v = VESK_UNIT;
  int found = vesk_ephemeron_get_data_copy(e, &v);
  return make_option(found, v);
}

VESK_PRIM value vesk_ephe_set_data(value e, value v)
{
  vesk_ephemeron_set_data(e, v);
  return VESK_UNIT;
}

VESK_PRIM value vesk_ephe_unset_data(value e)
{
  vesk_ephemeron_unset_data(e);
  return VESK_UNIT;
}

VESK_PRIM value vesk_ephe_check_data(value e) { return VESK_BOOL(vesk_ephemeron_data_is_set(e)); }

VESK_PRIM value vesk_ephe_blit_data(value e1, value e2)
{
  vesk_ephemeron_blit_data(e1, e2);
  return VESK_UNIT;
}
