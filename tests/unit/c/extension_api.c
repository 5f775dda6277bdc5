/* What a library of primitives written in C does with the public headers:
   allocate through the inline fast path, register local roots, store with
   the write barrier, read doubles and strings. Compiled, not run. */
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/misc.h"
#include "vesk/startup.h"

value ext_make_pair(value a, value b)
{
  struct local_root_frame roots;
  value pair;
  vesk_push_local_roots2(&roots, &a, &b);
  VESK_ALLOC_SMALL_FAST(pair, 2, 0);
  VESK_FIELD(pair, 0) = a;
  VESK_FIELD(pair, 1) = b;
  vesk_pop_local_roots(&roots);
  return pair;
}

value ext_set_first(value block, value v)
{
  vesk_modify(&VESK_FIELD(block, 0), v);
  return VESK_UNIT;
}

value ext_float_sum(value floats)
{
  double sum = 0.0;
  mlsize_t i, n = VESK_WOSIZE_VAL(floats) / 2;
  for (i = 0; i < n; i++) sum += vesk_double_flat_field(floats, i);
  return vesk_copy_double(sum);
}

value ext_is_heap_string(value s)
{
  return VESK_BOOL(VESK_IS_BLOCK(s) && VESK_IS_IN_HEAP_OR_YOUNG(s) && VESK_TAG_VAL(s) == TAG_STRING &&
                   vesk_string_length(s) > 0);
}
