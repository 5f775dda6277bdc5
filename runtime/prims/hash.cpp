// Structural hashing: any value to a 30-bit integer, equal for values that
// the total structural comparison finds equal (every NaN alike, -0.0 like
// 0.0), and the mixing steps that custom blocks and shared libraries use to
// hash their own data the same way.
//
// Every hash value is fixed for good. Programs store hash tables whose
// layout the values decide, so the word mixing and the final scrambling
// (those of 32-bit MurmurHash3 with its constants), the cutting of strings
// into little-endian words with a fully mixed tail word, the normalisation of
// floats, the breadth-first order and the two limits are never to change.
//
// Stability holds for data values: integers, strings, floats, float arrays,
// ordinary blocks of them, objects (by identifier) and custom blocks with a
// hash operation hash the same on every run. Functional and abstract values
// do not: a closure's code pointer, a naked pointer outside the heap and
// channels (whose hash operation returns the record's address) hash by
// address, which changes from run to run and with the load address.
//
// The work is bounded without allocating: at most `limit` values (256 at
// most) ever enter the queue, a local array, and at most `count` meaningful
// values (integers, outside pointers, object identifiers, strings, floats,
// float-array elements, hashable custom blocks) are mixed. Headers, infix
// offsets and forward links cost nothing against `count`.
//
// Nothing here allocates or raises, so the primitive holds no local roots;
// a custom block's hash operation must not allocate either.
#include <cstring>

#include "memory/primitives.h"
#include "vesk/address_class.h"
#include "vesk/alloc.h"
#include "vesk/custom.h"
#include "vesk/hash.h"

namespace {

constexpr uint32_t mix_c1 = 0xcc9e2d51u;
constexpr uint32_t mix_c2 = 0x1b873593u;
constexpr uint32_t mix_addend = 0xe6546b64u;

// The queue's capacity, and the limit used when the given one is out of range.
constexpr vesk_intnat queue_size = 256;
// Forward links followed from one forward block before giving up on it.
constexpr int max_forward_links = 1000;

inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t mix(uint32_t h, uint32_t d)
{
  d *= mix_c1;
  d = rotl(d, 15);
  d *= mix_c2;
  h ^= d;
  h = rotl(h, 13);
  return h * 5 + mix_addend;
}

inline uint32_t final_mix(uint32_t h)
{
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// The words of a string, from the block itself: whole words are its bytes
// little-endian on this platform, and the last word's padding lies past
// the length, so masking it off gives the tail word with absent bytes zero.
// The byte length from the block itself (as vesk_string_length computes
// it), so that hashing a short string makes no call.
inline mlsize_t string_length(value s)
{
  const mlsize_t last_byte = VESK_WOSIZE_VAL(s) * 4 - 1;
  return last_byte - VESK_BYTES_VAL(s)[last_byte];
}

inline uint32_t mix_string_words(uint32_t h, value s)
{
  const mlsize_t len = string_length(s);
  const unsigned char *bytes = VESK_BYTES_VAL(s);
  const mlsize_t whole = len & ~mlsize_t(3);
  for (mlsize_t i = 0; i < whole; i += 4) {
    uint32_t w;
    memcpy(&w, bytes + i, 4);
    h = mix(h, w);
  }
  if (mlsize_t rest = len & 3) {
    uint32_t w;
    memcpy(&w, bytes + whole, 4);
    h = mix(h, w & ((1u << (8 * rest)) - 1));
  }
  return h ^ uint32_t(len);
}

// The two words of a double in memory order (low word first), normalised:
// every NaN becomes one quiet NaN and -0.0 becomes 0.0.
inline uint32_t mix_double_words(uint32_t h, uint32_t lo, uint32_t hi)
{
  if ((hi & 0x7ff00000u) == 0x7ff00000u && ((hi & 0x000fffffu) | lo) != 0) {
    lo = 1;
    hi = 0x7ff00000u;
  } else if (hi == 0x80000000u && lo == 0) {
    hi = 0;
  }
  return mix(mix(h, lo), hi);
}

inline uint32_t mix_double_at(uint32_t h, const void *p)
{
  uint32_t words[2];
  memcpy(words, p, sizeof words);
  return mix_double_words(h, words[0], words[1]);
}

// Examines the values breadth first. Returns the state before the final mix.
uint32_t hash_traverse(vesk_intnat num, vesk_intnat sz, uint32_t h, value obj)
{
  value queue[queue_size];
  vesk_intnat rd = 0, wr = 1;
  queue[0] = obj;
  while (rd < wr && num > 0) {
    value v = queue[rd++];
  examine:
    if (VESK_IS_INT(v)) {
      h = mix(h, uint32_t(v));
      num--;
      continue;
    }
    if (!VESK_IS_IN_VALUE_AREA(v)) {
      h = mix(h, uint32_t(v));
      num--;
      continue;
    }
    const header_t hd = VESK_HD_VAL(v);
    switch (VESK_TAG_HD(hd)) {
      case TAG_STRING:
        h = mix_string_words(h, v);
        num--;
        break;
      case TAG_DOUBLE:
        h = mix_double_at(h, reinterpret_cast<const void *>(v));
        num--;
        break;
      case TAG_DOUBLE_ARRAY: {
        const mlsize_t count = VESK_WOSIZE_HD(hd) / 2;
        const unsigned char *elements = reinterpret_cast<const unsigned char *>(v);
        for (mlsize_t i = 0; i < count; i++) {
          h = mix_double_at(h, elements + 8 * i);
          if (--num <= 0) return h;
        }
        break;
      }
      case TAG_ABSTRACT:
        break;
      case TAG_INFIX: {
        const uint32_t offset = uint32_t(VESK_WOSIZE_HD(hd)) * 4;
        h = mix(h, offset);
        v = value(uint32_t(v) - offset);
        goto examine;
      }
      case TAG_FORWARD: {
        value target = v;
        for (int links = 0; links < max_forward_links; links++) {
          target = VESK_FIELD(target, 0);
          if (VESK_IS_INT(target) || !VESK_IS_IN_VALUE_AREA(target) || VESK_TAG_VAL(target) != TAG_FORWARD) {
            v = target;
            goto examine;
          }
        }
        break;
      }
      case TAG_OBJECT:
        h = mix(h, uint32_t(VESK_INTVAL(VESK_FIELD(v, 1))));
        num--;
        break;
      case TAG_CUSTOM: {
        const custom_operations *ops = VESK_CUSTOM_OPS_VAL(v);
        if (ops->hash != nullptr) {
          h = mix(h, uint32_t(ops->hash(v)));
          num--;
        }
        break;
      }
      default: {
        // Ordinary blocks, lazy values and closures: the header without its
        // colour, then as many fields as the queue's limit lets in.
        h = mix(h, uint32_t(hd & ~header_t(0x300)));
        const mlsize_t wosize = VESK_WOSIZE_HD(hd);
        for (mlsize_t i = 0; i < wosize && wr < sz; i++) queue[wr++] = VESK_FIELD(v, i);
        break;
      }
    }
  }
  return h;
}

}  // namespace

extern "C" {

VESK_API uint32_t vesk_hash_mix_uint32(uint32_t h, uint32_t d) { return mix(h, d); }

VESK_API uint32_t vesk_hash_mix_intnat(uint32_t h, vesk_intnat d) { return mix(h, uint32_t(d)); }

VESK_API uint32_t vesk_hash_mix_int64(uint32_t h, int64_t d)
{
  const uint64_t bits = uint64_t(d);
  return mix(mix(h, uint32_t(bits)), uint32_t(bits >> 32));
}

VESK_API uint32_t vesk_hash_mix_double(uint32_t h, double d) { return mix_double_at(h, &d); }

VESK_API uint32_t vesk_hash_mix_float(uint32_t h, float f)
{
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0)
    bits = 0x7f800001u;
  else if (bits == 0x80000000u)
    bits = 0;
  return mix(h, bits);
}

VESK_API uint32_t vesk_hash_mix_string(uint32_t h, value s) { return mix_string_words(h, s); }

VESK_API value vesk_hash_variant(const char *name)
{
  // Arithmetic modulo 2^32 agrees with the 31-bit result modulo 2^31;
  // tagging drops bit 31 and makes bit 30 the sign.
  uint32_t a = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) a = 223 * a + *p;
  return value((a << 1) + 1);
}

}  // extern "C"

VESK_PRIM value vesk_hash(value count, value limit, value seed, value obj)
{
  const vesk_intnat num = VESK_INTVAL(count);
  vesk_intnat sz = VESK_INTVAL(limit);
  if (sz < 0 || sz > queue_size) sz = queue_size;
  uint32_t h = uint32_t(VESK_INTVAL(seed));
  // Strings are the usual keys: hashed without entering the traversal.
  if (num > 0 && VESK_IS_BLOCK(obj) && VESK_IS_IN_VALUE_AREA(obj) && VESK_TAG_VAL(obj) == TAG_STRING)
    h = mix_string_words(h, obj);
  else if (num > 0)
    h = hash_traverse(num, sz, h, obj);
  return VESK_INT(final_mix(h) & 0x3fffffffu);
}
