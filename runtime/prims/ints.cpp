// Tagged integers' text forms, and boxed 32-bit, 64-bit and native integers.
//
// A boxed integer is a custom block whose data is the raw integer in native
// byte order, one word for "_i" and "_n", two words (low word first, possibly
// only 4-aligned) for "_j". Boxes are immutable: every operation makes a new
// one, except that the smallest 32-bit or native value divided by -1 returns
// the dividend's own box.
//
// Arithmetic wraps: it is done on the unsigned type of the same width, and the
// two cases that trap on x86 (the smallest value divided by -1, and modulo -1)
// are answered before the division. Shift counts are taken modulo the width.
// Conversions from doubles answer NaN and out-of-range values with the
// smallest value of the type, as the processor's truncating conversion does,
// without performing the conversion C++ leaves undefined.
//
// Formats come from strings of the language and are handed to printf: a
// format is accepted only when it is exactly one integer conversion
// ("%", flags, width, precision, an optional length letter, one of d i u x X
// o), so no format can make printf read or write through an argument that
// was not passed.
//
// In marshalled data "_i" is 4 bytes big-endian, "_j" 8 bytes big-endian and
// "_n" a marker byte 1 and 4 bytes big-endian; a marker 2 announces a value
// from a 64-bit host, which does not fit here. The writing side of these
// records (serialize) waits for the marshalled-data writer's output functions.
#include <cstdint>
#include <cstring>

#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/intext.h"

namespace {

template <typename T>
int compare_ordered(T a, T b)
{
  return (a > b) - (a < b);
}

int compare_int32_boxes(value a, value b) { return compare_ordered(vesk_int32_val(a), vesk_int32_val(b)); }
int compare_int64_boxes(value a, value b) { return compare_ordered(vesk_int64_val(a), vesk_int64_val(b)); }
int compare_nativeint_boxes(value a, value b)
{
  return compare_ordered(vesk_nativeint_val(a), vesk_nativeint_val(b));
}

vesk_intnat hash_int32_box(value v) { return vesk_int32_val(v); }
vesk_intnat hash_nativeint_box(value v) { return vesk_nativeint_val(v); }
vesk_intnat hash_int64_box(value v)
{
  uint64_t bits = uint64_t(vesk_int64_val(v));
  return vesk_intnat(uint32_t(bits) ^ uint32_t(bits >> 32));
}

vesk_uintnat deserialize_int32(void *dst)
{
  int32_t i = vesk_deserialize_sint_4();
  memcpy(dst, &i, sizeof i);
  return sizeof i;
}

vesk_uintnat deserialize_int64(void *dst)
{
  int64_t i = vesk_deserialize_sint_8();
  memcpy(dst, &i, sizeof i);
  return sizeof i;
}

// Marker 1: a 32-bit value follows. Marker 2: a 64-bit value, which only a
// 64-bit host can hold.
vesk_uintnat deserialize_nativeint(void *dst)
{
  switch (vesk_deserialize_uint_1()) {
    case 1: {
      vesk_intnat i = vesk_deserialize_sint_4();
      memcpy(dst, &i, sizeof i);
      return sizeof i;
    }
    case 2: vesk_deserialize_error("input_value: native integer value too large");
    default: vesk_deserialize_error("input_value: ill-formed native integer");
  }
}

const custom_fixed_size int32_size{4, 4};
const custom_fixed_size nativeint_size{4, 8};
const custom_fixed_size int64_size{8, 8};

}  // namespace

extern "C" {
VESK_API struct custom_operations vesk_int32_ops = {
    "_i", nullptr, compare_int32_boxes, hash_int32_box, nullptr, deserialize_int32, nullptr, &int32_size};
VESK_API struct custom_operations vesk_nativeint_ops = {
    "_n", nullptr, compare_nativeint_boxes, hash_nativeint_box, nullptr, deserialize_nativeint, nullptr,
    &nativeint_size};
VESK_API struct custom_operations vesk_int64_ops = {
    "_j", nullptr, compare_int64_boxes, hash_int64_box, nullptr, deserialize_int64, nullptr, &int64_size};

VESK_API value vesk_copy_int32(int32_t i)
{
  value v = vesk_alloc_custom(&vesk_int32_ops, sizeof i, 0, 1);
  memcpy(VESK_DATA_CUSTOM_VAL(v), &i, sizeof i);
  return v;
}

VESK_API value vesk_copy_int64(int64_t i)
{
  value v = vesk_alloc_custom(&vesk_int64_ops, sizeof i, 0, 1);
  memcpy(VESK_DATA_CUSTOM_VAL(v), &i, sizeof i);
  return v;
}

VESK_API value vesk_copy_nativeint(vesk_intnat i)
{
  value v = vesk_alloc_custom(&vesk_nativeint_ops, sizeof i, 0, 1);
  memcpy(VESK_DATA_CUSTOM_VAL(v), &i, sizeof i);
  return v;
}
}  // extern "C"
