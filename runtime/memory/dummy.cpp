// Placeholders for recursive definitions: allocated first, filled in later
// with the value they stand for.
#include "memory/primitives.h"
#include "vesk/alloc.h"

VESK_PRIM value vesk_alloc_dummy(value size) { return vesk_alloc(mlsize_t(VESK_INTVAL(size)), 0); }

VESK_PRIM value vesk_alloc_dummy_function(value size, value arity)
{
  // The placeholder is overwritten field by field with the real closure.
  (void)arity;
  return vesk_alloc_dummy(size);
}

VESK_PRIM value vesk_alloc_dummy_float(value size)
{
  return vesk_alloc(mlsize_t(VESK_INTVAL(size)) * 2, 0);
}

VESK_PRIM value vesk_alloc_dummy_infix(value vsize, value voffset)
{
  mlsize_t wosize = mlsize_t(VESK_INTVAL(vsize));
  mlsize_t offset = mlsize_t(VESK_INTVAL(voffset));
  value v = vesk_alloc(wosize, TAG_CLOSURE);
  // An information word whose environment starts after the last field.
  VESK_FIELD(v, 1) = vsize;
  if (offset == 0) return v;
  VESK_FIELD(v, offset - 1) = value(VESK_MAKE_HEADER(offset, TAG_INFIX, WHITE));
  return v + value(offset * sizeof(value));
}

VESK_PRIM value vesk_update_dummy(value dummy, value newval)
{
  tag_t tag = VESK_TAG_VAL(newval);
  auto set_tag = [&](value d, tag_t t) {
    VESK_HD_VAL(d) = (VESK_HD_VAL(d) & ~header_t(0xFF)) | header_t(t);
  };
  if (tag == TAG_DOUBLE_ARRAY) {
    set_tag(dummy, TAG_DOUBLE_ARRAY);
    mlsize_t n = VESK_WOSIZE_VAL(newval) / 2;
    for (mlsize_t i = 0; i < n; i++) vesk_store_double_flat_field(dummy, i, vesk_double_flat_field(newval, i));
  } else if (tag == TAG_INFIX) {
    value clos = newval - value(VESK_WOSIZE_VAL(newval) * sizeof(value));
    value dest = dummy - value(VESK_WOSIZE_VAL(dummy) * sizeof(value));
    mlsize_t size = VESK_WOSIZE_VAL(clos);
    for (mlsize_t i = 0; i < size; i++) vesk_modify(&VESK_FIELD(dest, i), VESK_FIELD(clos, i));
  } else if (tag >= TAG_NO_SCAN) {
    // Raw words are not values: they bypass the write barrier.
    set_tag(dummy, tag);
    mlsize_t size = VESK_WOSIZE_VAL(newval);
    for (mlsize_t i = 0; i < size; i++) VESK_FIELD(dummy, i) = VESK_FIELD(newval, i);
  } else {
    set_tag(dummy, tag);
    mlsize_t size = VESK_WOSIZE_VAL(newval);
    for (mlsize_t i = 0; i < size; i++) vesk_modify(&VESK_FIELD(dummy, i), VESK_FIELD(newval, i));
  }
  return VESK_UNIT;
}
