/* vesk/hash.h: the steps of structural hashing, for custom block types and
   shared libraries that hash their own data compatibly with vesk_hash.

   A hash state is one unsigned 32-bit word. Start from a seed, mix the words
   of the data in a fixed order, and return the state: vesk_hash applies the
   final scrambling itself to whatever a custom block's hash operation
   returns. Every step is fixed for good: hash tables written by programs
   depend on the exact values. */
#ifndef VESK_HASH_H
#define VESK_HASH_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One word mixed into the state. The intnat form is the same step on a
   signed word. */
VESK_API uint32_t vesk_hash_mix_uint32(uint32_t h, uint32_t d);
VESK_API uint32_t vesk_hash_mix_intnat(uint32_t h, vesk_intnat d);
/* The low 32 bits, then the high 32 bits. */
VESK_API uint32_t vesk_hash_mix_int64(uint32_t h, int64_t d);
/* Floats are normalised first: every NaN hashes alike, and -0.0 like 0.0. */
VESK_API uint32_t vesk_hash_mix_double(uint32_t h, double d);
VESK_API uint32_t vesk_hash_mix_float(uint32_t h, float f);
/* The bytes of a string value, four at a time little-endian, then its length. */
VESK_API uint32_t vesk_hash_mix_string(uint32_t h, value s);

/* The hash of a variant's name, as a tagged integer (possibly negative). */
VESK_API value vesk_hash_variant(const char *name);

#ifdef __cplusplus
}
#endif

#endif
