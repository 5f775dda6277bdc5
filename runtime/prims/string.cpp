// Strings and byte sequences. Both are blocks of tag TAG_STRING and share
// every primitive: each exists under a string and a bytes name that behave
// the same.
//
// A string of n bytes takes n / 4 + 1 words; the last byte of the last word
// holds the number of padding bytes before it, and those are zero. The
// padding is canonical, so two strings are equal exactly when their word
// counts and all their words are.
//
// Indexed accesses check their bounds on the untagged index, first i >= 0,
// then i + width - 1 < length as unsigned words: an index near the top of
// the integer range cannot wrap past the test. A bound error writes nothing.
// Multi-byte accesses are little-endian byte by byte, at any alignment.
// Blit and fill check nothing: the library code that calls them has already
// validated offsets and lengths.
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

// The first of width bytes at the tagged index, or a bound error.
template <mlsize_t width>
unsigned char *checked_bytes(value s, value index)
{
  const vesk_intnat i = VESK_INTVAL(index);
  if (i < 0 || vesk_uintnat(i) + (width - 1) >= vesk_string_length(s)) [[unlikely]]
    vesk_array_bound_error();
  return VESK_BYTES_VAL(s) + i;
}

uint32_t load32(const unsigned char *p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(unsigned char *p, uint32_t w)
{
  for (int k = 0; k < 4; k++) p[k] = static_cast<unsigned char>(w >> (8 * k));
}

value get(value s, value i) { return VESK_INT(*checked_bytes<1>(s, i)); }

value set(value s, value i, value c)
{
  *checked_bytes<1>(s, i) = static_cast<unsigned char>(VESK_INTVAL(c));
  return VESK_UNIT;
}

value get16(value s, value i)
{
  const unsigned char *p = checked_bytes<2>(s, i);
  return VESK_INT(p[0] | p[1] << 8);
}

value get32(value s, value i)
{
  // The bytes are read before the allocation, which may move s.
  const uint32_t w = load32(checked_bytes<4>(s, i));
  return vesk_copy_int32(int32_t(w));
}

value get64(value s, value i)
{
  const unsigned char *p = checked_bytes<8>(s, i);
  const uint64_t w = uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
  return vesk_copy_int64(int64_t(w));
}

bool equal(value s1, value s2)
{
  if (s1 == s2) return true;
  const mlsize_t wosize = VESK_WOSIZE_VAL(s1);
  if (wosize != VESK_WOSIZE_VAL(s2)) return false;
  // Word by word, padding included: keys are mostly a few words long, too
  // short to repay a call.
  const value *w1 = reinterpret_cast<const value *>(s1), *w2 = reinterpret_cast<const value *>(s2);
  for (mlsize_t i = 0; i < wosize; i++)
    if (w1[i] != w2[i]) return false;
  return true;
}

// -1, 0 or 1: unsigned bytes, then the shorter string first.
int compare(value s1, value s2)
{
  if (s1 == s2) return 0;
  const mlsize_t len1 = vesk_string_length(s1), len2 = vesk_string_length(s2);
  const int res = memcmp(VESK_BYTES_VAL(s1), VESK_BYTES_VAL(s2), len1 <= len2 ? len1 : len2);
  if (res < 0) return -1;
  if (res > 0) return 1;
  return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

}  // namespace

extern "C" VESK_API int vesk_string_is_c_safe(value s)
{
  const mlsize_t len = vesk_string_length(s);
  return memchr(VESK_BYTES_VAL(s), 0, len) == nullptr;
}

// The unboxed companion: a 16-bit value with its two bytes exchanged.
extern "C" VESK_INTERNAL uint16_t vesk_bswap16_direct(uint16_t x) { return uint16_t(x << 8 | x >> 8); }

VESK_PRIM value vesk_create_string(value len) { return create(len, "String.create"); }
VESK_PRIM value vesk_create_bytes(value len) { return create(len, "Bytes.create"); }
VESK_PRIM value vesk_ml_string_length(value s) { return VESK_INT(vesk_string_length(s)); }
VESK_PRIM value vesk_ml_bytes_length(value s) { return VESK_INT(vesk_string_length(s)); }
VESK_PRIM value vesk_string_of_bytes(value s) { return s; }
VESK_PRIM value vesk_bytes_of_string(value s) { return s; }

VESK_PRIM value vesk_string_get(value s, value i) { return get(s, i); }
VESK_PRIM value vesk_bytes_get(value s, value i) { return get(s, i); }
VESK_PRIM value vesk_string_set(value s, value i, value c) { return set(s, i, c); }
VESK_PRIM value vesk_bytes_set(value s, value i, value c) { return set(s, i, c); }
VESK_PRIM value vesk_string_get16(value s, value i) { return get16(s, i); }
VESK_PRIM value vesk_bytes_get16(value s, value i) { return get16(s, i); }
VESK_PRIM value vesk_string_get32(value s, value i) { return get32(s, i); }
VESK_PRIM value vesk_bytes_get32(value s, value i) { return get32(s, i); }
VESK_PRIM value vesk_string_get64(value s, value i) { return get64(s, i); }
VESK_PRIM value vesk_bytes_get64(value s, value i) { return get64(s, i); }

VESK_PRIM value vesk_bytes_set16(value b, value i, value v)
{
  unsigned char *p = checked_bytes<2>(b, i);
  const vesk_uintnat w = vesk_uintnat(VESK_INTVAL(v));
  p[0] = static_cast<unsigned char>(w);
  p[1] = static_cast<unsigned char>(w >> 8);
  return VESK_UNIT;
}

VESK_PRIM value vesk_bytes_set32(value b, value i, value v)
{
  unsigned char *p = checked_bytes<4>(b, i);
  store32(p, uint32_t(vesk_int32_val(v)));
  return VESK_UNIT;
}

VESK_PRIM value vesk_bytes_set64(value b, value i, value v)
{
  unsigned char *p = checked_bytes<8>(b, i);
  const uint64_t w = uint64_t(vesk_int64_val(v));
  store32(p, uint32_t(w));
  store32(p + 4, uint32_t(w >> 32));
  return VESK_UNIT;
}

VESK_PRIM value vesk_string_equal(value s1, value s2) { return VESK_BOOL(equal(s1, s2)); }
VESK_PRIM value vesk_bytes_equal(value s1, value s2) { return VESK_BOOL(equal(s1, s2)); }
VESK_PRIM value vesk_string_notequal(value s1, value s2) { return VESK_BOOL(!equal(s1, s2)); }
VESK_PRIM value vesk_bytes_notequal(value s1, value s2) { return VESK_BOOL(!equal(s1, s2)); }
VESK_PRIM value vesk_string_compare(value s1, value s2) { return VESK_INT(compare(s1, s2)); }
VESK_PRIM value vesk_bytes_compare(value s1, value s2) { return VESK_INT(compare(s1, s2)); }
VESK_PRIM value vesk_string_lessthan(value s1, value s2) { return VESK_BOOL(compare(s1, s2) < 0); }
VESK_PRIM value vesk_bytes_lessthan(value s1, value s2) { return VESK_BOOL(compare(s1, s2) < 0); }
VESK_PRIM value vesk_string_lessequal(value s1, value s2) { return VESK_BOOL(compare(s1, s2) <= 0); }
VESK_PRIM value vesk_bytes_lessequal(value s1, value s2) { return VESK_BOOL(compare(s1, s2) <= 0); }
VESK_PRIM value vesk_string_greaterthan(value s1, value s2) { return VESK_BOOL(compare(s1, s2) > 0); }
VESK_PRIM value vesk_bytes_greaterthan(value s1, value s2) { return VESK_BOOL(compare(s1, s2) > 0); }
VESK_PRIM value vesk_string_greaterequal(value s1, value s2) { return VESK_BOOL(compare(s1, s2) >= 0); }
VESK_PRIM value vesk_bytes_greaterequal(value s1, value s2) { return VESK_BOOL(compare(s1, s2) >= 0); }

VESK_PRIM value vesk_blit_bytes(value src, value srcoff, value dst, value dstoff, value len)
{
  memmove(VESK_BYTES_VAL(dst) + VESK_INTVAL(dstoff), VESK_BYTES_VAL(src) + VESK_INTVAL(srcoff), size_t(VESK_INTVAL(len)));
  return VESK_UNIT;
}

VESK_PRIM value vesk_blit_string(value src, value srcoff, value dst, value dstoff, value len)
{
  return vesk_blit_bytes(src, srcoff, dst, dstoff, len);
}

VESK_PRIM value vesk_fill_bytes(value s, value off, value len, value c)
{
  memset(VESK_BYTES_VAL(s) + VESK_INTVAL(off), int(VESK_INTVAL(c) & 0xff), size_t(VESK_INTVAL(len)));
  return VESK_UNIT;
}

VESK_PRIM value vesk_fill_string(value s, value off, value len, value c) { return vesk_fill_bytes(s, off, len, c); }

VESK_PRIM value vesk_bswap16(value x) { return VESK_INT(vesk_bswap16_direct(uint16_t(VESK_INTVAL(x)))); }
