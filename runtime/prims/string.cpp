// Strings and byte sequences. Both are blocks of tag TAG_STRING; the
// primitives that only the library calls check no bounds of their own.
#include <cstring>

#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"

namespace {

// The longest string: 4 × MAX_WOSIZE − 1 bytes.
constexpr vesk_intnat max_string_length = 4 * vesk_intnat(MAX_WOSIZE) - 1;

value create(value len, const char *who)
{
  vesk_intnat n = VESK_INTVAL(len);
  if (n < 0 || n > max_string_length) vesk_invalid_argument(who);
  return vesk_alloc_string(mlsize_t(n));
}

}  // namespace

VESK_PRIM value vesk_create_string(value len) { return create(len, "String.create"); }
VESK_PRIM value vesk_create_bytes(value len) { return create(len, "Bytes.create"); }
VESK_PRIM value vesk_ml_string_length(value s) { return VESK_INT(vesk_string_length(s)); }
VESK_PRIM value vesk_ml_bytes_length(value s) { return VESK_INT(vesk_string_length(s)); }
VESK_PRIM value vesk_string_of_bytes(value s) { return s; }
VESK_PRIM value vesk_bytes_of_string(value s) { return s; }

VESK_PRIM value vesk_blit_bytes(value src, value srcoff, value dst, value dstoff, value len)
{
  memmove(VESK_BYTES_VAL(dst) + VESK_INTVAL(dstoff), VESK_BYTES_VAL(src) + VESK_INTVAL(srcoff), size_t(VESK_INTVAL(len)));
  return VESK_UNIT;
}

VESK_PRIM value vesk_blit_string(value src, value srcoff, value dst, value dstoff, value len)
{
  return vesk_blit_bytes(src, srcoff, dst, dstoff, len);
}
