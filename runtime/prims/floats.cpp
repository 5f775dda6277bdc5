// Floating-point primitives: IEEE doubles boxed in blocks of tag TAG_DOUBLE.
//
// Every primitive that returns a float returns a new two-word box from the
// minor heap; boxes are never shared or cached. Doubles in blocks are only
// 4-aligned, so every load and store goes through memcpy (vesk_double_val).
// The arithmetic primitives are on the path of every float operation of a
// compiled program: they inline the minor allocation's fast path and call
// nothing but its slow path. The interpreter runs the arithmetic, the
// comparisons, sqrt, neg, abs, float_of_int and int_of_float in place
// (interp/interp.cpp), computing exactly what these do: the truncation of
// int_of_float is shared through vesk/floats.h.
//
// Text conversions run in the start-up's numeric locale ("C" for numbers
// only), so the decimal separator is a full stop whatever the environment
// says. Their inputs come from the program and are trusted in nothing:
// a format must hold exactly one conversion of a double, and text after an
// embedded NUL is refused rather than ignored.
//
// int_of_float range-checks before converting: the processor gives the
// smallest 32-bit integer for NaN and out-of-range values, and the same
// result is produced here without the conversion C++ leaves undefined.
// Conversions between floats and boxed integers live with the boxed
// integers (ints.cpp).
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "memory/alloc.h"
#include "memory/primitives.h"
#include "startup/startup.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"
#include "vesk/floats.h"
#include "vesk/misc.h"

namespace {

// Classes, in the order of the language's variant type.
constexpr int class_normal = 0;
constexpr int class_subnormal = 1;
constexpr int class_zero = 2;
constexpr int class_infinite = 3;
constexpr int class_nan = 4;

// Text shorter than this is converted in a buffer of the C frame.
constexpr size_t frame_buffer_bsz = 64;

inline double unbox(value v) { return vesk_double_val(v); }

inline value box(double d)
{
  value v = vesk::alloc_small(2, TAG_DOUBLE);
  vesk_store_double_val(v, d);
  return v;
}

inline uint64_t bits_of(double d)
{
  uint64_t u;
  memcpy(&u, &d, sizeof u);
  return u;
}


int classify(double x)
{
  switch (std::fpclassify(x)) {
    case FP_NORMAL: return class_normal;
    case FP_SUBNORMAL: return class_subnormal;
    case FP_ZERO: return class_zero;
    case FP_INFINITE: return class_infinite;
    default: return class_nan;
  }
}

value pair(value first, value second)
{
  value p = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &first, &second, &p);
  p = vesk::alloc_small(2, 0);
  VESK_FIELD(p, 0) = first;
  VESK_FIELD(p, 1) = second;
  vesk_pop_local_roots(&roots);
  return p;
}

// Two new boxes in a new pair.
value pair_of_doubles(double first, double second)
{
  value a = box(first), b = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &a, &b);
  b = box(second);
  value p = pair(a, b);
  vesk_pop_local_roots(&roots);
  return p;
}

locale_t numeric_locale()
{
  // Start-up creates it; code run without the launcher (an embedding that
  // skipped it, the unit tests) gets it on first use.
  if (vesk_locale == nullptr) vesk_init_locale();
  if (vesk_locale == nullptr) vesk_raise_out_of_memory();
  return vesk_locale;
}

// ---- Formatting -------------------------------------------------------

// A format of exactly one conversion of a double and nothing else:
// "%" flags* width? ("." precision?)? conversion. Anything more could make
// the formatter read or write through arguments that were never passed.
bool is_single_double_conversion(const char *fmt, size_t len)
{
  size_t i = 0;
  if (len < 2 || fmt[i++] != '%') return false;
  while (i < len && strchr("-+ #0", fmt[i]) != nullptr && fmt[i] != '\0') i++;
  while (i < len && fmt[i] >= '0' && fmt[i] <= '9') i++;
  if (i < len && fmt[i] == '.') {
    i++;
    while (i < len && fmt[i] >= '0' && fmt[i] <= '9') i++;
  }
  if (i + 1 != len) return false;
  return fmt[i] != '\0' && strchr("eEfFgGaA", fmt[i]) != nullptr;
}

// snprintf in the numeric locale; the thread's own locale is back on return.
int format_in_numeric_locale(char *out, size_t out_bsz, const char *fmt, double x)
{
  locale_t numeric = numeric_locale();
  locale_t previous = uselocale(numeric);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(out, out_bsz, fmt, x);
#pragma GCC diagnostic pop
  uselocale(previous);
  return n;
}

// ---- Parsing ----------------------------------------------------------

// The buffer the text is copied into: in the frame for short text, else
// from the block allocator. Released on every path out of the parser.
struct TextBuffer {
  char frame[frame_buffer_bsz];
  char *text;
  bool on_heap;
};

[[noreturn]] void fail_parse(TextBuffer *buf)
{
  if (buf->on_heap) vesk_stat_free(buf->text);
  vesk_failwith("float_of_string");
}

inline int hex_digit_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// m × 2^exp, rounded once to the nearest double (ties to even). m holds at
// most 60 significant bits, the lowest of which may be the sticky bit of
// nonzero digits that did not fit.
double scale_mantissa(uint64_t m, int64_t exp)
{
  if (m == 0) return 0.0;
  // The lowest bit a subnormal holds is 2^-1074. A result whose unit in
  // the last place would lie below it is rounded here, at that bit: doing
  // it by converting m first and scaling after would round twice.
  constexpr int64_t lowest_bit_exp = -1074;
  int bit_length = 64 - __builtin_clzll(m);
  if (exp < lowest_bit_exp && exp + bit_length - 1 < -1022) {
    int64_t shift = lowest_bit_exp - exp;
    if (shift > 62) return 0.0;  // m < 2^60 is below half the smallest subnormal
    uint64_t kept = m >> shift;
    uint64_t rest = m & ((uint64_t(1) << shift) - 1);
    uint64_t half = uint64_t(1) << (shift - 1);
    if (rest > half || (rest == half && (kept & 1) != 0)) kept++;
    return std::ldexp(double(int64_t(kept)), int(lowest_bit_exp));
  }
  double d = double(int64_t(m));  // exact below 2^53, else rounded once
  if (exp > INT_MAX) exp = INT_MAX;
  if (exp < INT_MIN) exp = INT_MIN;
  return exp == 0 ? d : std::ldexp(d, int(exp));
}

// The digits after "0x" up to the NUL that ends the buffer. Fails through
// buf; returns the magnitude.
double parse_hex(TextBuffer *buf, const char *p)
{
  uint64_t m = 0;
  int nbits = 0;
  int64_t total_bits = 0, adj = 0, dot = -1;
  bool any_digit = false;
  const char *exponent = nullptr;
  for (; *p != '\0'; p++) {
    char c = *p;
    int d = hex_digit_value(c);
    if (d >= 0) {
      any_digit = true;
      total_bits += 4;
      if (d == 0 && m == 0) continue;  // leading zeros are not held
      if (nbits >= 60) {
        if (d != 0) m |= 1;  // sticky: the digits dropped were not all zero
        adj += 4;
      } else {
        m = 16 * m + uint64_t(d);
        nbits += 4;
      }
    } else if (c == '.') {
      if (dot >= 0) fail_parse(buf);
      dot = total_bits;
    } else if (c == 'p' || c == 'P') {
      exponent = p + 1;
      break;
    } else {
      fail_parse(buf);
    }
  }
  if (!any_digit) fail_parse(buf);
  int64_t exp = 0;
  if (exponent != nullptr) {
    if (*exponent == '\0') fail_parse(buf);
    char *end;
    long e = strtol(exponent, &end, 10);
    if (*end != '\0' || end == exponent) fail_parse(buf);
    // strtol's saturated answers stand for exponents beyond any double.
    if (e == LONG_MIN) return 0.0;
    if (e == LONG_MAX) return m != 0 ? HUGE_VAL : 0.0;
    exp = e;
  }
  int64_t correction = dot >= 0 ? adj + dot - total_bits : adj;
  return scale_mantissa(m, exp + correction);
}

double parse_float_text(value s)
{
  mlsize_t len = vesk_string_length(s);
  locale_t numeric = numeric_locale();  // may raise: before any buffer is taken
  TextBuffer buf;
  buf.on_heap = false;
  buf.text = buf.frame;
  if (len == 0) fail_parse(&buf);
  if (len >= frame_buffer_bsz) {
    buf.text = static_cast<char *>(vesk_stat_alloc(len + 1));
    buf.on_heap = true;
  }
  const char *src = VESK_STRING_VAL(s);
  size_t copied = 0;
  for (mlsize_t i = 0; i < len; i++) {
    if (src[i] == '_') continue;
    if (src[i] == '\0') fail_parse(&buf);  // text after a NUL would be ignored
    buf.text[copied++] = src[i];
  }
  buf.text[copied] = '\0';
  if (copied == 0) fail_parse(&buf);

  const char *p = buf.text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    p++;
  } else if (*p == '+') {
    p++;
  }
  double d;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    d = parse_hex(&buf, p + 2);
    if (negative) d = -d;
  } else {
    char *end;
    d = strtod_l(buf.text, &end, numeric);
    if (end != buf.text + copied) fail_parse(&buf);
  }
  if (buf.on_heap) vesk_stat_free(buf.text);
  return d;
}

// ---- Hexadecimal printing ----------------------------------------------

// Digits after the point that a double can need: its 52 fraction bits.
constexpr vesk_intnat significant_hex_digits = 13;

// Writes the text of x with at most 13 digits after the point, NUL-ended,
// into out (64 bytes are always enough) and returns its length.
size_t write_hex_text(char *out, double x, vesk_intnat prec, int style)
{
  uint64_t u = bits_of(x);
  char *p = out;
  if (u >> 63) *p++ = '-';
  else if (style == ' ') *p++ = ' ';
  else if (style == '+') *p++ = '+';
  uint64_t e = (u >> 52) & 0x7ff;
  uint64_t f = u & ((uint64_t(1) << 52) - 1);
  if (e == 0x7ff) {
    strcpy(p, f != 0 ? "nan" : "infinity");
    return strlen(out);
  }
  *p++ = '0';
  *p++ = 'x';
  uint64_t m;
  int exp;
  if (e != 0) {
    m = f | (uint64_t(1) << 52);
    exp = int(e) - 1023;
  } else if (f != 0) {
    m = f;
    exp = -1022;
  } else {
    m = 0;
    exp = 0;
  }
  if (prec >= 0 && prec < significant_hex_digits) {
    // Rounded to prec digits, half to even.
    uint64_t unit = uint64_t(1) << (4 * (significant_hex_digits - prec));
    uint64_t half = unit / 2;
    uint64_t frac = m & (unit - 1);
    m -= frac;
    if (frac > half || (frac == half && (m & unit) != 0)) m += unit;
  }
  // The leading digit is 0, 1, or 2 when rounding carried out of it.
  constexpr uint64_t fraction_mask = (uint64_t(1) << 56) - 1;
  *p++ = char('0' + (m >> 52));
  m = (m << 4) & fraction_mask;
  static const char digits[] = "0123456789abcdef";
  if (prec > 0 || (prec < 0 && m != 0)) {
    *p++ = '.';
    vesk_intnat count = prec < 0 ? significant_hex_digits : prec;
    for (vesk_intnat i = 0; i < count && (prec >= 0 || m != 0); i++) {
      *p++ = digits[m >> 52];
      m = (m << 4) & fraction_mask;
    }
  }
  p += sprintf(p, "p%+d", exp);
  return size_t(p - out);
}

}  // namespace

// ---- Arithmetic ----------------------------------------------------------

VESK_PRIM value vesk_neg_float(value x) { return box(-unbox(x)); }
VESK_PRIM value vesk_abs_float(value x) { return box(std::fabs(unbox(x))); }
VESK_PRIM value vesk_add_float(value x, value y) { return box(unbox(x) + unbox(y)); }
VESK_PRIM value vesk_sub_float(value x, value y) { return box(unbox(x) - unbox(y)); }
VESK_PRIM value vesk_mul_float(value x, value y) { return box(unbox(x) * unbox(y)); }
VESK_PRIM value vesk_div_float(value x, value y) { return box(unbox(x) / unbox(y)); }
VESK_PRIM value vesk_fmod_float(value x, value y) { return box(std::fmod(unbox(x), unbox(y))); }
VESK_PRIM value vesk_power_float(value x, value y) { return box(std::pow(unbox(x), unbox(y))); }
VESK_PRIM value vesk_atan2_float(value x, value y) { return box(std::atan2(unbox(x), unbox(y))); }
VESK_PRIM value vesk_hypot_float(value x, value y) { return box(std::hypot(unbox(x), unbox(y))); }
VESK_PRIM value vesk_nextafter_float(value x, value y) { return box(std::nextafter(unbox(x), unbox(y))); }
VESK_PRIM value vesk_copysign_float(value x, value y) { return box(std::copysign(unbox(x), unbox(y))); }
VESK_PRIM value vesk_fma_float(value x, value y, value z) { return box(std::fma(unbox(x), unbox(y), unbox(z))); }
VESK_PRIM value vesk_ldexp_float(value x, value n) { return box(std::ldexp(unbox(x), int(VESK_INTVAL(n)))); }

VESK_PRIM value vesk_sqrt_float(value x) { return box(std::sqrt(unbox(x))); }
VESK_PRIM value vesk_cbrt_float(value x) { return box(std::cbrt(unbox(x))); }
VESK_PRIM value vesk_exp_float(value x) { return box(std::exp(unbox(x))); }
VESK_PRIM value vesk_exp2_float(value x) { return box(std::exp2(unbox(x))); }
VESK_PRIM value vesk_expm1_float(value x) { return box(std::expm1(unbox(x))); }
VESK_PRIM value vesk_log_float(value x) { return box(std::log(unbox(x))); }
VESK_PRIM value vesk_log10_float(value x) { return box(std::log10(unbox(x))); }
VESK_PRIM value vesk_log2_float(value x) { return box(std::log2(unbox(x))); }
VESK_PRIM value vesk_log1p_float(value x) { return box(std::log1p(unbox(x))); }
VESK_PRIM value vesk_sin_float(value x) { return box(std::sin(unbox(x))); }
VESK_PRIM value vesk_cos_float(value x) { return box(std::cos(unbox(x))); }
VESK_PRIM value vesk_tan_float(value x) { return box(std::tan(unbox(x))); }
VESK_PRIM value vesk_asin_float(value x) { return box(std::asin(unbox(x))); }
VESK_PRIM value vesk_acos_float(value x) { return box(std::acos(unbox(x))); }
VESK_PRIM value vesk_atan_float(value x) { return box(std::atan(unbox(x))); }
VESK_PRIM value vesk_sinh_float(value x) { return box(std::sinh(unbox(x))); }
VESK_PRIM value vesk_cosh_float(value x) { return box(std::cosh(unbox(x))); }
VESK_PRIM value vesk_tanh_float(value x) { return box(std::tanh(unbox(x))); }
VESK_PRIM value vesk_asinh_float(value x) { return box(std::asinh(unbox(x))); }
VESK_PRIM value vesk_acosh_float(value x) { return box(std::acosh(unbox(x))); }
VESK_PRIM value vesk_atanh_float(value x) { return box(std::atanh(unbox(x))); }
VESK_PRIM value vesk_erf_float(value x) { return box(std::erf(unbox(x))); }
VESK_PRIM value vesk_erfc_float(value x) { return box(std::erfc(unbox(x))); }
VESK_PRIM value vesk_floor_float(value x) { return box(std::floor(unbox(x))); }
VESK_PRIM value vesk_ceil_float(value x) { return box(std::ceil(unbox(x))); }
VESK_PRIM value vesk_trunc_float(value x) { return box(std::trunc(unbox(x))); }
VESK_PRIM value vesk_round_float(value x) { return box(std::round(unbox(x))); }

VESK_PRIM value vesk_float_of_int(value n) { return box(double(VESK_INTVAL(n))); }

// Tagging keeps the low 31 bits of the 32-bit conversion.
VESK_PRIM value vesk_int_of_float(value x) { return VESK_INT(vesk_truncate_to_int32(unbox(x))); }

VESK_PRIM value vesk_frexp_float(value x)
{
  int exponent;
  double mantissa = std::frexp(unbox(x), &exponent);
  value m = box(mantissa);
  return pair(m, VESK_INT(exponent));
}

VESK_PRIM value vesk_modf_float(value x)
{
  double integral;
  double fractional = std::modf(unbox(x), &integral);
  return pair_of_doubles(fractional, integral);
}

// ---- Comparison and classification ----------------------------------------

VESK_PRIM value vesk_eq_float(value x, value y) { return VESK_INT(unbox(x) == unbox(y)); }
VESK_PRIM value vesk_neq_float(value x, value y) { return VESK_INT(unbox(x) != unbox(y)); }
VESK_PRIM value vesk_lt_float(value x, value y) { return VESK_INT(unbox(x) < unbox(y)); }
VESK_PRIM value vesk_le_float(value x, value y) { return VESK_INT(unbox(x) <= unbox(y)); }
VESK_PRIM value vesk_gt_float(value x, value y) { return VESK_INT(unbox(x) > unbox(y)); }
VESK_PRIM value vesk_ge_float(value x, value y) { return VESK_INT(unbox(x) >= unbox(y)); }

VESK_API vesk_intnat vesk_float_compare_unboxed(double x, double y)
{
  return vesk_intnat(x > y) - vesk_intnat(x < y) + vesk_intnat(x == x) - vesk_intnat(y == y);
}

VESK_PRIM value vesk_float_compare(value x, value y)
{
  return VESK_INT(vesk_float_compare_unboxed(unbox(x), unbox(y)));
}

VESK_API value vesk_classify_float_unboxed(double x) { return VESK_INT(classify(x)); }
VESK_PRIM value vesk_classify_float(value x) { return VESK_INT(classify(unbox(x))); }
VESK_PRIM value vesk_signbit(double x) { return VESK_INT(std::signbit(x) ? 1 : 0); }
VESK_PRIM value vesk_signbit_float(value x) { return vesk_signbit(unbox(x)); }

// ---- Text ---------------------------------------------------------------

VESK_PRIM value vesk_format_float(value fmt, value arg)
{
  const char *format = VESK_STRING_VAL(fmt);
  if (!is_single_double_conversion(format, vesk_string_length(fmt)))
    vesk_invalid_argument("format_float: bad format");
  double x = unbox(arg);
  char buf[128];
  int n = format_in_numeric_locale(buf, sizeof buf, format, x);
  if (n < 0) vesk_invalid_argument("format_float: bad format");  // a width beyond INT_MAX
  if (size_t(n) < sizeof buf) return vesk_alloc_initialized_string(mlsize_t(n), buf);
  // Too long for the frame: format again, straight into the string. The
  // format is a string of the heap and may move while the result is made;
  // it ends with a NUL (the padding of a string) and holds none before.
  value res = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &fmt, &res);
  res = vesk_alloc_string(mlsize_t(n));
  format_in_numeric_locale(VESK_STRING_VAL(res), size_t(n) + 1, VESK_STRING_VAL(fmt), x);
  vesk_pop_local_roots(&roots);
  return res;
}

VESK_PRIM value vesk_float_of_string(value s) { return box(parse_float_text(s)); }

VESK_PRIM value vesk_hexstring_of_float(value arg, value prec_v, value style_v)
{
  double x = unbox(arg);
  vesk_intnat prec = VESK_INTVAL(prec_v);
  int style = int(VESK_INTVAL(style_v));
  char text[frame_buffer_bsz];
  if (prec <= significant_hex_digits || std::isnan(x) || std::isinf(x)) {
    size_t len = write_hex_text(text, x, prec, style);
    return vesk_alloc_initialized_string(mlsize_t(len), text);
  }
  // Digits past the thirteenth are zeros: the text of 13 digits with the
  // rest inserted before the exponent, written straight into the result so
  // that no buffer outside the heap is held while it is allocated.
  size_t len = write_hex_text(text, x, significant_hex_digits, style);
  size_t head = size_t(strchr(text, 'p') - text);
  size_t zeros = size_t(prec - significant_hex_digits);
  value res = vesk_alloc_string(mlsize_t(len + zeros));
  char *out = VESK_STRING_VAL(res);
  memcpy(out, text, head);
  memset(out + head, '0', zeros);
  memcpy(out + head + zeros, text + head, len - head);
  return res;
}

// ---- Unboxed companions ---------------------------------------------------

VESK_API double vesk_exp2(double x) { return std::exp2(x); }
VESK_API double vesk_log2(double x) { return std::log2(x); }
VESK_API double vesk_cbrt(double x) { return std::cbrt(x); }
VESK_API double vesk_expm1(double x) { return std::expm1(x); }
VESK_API double vesk_log1p(double x) { return std::log1p(x); }
VESK_API double vesk_asinh(double x) { return std::asinh(x); }
VESK_API double vesk_acosh(double x) { return std::acosh(x); }
VESK_API double vesk_atanh(double x) { return std::atanh(x); }
VESK_API double vesk_erf(double x) { return std::erf(x); }
VESK_API double vesk_erfc(double x) { return std::erfc(x); }
VESK_API double vesk_hypot(double x, double y) { return std::hypot(x, y); }
VESK_API double vesk_trunc(double x) { return std::trunc(x); }
VESK_API double vesk_round(double x) { return std::round(x); }
VESK_API double vesk_nextafter(double x, double y) { return std::nextafter(x, y); }
VESK_API double vesk_fma(double x, double y, double z) { return std::fma(x, y, z); }
VESK_API double vesk_copysign(double x, double y) { return std::copysign(x, y); }
VESK_API double vesk_ldexp_float_unboxed(double x, int32_t n) { return std::ldexp(x, n); }
