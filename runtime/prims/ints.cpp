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
// from a 64-bit host, which does not fit here; the writer always uses
// marker 1.
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/intext.h"
#include "vesk/ints.h"

namespace {

template <typename T>
int compare_ordered(T a, T b)
{
  return (a > b) - (a < b);
}

int compare_int32_boxes(value a, value b) { return compare_ordered(vesk_int32_val(a), vesk_int32_val(b)); }
int compare_int64_boxes(value a, value b) { return compare_ordered(vesk_int64_val(a), vesk_int64_val(b)); }
int compare_nativeint_boxes(value a, value b) { return compare_ordered(vesk_nativeint_val(a), vesk_nativeint_val(b)); }

vesk_intnat hash_int32_box(value v) { return vesk_int32_val(v); }
vesk_intnat hash_nativeint_box(value v) { return vesk_nativeint_val(v); }
vesk_intnat hash_int64_box(value v)
{
  uint64_t bits = uint64_t(vesk_int64_val(v));
  return vesk_intnat(uint32_t(bits) ^ uint32_t(bits >> 32));
}

void serialize_int32(value v, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64)
{
  vesk_serialize_int_4(vesk_int32_val(v));
  *bsize_32 = 4;
  *bsize_64 = 4;
}

void serialize_int64(value v, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64)
{
  vesk_serialize_int_8(vesk_int64_val(v));
  *bsize_32 = 8;
  *bsize_64 = 8;
}

// A native integer takes a word: 4 bytes here, 8 on a 64-bit host.
void serialize_nativeint(value v, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64)
{
  vesk_serialize_int_1(1);
  vesk_serialize_int_4(vesk_nativeint_val(v));
  *bsize_32 = 4;
  *bsize_64 = 8;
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
    "_i", nullptr, compare_int32_boxes, hash_int32_box, serialize_int32, deserialize_int32, nullptr, &int32_size};
VESK_API struct custom_operations vesk_nativeint_ops = {
    "_n",    nullptr,        compare_nativeint_boxes, hash_nativeint_box, serialize_nativeint, deserialize_nativeint,
    nullptr, &nativeint_size};
VESK_API struct custom_operations vesk_int64_ops = {
    "_j", nullptr, compare_int64_boxes, hash_int64_box, serialize_int64, deserialize_int64, nullptr, &int64_size};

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

namespace {

// ---------------------------------------------------------------------------
// The three boxed types, seen through one interface so that each operation is
// written once.

struct int32_kind {
  using type = int32_t;
  using unsigned_type = uint32_t;
  static constexpr int width = 32;
  static type get(value v) { return vesk_int32_val(v); }
  static value box(type i) { return vesk_copy_int32(i); }
};

struct nativeint_kind {
  using type = vesk_intnat;
  using unsigned_type = vesk_uintnat;
  static constexpr int width = 32;
  static type get(value v) { return vesk_nativeint_val(v); }
  static value box(type i) { return vesk_copy_nativeint(i); }
};

struct int64_kind {
  using type = int64_t;
  using unsigned_type = uint64_t;
  static constexpr int width = 64;
  static type get(value v) { return vesk_int64_val(v); }
  static value box(type i) { return vesk_copy_int64(i); }
};

template <typename K>
constexpr typename K::type smallest = typename K::type(typename K::unsigned_type(1) << (K::width - 1));

template <typename K>
using wrap_t = typename K::unsigned_type;

template <typename K>
value neg(value a)
{
  return K::box(typename K::type(wrap_t<K>(0) - wrap_t<K>(K::get(a))));
}
template <typename K>
value add(value a, value b)
{
  return K::box(typename K::type(wrap_t<K>(K::get(a)) + wrap_t<K>(K::get(b))));
}
template <typename K>
value sub(value a, value b)
{
  return K::box(typename K::type(wrap_t<K>(K::get(a)) - wrap_t<K>(K::get(b))));
}
template <typename K>
value mul(value a, value b)
{
  return K::box(typename K::type(wrap_t<K>(K::get(a)) * wrap_t<K>(K::get(b))));
}

// Quotient and remainder of the raw values, with the two cases the processor
// traps on answered first.
template <typename T>
T checked_div(T dividend, T divisor)
{
  if (divisor == 0) vesk_raise_zero_divide();
  if (divisor == -1) return T(0 - std::make_unsigned_t<T>(dividend));
  return dividend / divisor;
}
template <typename T>
T checked_mod(T dividend, T divisor)
{
  if (divisor == 0) vesk_raise_zero_divide();
  if (divisor == -1) return 0;
  return dividend % divisor;
}

template <typename K>
value div(value a, value b)
{
  typename K::type dividend = K::get(a), divisor = K::get(b);
  // The quotient is the dividend itself: the 32-bit types hand back its box.
  if (divisor == -1 && dividend == smallest<K> && K::width == 32) return a;
  return K::box(checked_div(dividend, divisor));
}
template <typename K>
value mod(value a, value b)
{
  return K::box(checked_mod(K::get(a), K::get(b)));
}

template <typename K>
int shift_count(value count)
{
  return int(VESK_INTVAL(count) & (K::width - 1));
}
template <typename K>
value shift_left(value a, value count)
{
  return K::box(typename K::type(wrap_t<K>(K::get(a)) << shift_count<K>(count)));
}
template <typename K>
value shift_right(value a, value count)
{
  return K::box(K::get(a) >> shift_count<K>(count));
}
template <typename K>
value shift_right_unsigned(value a, value count)
{
  return K::box(typename K::type(wrap_t<K>(K::get(a)) >> shift_count<K>(count)));
}

template <typename K>
value of_int(value n)
{
  return K::box(typename K::type(VESK_INTVAL(n)));
}
// The low 31 bits, as a tagged integer.
template <typename K>
value to_int(value a)
{
  return VESK_INT(vesk_intnat(vesk_uintnat(K::get(a))));
}
template <typename K>
value compare(value a, value b)
{
  return VESK_INT(compare_ordered(K::get(a), K::get(b)));
}

// The x86 truncating conversion: in range it truncates toward zero, anything
// else (NaN included) gives the smallest value.
template <typename T>
T truncate_double(double d)
{
  constexpr double limit = double(std::make_unsigned_t<T>(1) << (sizeof(T) * 8 - 1));
  // For 64 bits -limit - 1 rounds to -limit, which converts to the smallest
  // value anyway.
  if (d > -limit - 1.0 && d < limit) return T(d);
  return std::numeric_limits<T>::min();
}

// ---------------------------------------------------------------------------
// Parsing integers from text.

struct sign_and_base {
  const char *digits;
  bool negative;
  bool is_signed;
  int base;
};

sign_and_base read_sign_and_base(const char *p, const char *end)
{
  sign_and_base r{p, false, true, 10};
  if (p < end && *p == '-') {
    r.negative = true;
    p++;
  } else if (p < end && *p == '+') {
    p++;
  }
  if (end - p >= 2 && p[0] == '0') {
    int base = 0;
    switch (p[1]) {
    case 'x':
    case 'X': base = 16; break;
    case 'o':
    case 'O': base = 8; break;
    case 'b':
    case 'B': base = 2; break;
    case 'u':
    case 'U': base = 10; break;
    default: break;
    }
    if (base != 0) {
      r.base = base;
      r.is_signed = false;
      p += 2;
    }
  }
  r.digits = p;
  return r;
}

// The value of c as a digit of base, or -1.
int digit_of(char c, int base)
{
  int d;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  else return -1;
  return d < base ? d : -1;
}

// The whole string s as an integer of width bits, accumulated in U (which
// is at least that wide); the result is taken modulo 2^width by the caller.
template <typename U>
U parse_integer_text(value s, int width, const char *failure)
{
  constexpr int working_width = int(sizeof(U) * 8);
  const char *p = VESK_STRING_VAL(s);
  const char *end = p + vesk_string_length(s);
  sign_and_base sb = read_sign_and_base(p, end);
  p = sb.digits;
  if (p == end || digit_of(*p, sb.base) < 0) vesk_failwith(failure);
  const U base = U(sb.base);
  const U max_before_multiply = U(~U(0)) / base;
  U res = 0;
  for (; p < end; p++) {
    if (*p == '_') continue;
    int d = digit_of(*p, sb.base);
    if (d < 0) break;
    if (res > max_before_multiply) vesk_failwith(failure);
    res *= base;
    if (res > U(~U(0)) - U(d)) vesk_failwith(failure);
    res += U(d);
  }
  if (p != end) vesk_failwith(failure);
  const U half = U(1) << (width - 1);
  if (sb.is_signed) {
    if (sb.negative ? res > half : res >= half) vesk_failwith(failure);
  } else if (width < working_width) {
    if (res >= (U(1) << width)) vesk_failwith(failure);
  }
  return sb.negative ? U(0) - res : res;
}

// ---------------------------------------------------------------------------
// Formatting.

constexpr size_t format_buffer_bsz = 32;

bool is_int_conversion(char c) { return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o'; }

// Exactly one conversion: "%", flags, width, an optional precision, an
// optional length letter and the conversion letter, and nothing else.
bool is_single_int_conversion(const char *f, size_t len)
{
  const char *end = f + len;
  if (f == end || *f++ != '%') return false;
  while (f < end && (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0')) f++;
  while (f < end && *f >= '0' && *f <= '9') f++;
  if (f < end && *f == '.') {
    f++;
    while (f < end && *f >= '0' && *f <= '9') f++;
  }
  if (f < end && (*f == 'l' || *f == 'L' || *f == 'n')) f++;
  return end - f == 1 && is_int_conversion(*f);
}

// Writes into buf the format with its length letter replaced by suffix and
// returns the conversion letter.
char build_int_format(char *buf, value format, const char *suffix)
{
  size_t len = vesk_string_length(format);
  size_t suffix_len = strlen(suffix);
  if (len + suffix_len + 1 >= format_buffer_bsz) vesk_invalid_argument("format_int: format too long");
  const char *text = VESK_STRING_VAL(format);
  if (!is_single_int_conversion(text, len)) vesk_invalid_argument("format_int: bad format");
  memcpy(buf, text, len);
  char conv = buf[len - 1];
  char *p = buf + len - 1;
  if (p[-1] == 'l' || p[-1] == 'L' || p[-1] == 'n') p--;
  memcpy(p, suffix, suffix_len);
  p += suffix_len;
  *p++ = conv;
  *p = '\0';
  return conv;
}

bool is_unsigned_conversion(char conv) { return conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o'; }

}  // namespace

// ---------------------------------------------------------------------------
// Tagged integers.

VESK_PRIM value vesk_int_of_string(value s)
{
  return VESK_INT(vesk_intnat(parse_integer_text<uint32_t>(s, 31, "int_of_string")));
}

VESK_PRIM value vesk_format_int(value fmt, value arg)
{
  char buf[format_buffer_bsz];
  char conv = build_int_format(buf, fmt, "l");
  if (is_unsigned_conversion(conv)) return vesk_alloc_sprintf(buf, (unsigned long)(vesk_uintnat(arg) >> 1));
  return vesk_alloc_sprintf(buf, long(VESK_INTVAL(arg)));
}

// ---------------------------------------------------------------------------
// 32-bit integers.

VESK_PRIM value vesk_int32_neg(value a) { return neg<int32_kind>(a); }
VESK_PRIM value vesk_int32_add(value a, value b) { return add<int32_kind>(a, b); }
VESK_PRIM value vesk_int32_sub(value a, value b) { return sub<int32_kind>(a, b); }
VESK_PRIM value vesk_int32_mul(value a, value b) { return mul<int32_kind>(a, b); }
VESK_PRIM value vesk_int32_div(value a, value b) { return div<int32_kind>(a, b); }
VESK_PRIM value vesk_int32_mod(value a, value b) { return mod<int32_kind>(a, b); }
VESK_PRIM value vesk_int32_and(value a, value b) { return int32_kind::box(vesk_int32_val(a) & vesk_int32_val(b)); }
VESK_PRIM value vesk_int32_or(value a, value b) { return int32_kind::box(vesk_int32_val(a) | vesk_int32_val(b)); }
VESK_PRIM value vesk_int32_xor(value a, value b) { return int32_kind::box(vesk_int32_val(a) ^ vesk_int32_val(b)); }
VESK_PRIM value vesk_int32_shift_left(value a, value n) { return shift_left<int32_kind>(a, n); }
VESK_PRIM value vesk_int32_shift_right(value a, value n) { return shift_right<int32_kind>(a, n); }
VESK_PRIM value vesk_int32_shift_right_unsigned(value a, value n) { return shift_right_unsigned<int32_kind>(a, n); }
VESK_PRIM value vesk_int32_bswap(value a) { return vesk_copy_int32(vesk_int32_direct_bswap(vesk_int32_val(a))); }
VESK_PRIM value vesk_int32_of_int(value n) { return of_int<int32_kind>(n); }
VESK_PRIM value vesk_int32_to_int(value a) { return to_int<int32_kind>(a); }
VESK_PRIM value vesk_int32_compare(value a, value b) { return compare<int32_kind>(a, b); }
VESK_PRIM value vesk_int32_of_float(value d)
{
  return vesk_copy_int32(vesk_int32_of_float_unboxed(vesk_double_val(d)));
}
VESK_PRIM value vesk_int32_to_float(value a)
{
  return vesk_copy_double(vesk_int32_to_float_unboxed(vesk_int32_val(a)));
}
VESK_PRIM value vesk_int32_of_string(value s)
{
  return vesk_copy_int32(int32_t(parse_integer_text<uint32_t>(s, 32, "Int32.of_string")));
}
VESK_PRIM value vesk_int32_format(value fmt, value a)
{
  char buf[format_buffer_bsz];
  char conv = build_int_format(buf, fmt, "");
  int32_t i = vesk_int32_val(a);
  if (is_unsigned_conversion(conv)) return vesk_alloc_sprintf(buf, unsigned(uint32_t(i)));
  return vesk_alloc_sprintf(buf, int(i));
}
VESK_PRIM value vesk_int32_bits_of_float(value d)
{
  return vesk_copy_int32(vesk_int32_bits_of_float_unboxed(vesk_double_val(d)));
}
VESK_PRIM value vesk_int32_float_of_bits(value a)
{
  return vesk_copy_double(vesk_int32_float_of_bits_unboxed(vesk_int32_val(a)));
}

// ---------------------------------------------------------------------------
// 64-bit integers.

VESK_PRIM value vesk_int64_neg(value a) { return neg<int64_kind>(a); }
VESK_PRIM value vesk_int64_add(value a, value b) { return add<int64_kind>(a, b); }
VESK_PRIM value vesk_int64_sub(value a, value b) { return sub<int64_kind>(a, b); }
VESK_PRIM value vesk_int64_mul(value a, value b) { return mul<int64_kind>(a, b); }
VESK_PRIM value vesk_int64_div(value a, value b) { return div<int64_kind>(a, b); }
VESK_PRIM value vesk_int64_mod(value a, value b) { return mod<int64_kind>(a, b); }
VESK_PRIM value vesk_int64_and(value a, value b) { return vesk_copy_int64(vesk_int64_val(a) & vesk_int64_val(b)); }
VESK_PRIM value vesk_int64_or(value a, value b) { return vesk_copy_int64(vesk_int64_val(a) | vesk_int64_val(b)); }
VESK_PRIM value vesk_int64_xor(value a, value b) { return vesk_copy_int64(vesk_int64_val(a) ^ vesk_int64_val(b)); }
VESK_PRIM value vesk_int64_shift_left(value a, value n) { return shift_left<int64_kind>(a, n); }
VESK_PRIM value vesk_int64_shift_right(value a, value n) { return shift_right<int64_kind>(a, n); }
VESK_PRIM value vesk_int64_shift_right_unsigned(value a, value n) { return shift_right_unsigned<int64_kind>(a, n); }
VESK_PRIM value vesk_int64_bswap(value a)
{
  return vesk_copy_int64(int64_t(__builtin_bswap64(uint64_t(vesk_int64_val(a)))));
}
VESK_PRIM value vesk_int64_of_int(value n) { return of_int<int64_kind>(n); }
VESK_PRIM value vesk_int64_to_int(value a) { return to_int<int64_kind>(a); }
VESK_PRIM value vesk_int64_compare(value a, value b) { return compare<int64_kind>(a, b); }
VESK_PRIM value vesk_int64_of_float(value d)
{
  return vesk_copy_int64(vesk_int64_of_float_unboxed(vesk_double_val(d)));
}
VESK_PRIM value vesk_int64_to_float(value a)
{
  return vesk_copy_double(vesk_int64_to_float_unboxed(vesk_int64_val(a)));
}
VESK_PRIM value vesk_int64_of_string(value s)
{
  return vesk_copy_int64(int64_t(parse_integer_text<uint64_t>(s, 64, "Int64.of_string")));
}
VESK_PRIM value vesk_int64_format(value fmt, value a)
{
  char buf[format_buffer_bsz];
  char conv = build_int_format(buf, fmt, "ll");
  int64_t i = vesk_int64_val(a);
  if (is_unsigned_conversion(conv)) return vesk_alloc_sprintf(buf, (unsigned long long)(uint64_t(i)));
  return vesk_alloc_sprintf(buf, (long long)(i));
}
VESK_PRIM value vesk_int64_of_int32(value a) { return vesk_copy_int64(vesk_int32_val(a)); }
VESK_PRIM value vesk_int64_to_int32(value a) { return vesk_copy_int32(int32_t(vesk_int64_val(a))); }
VESK_PRIM value vesk_int64_of_nativeint(value a) { return vesk_copy_int64(vesk_nativeint_val(a)); }
VESK_PRIM value vesk_int64_to_nativeint(value a) { return vesk_copy_nativeint(vesk_intnat(vesk_int64_val(a))); }
// Bytewise, never through a double: on this platform a double returned by a
// function passes through the x87 stack, which turns signalling NaNs quiet.
VESK_PRIM value vesk_int64_bits_of_float(value d)
{
  int64_t bits;
  memcpy(&bits, reinterpret_cast<const void *>(d), sizeof bits);
  return vesk_copy_int64(bits);
}
VESK_PRIM value vesk_int64_float_of_bits(value a)
{
  int64_t bits = vesk_int64_val(a);
  value d = vesk_copy_double(0.0);
  memcpy(reinterpret_cast<void *>(d), &bits, sizeof bits);
  return d;
}

VESK_PRIM int64_t vesk_int64_neg_native(int64_t a) { return int64_t(0 - uint64_t(a)); }
VESK_PRIM int64_t vesk_int64_add_native(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
VESK_PRIM int64_t vesk_int64_sub_native(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
VESK_PRIM int64_t vesk_int64_mul_native(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }
VESK_PRIM int64_t vesk_int64_and_native(int64_t a, int64_t b) { return a & b; }
VESK_PRIM int64_t vesk_int64_or_native(int64_t a, int64_t b) { return a | b; }
VESK_PRIM int64_t vesk_int64_xor_native(int64_t a, int64_t b) { return a ^ b; }
VESK_PRIM int64_t vesk_int64_div_native(int64_t a, int64_t b) { return checked_div(a, b); }
VESK_PRIM int64_t vesk_int64_mod_native(int64_t a, int64_t b) { return checked_mod(a, b); }

// ---------------------------------------------------------------------------
// Native integers.

VESK_PRIM value vesk_nativeint_neg(value a) { return neg<nativeint_kind>(a); }
VESK_PRIM value vesk_nativeint_add(value a, value b) { return add<nativeint_kind>(a, b); }
VESK_PRIM value vesk_nativeint_sub(value a, value b) { return sub<nativeint_kind>(a, b); }
VESK_PRIM value vesk_nativeint_mul(value a, value b) { return mul<nativeint_kind>(a, b); }
VESK_PRIM value vesk_nativeint_div(value a, value b) { return div<nativeint_kind>(a, b); }
VESK_PRIM value vesk_nativeint_mod(value a, value b) { return mod<nativeint_kind>(a, b); }
VESK_PRIM value vesk_nativeint_and(value a, value b)
{
  return vesk_copy_nativeint(vesk_nativeint_val(a) & vesk_nativeint_val(b));
}
VESK_PRIM value vesk_nativeint_or(value a, value b)
{
  return vesk_copy_nativeint(vesk_nativeint_val(a) | vesk_nativeint_val(b));
}
VESK_PRIM value vesk_nativeint_xor(value a, value b)
{
  return vesk_copy_nativeint(vesk_nativeint_val(a) ^ vesk_nativeint_val(b));
}
VESK_PRIM value vesk_nativeint_shift_left(value a, value n) { return shift_left<nativeint_kind>(a, n); }
VESK_PRIM value vesk_nativeint_shift_right(value a, value n) { return shift_right<nativeint_kind>(a, n); }
VESK_PRIM value vesk_nativeint_shift_right_unsigned(value a, value n)
{
  return shift_right_unsigned<nativeint_kind>(a, n);
}
VESK_PRIM value vesk_nativeint_bswap(value a)
{
  return vesk_copy_nativeint(vesk_nativeint_direct_bswap(vesk_nativeint_val(a)));
}
VESK_PRIM value vesk_nativeint_of_int(value n) { return of_int<nativeint_kind>(n); }
VESK_PRIM value vesk_nativeint_to_int(value a) { return to_int<nativeint_kind>(a); }
VESK_PRIM value vesk_nativeint_compare(value a, value b) { return compare<nativeint_kind>(a, b); }
VESK_PRIM value vesk_nativeint_of_float(value d)
{
  return vesk_copy_nativeint(vesk_nativeint_of_float_unboxed(vesk_double_val(d)));
}
VESK_PRIM value vesk_nativeint_to_float(value a)
{
  return vesk_copy_double(vesk_nativeint_to_float_unboxed(vesk_nativeint_val(a)));
}
VESK_PRIM value vesk_nativeint_of_string(value s)
{
  return vesk_copy_nativeint(vesk_intnat(parse_integer_text<uint32_t>(s, 32, "Nativeint.of_string")));
}
VESK_PRIM value vesk_nativeint_format(value fmt, value a)
{
  char buf[format_buffer_bsz];
  char conv = build_int_format(buf, fmt, "l");
  vesk_intnat i = vesk_nativeint_val(a);
  if (is_unsigned_conversion(conv)) return vesk_alloc_sprintf(buf, (unsigned long)(vesk_uintnat(i)));
  return vesk_alloc_sprintf(buf, long(i));
}
VESK_PRIM value vesk_nativeint_of_int32(value a) { return vesk_copy_nativeint(vesk_int32_val(a)); }
VESK_PRIM value vesk_nativeint_to_int32(value a) { return vesk_copy_int32(int32_t(vesk_nativeint_val(a))); }

// ---------------------------------------------------------------------------
// Unboxed companions.

extern "C" {

VESK_API int32_t vesk_int32_direct_bswap(int32_t i) { return int32_t(__builtin_bswap32(uint32_t(i))); }
VESK_API vesk_intnat vesk_nativeint_direct_bswap(vesk_intnat i) { return vesk_intnat(__builtin_bswap32(uint32_t(i))); }

VESK_API vesk_intnat vesk_int32_compare_unboxed(int32_t a, int32_t b) { return compare_ordered(a, b); }
VESK_API vesk_intnat vesk_int64_compare_unboxed(int64_t a, int64_t b) { return compare_ordered(a, b); }
VESK_API vesk_intnat vesk_nativeint_compare_unboxed(vesk_intnat a, vesk_intnat b) { return compare_ordered(a, b); }

VESK_API int32_t vesk_int32_of_float_unboxed(double d) { return truncate_double<int32_t>(d); }
VESK_API double vesk_int32_to_float_unboxed(int32_t i) { return double(i); }
VESK_API int64_t vesk_int64_of_float_unboxed(double d) { return truncate_double<int64_t>(d); }
VESK_API double vesk_int64_to_float_unboxed(int64_t i) { return double(i); }
VESK_API vesk_intnat vesk_nativeint_of_float_unboxed(double d) { return truncate_double<vesk_intnat>(d); }
VESK_API double vesk_nativeint_to_float_unboxed(vesk_intnat i) { return double(i); }

VESK_API int32_t vesk_int32_bits_of_float_unboxed(double d)
{
  float f = float(d);
  int32_t bits;
  memcpy(&bits, &f, sizeof bits);
  return bits;
}
VESK_API double vesk_int32_float_of_bits_unboxed(int32_t bits)
{
  float f;
  memcpy(&f, &bits, sizeof f);
  return double(f);
}
VESK_API int64_t vesk_int64_bits_of_float_unboxed(double d)
{
  int64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return bits;
}
VESK_API double vesk_int64_float_of_bits_unboxed(int64_t bits)
{
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

}  // extern "C"
