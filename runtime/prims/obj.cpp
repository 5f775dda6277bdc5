// Low-level access to blocks: tags, creating and copying blocks, shrinking
// one in place, forward blocks for lazy values, raw words, object
// identifiers and the public-method lookup of the object system.
//
// Trust: these primitives serve the language's low-level object library, its
// lazy values and its object-oriented runtime support. Correct use is the
// caller's responsibility: only the checks listed with each primitive are
// made; tags, indices and sizes are otherwise taken as given.
//
// Invariants kept here:
// - A truncated block leaves the heap parsable block by block: the words
//   beyond its new size become one unreferenced TAG_ABSTRACT block, which the
//   collector reclaims. Fields dropped by a truncation are cleared with the
//   effect of vesk_modify, so an ongoing marking does not lose what they held.
// - Field 1 of an object block holds its identifier; identifiers come from
//   one counter that is never reset (it wraps after 2^30 identifiers).
// - A method table holds the method count n (tagged) in field 0, then method
//   closures and labels alternating from field 2, the labels at the odd
//   fields 3 to 2n + 1 (2n + 1 is n's tagged word) in increasing order.
#include <cstring>

#include "interp/signals.h"
#include "memory/alloc.h"
#include "memory/primitives.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"

namespace {

// What vesk_obj_tag answers for values that are not blocks of the value area.
constexpr vesk_intnat pseudo_tag_int = 1000;
constexpr vesk_intnat pseudo_tag_out_of_heap = 1001;
constexpr vesk_intnat pseudo_tag_unaligned = 1002;

// The information word of a closure made by vesk_obj_block: the environment
// starts at field 2, arity bits zero (the tagged integer 2).
constexpr value new_closure_info = VESK_INT(2);

// The next object identifier, as a tagged integer.
value next_oo_id = VESK_INT(0);

inline header_t with_tag(header_t hd, tag_t tag) { return (hd & ~header_t(0xFF)) | (tag & 0xFF); }

value take_oo_id()
{
  value id = next_oo_id;
  next_oo_id = value(vesk_uintnat(next_oo_id) + 2);
  return id;
}

}  // namespace

extern "C" {

VESK_PRIM value vesk_obj_tag(value v)
{
  if (VESK_IS_INT(v)) return VESK_INT(pseudo_tag_int);
  if ((v & 2) != 0) return VESK_INT(pseudo_tag_unaligned);
  if (!VESK_IS_IN_VALUE_AREA(v)) return VESK_INT(pseudo_tag_out_of_heap);
  return VESK_INT(VESK_TAG_VAL(v));
}

VESK_PRIM value vesk_obj_set_tag(value v, value t)
{
  VESK_HD_VAL(v) = with_tag(VESK_HD_VAL(v), tag_t(VESK_INTVAL(t)));
  return VESK_UNIT;
}

VESK_PRIM value vesk_obj_block(value tag, value size)
{
  tag_t t = tag_t(VESK_INTVAL(tag));
  mlsize_t n = mlsize_t(VESK_INTVAL(size));
  value block;
  switch (t) {
    case TAG_STRING:
      if (n == 0) vesk_invalid_argument("Obj.new_block");
      block = vesk_alloc(n, t);
      // The padding word: a string of 4n - 1 bytes.
      VESK_FIELD(block, n - 1) = 0;
      return block;
    case TAG_CUSTOM: vesk_invalid_argument("Obj.new_block");
    case TAG_CLOSURE:
      if (n < 2) vesk_invalid_argument("Obj.new_block");
      block = vesk_alloc(n, t);
      VESK_FIELD(block, 1) = new_closure_info;
      return block;
    default: return vesk_alloc(n, t);
  }
}

VESK_PRIM value vesk_obj_with_tag(value tag, value v)
{
  tag_t t = tag_t(VESK_INTVAL(tag));
  mlsize_t n = VESK_WOSIZE_VAL(v);
  if (n == 0) return VESK_ATOM(t);
  value copy = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &tag, &v, &copy);
  if (t >= TAG_ABSTRACT) {
    copy = vesk_alloc(n, t);
    memcpy(reinterpret_cast<void *>(copy), reinterpret_cast<const void *>(v), n * sizeof(value));
  } else if (n <= MAX_YOUNG_WOSIZE) {
    copy = vesk::alloc_small(n, t);
    for (mlsize_t i = 0; i < n; i++) VESK_FIELD(copy, i) = VESK_FIELD(v, i);
  } else {
    copy = vesk_alloc_shr(n, t);
    for (mlsize_t i = 0; i < n; i++) vesk_initialize(&VESK_FIELD(copy, i), VESK_FIELD(v, i));
    vesk_process_pending_actions();
  }
  vesk_pop_local_roots(&roots);
  return copy;
}

VESK_PRIM value vesk_obj_dup(value v) { return vesk_obj_with_tag(VESK_INT(VESK_TAG_VAL(v)), v); }

VESK_PRIM value vesk_obj_truncate(value v, value size)
{
  header_t hd = VESK_HD_VAL(v);
  tag_t tag = VESK_TAG_HD(hd);
  mlsize_t wosize = VESK_WOSIZE_HD(hd);
  // For a float array, twice the length: the tagged word without its tag bit.
  mlsize_t new_wosize = tag == TAG_DOUBLE_ARRAY ? mlsize_t(size) & ~mlsize_t(1) : mlsize_t(VESK_INTVAL(size));
  if (new_wosize == 0 || new_wosize > wosize) vesk_invalid_argument("Obj.truncate");
  if (new_wosize == wosize) return VESK_UNIT;
  if (tag < TAG_ABSTRACT)
    for (mlsize_t i = new_wosize; i < wosize; i++) vesk::modify(&VESK_FIELD(v, i), VESK_UNIT);
  // The leftover's header has an odd tag, so a ref_table entry left on the
  // first dropped field reads as an integer and is skipped.
  header_t leftover_color = vesk::is_young(v) ? WHITE : BLACK;
  VESK_FIELD(v, new_wosize) = value(VESK_MAKE_HEADER(wosize - new_wosize - 1, TAG_ABSTRACT, leftover_color));
  VESK_HD_VAL(v) = VESK_MAKE_HEADER(new_wosize, tag, VESK_COLOR_HD(hd));
  return VESK_UNIT;
}

VESK_PRIM value vesk_obj_make_forward(value v, value target)
{
  vesk::modify(&VESK_FIELD(v, 0), target);
  VESK_HD_VAL(v) = with_tag(VESK_HD_VAL(v), TAG_FORWARD);
  return VESK_UNIT;
}

VESK_PRIM value vesk_lazy_make_forward(value v)
{
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &v);
  value forward = vesk::alloc_small(1, TAG_FORWARD);
  VESK_FIELD(forward, 0) = v;
  vesk_pop_local_roots(&roots);
  return forward;
}

VESK_PRIM value vesk_obj_raw_field(value v, value i) { return vesk_copy_nativeint(VESK_FIELD(v, VESK_INTVAL(i))); }

VESK_PRIM value vesk_obj_set_raw_field(value v, value i, value n)
{
  VESK_FIELD(v, VESK_INTVAL(i)) = vesk_nativeint_val(n);
  return VESK_UNIT;
}

VESK_PRIM value vesk_obj_add_offset(value v, value d)
{
  return value(vesk_uintnat(v) + vesk_uintnat(vesk_int32_val(d)));
}

VESK_PRIM value vesk_int_as_pointer(value n) { return n & ~value(1); }

VESK_PRIM value vesk_fresh_oo_id(value) { return take_oo_id(); }

VESK_PRIM value vesk_set_oo_id(value obj)
{
  VESK_FIELD(obj, 1) = take_oo_id();
  return obj;
}

VESK_PRIM value vesk_get_public_method(value obj, value label)
{
  value meths = VESK_FIELD(obj, 0);
  // Bounds over the raw words: labels sit at the odd fields 3 .. 2n + 1.
  vesk_intnat lo = 3, hi = VESK_FIELD(meths, 0);
  while (lo < hi) {
    vesk_intnat mid = ((lo + hi) >> 1) | 1;
    if (label < VESK_FIELD(meths, mid))
      hi = mid - 2;
    else
      lo = mid;
  }
  // A table without methods has no field 3 to look at.
  if (lo > VESK_FIELD(meths, 0) || VESK_FIELD(meths, lo) != label) return 0;
  return VESK_FIELD(meths, lo - 1);
}

}  // extern "C"
