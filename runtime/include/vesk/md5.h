/* vesk/md5.h: MD5 digests (RFC 1321) of memory areas and strings. */
#ifndef VESK_MD5_H
#define VESK_MD5_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A digest in progress, kept by value on the caller's stack. bit_count is
   the number of bits hashed so far, low word first; buffer holds the bytes
   of a partial block. */
struct md5_context {
  uint32_t state[4];
  uint32_t bit_count[2];
  unsigned char buffer[64];
};

#define VESK_MD5_DIGEST_BSZ 16

VESK_API void vesk_MD5Init(struct md5_context *ctx);
/* Any split of the input into calls gives the digest of the concatenation. */
VESK_API void vesk_MD5Update(struct md5_context *ctx, const unsigned char *data, uint32_t len);
/* Pads, hashes the bit count and writes the 16 bytes: the state words,
   little-endian. The context is cleared afterwards. */
VESK_API void vesk_MD5Final(unsigned char *digest, struct md5_context *ctx);
/* The compression function on one 64-byte block of little-endian words. */
VESK_API void vesk_MD5Transform(uint32_t *state, const uint32_t *block);
/* The digest of len bytes at data. */
VESK_API void vesk_md5_block(unsigned char *digest, const void *data, uint32_t len);

/* Primitive: the digest of len bytes of the string str from byte ofs, as a
   16-byte string. The library checks the bounds before calling. */
VESK_API value vesk_md5_string(value str, value ofs, value len);

#ifdef __cplusplus
}
#endif

#endif
