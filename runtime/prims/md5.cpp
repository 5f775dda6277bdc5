// MD5 digests (RFC 1321): four rounds of sixteen steps per 64-byte block,
// padding to 56 bytes modulo 64 and a 64-bit little-endian bit count.
//
// The host is little-endian, so a block's words are its bytes as they lie.
#include "vesk/md5.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "memory/primitives.h"
#include "vesk/alloc.h"

static_assert(std::endian::native == std::endian::little);
// Extension libraries keep contexts on their stacks: the layout is fixed.
static_assert(sizeof(md5_context) == 88);
static_assert(offsetof(md5_context, state) == 0);
static_assert(offsetof(md5_context, bit_count) == 16);
static_assert(offsetof(md5_context, buffer) == 24);

namespace {

// floor(|sin(i + 1)| * 2^32), step i.
constexpr uint32_t step_constant[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations: four per round, repeated for each group of four steps.
constexpr int rotation[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void transform_bytes(uint32_t *state, const unsigned char *bytes)
{
  uint32_t block[16];
  memcpy(block, bytes, sizeof block);
  vesk_MD5Transform(state, block);
}

void store_le32(unsigned char *p, uint32_t w)
{
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(w >> (8 * i));
}

}  // namespace

extern "C" {

VESK_API void vesk_MD5Init(struct md5_context *ctx)
{
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bit_count[0] = 0;
  ctx->bit_count[1] = 0;
}

// Each round's sixteen steps are unrolled, so that the word read, the
// constant and the rotation of every step are immediates and no step
// chooses its mixing function: the code fragment registry digests every
// program's code at start-up.
VESK_API void vesk_MD5Transform(uint32_t *state, const uint32_t *block)
{
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto step = [&](int i, uint32_t mixed, int word) {
    uint32_t sum = a + mixed + step_constant[i] + block[word];
    a = d;
    d = c;
    c = b;
    b = b + std::rotl(sum, rotation[i / 16][i % 4]);
  };
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) step(i, d ^ (b & (c ^ d)), i);
#pragma GCC unroll 16
  for (int i = 16; i < 32; i++) step(i, c ^ (d & (b ^ c)), (5 * i + 1) % 16);
#pragma GCC unroll 16
  for (int i = 32; i < 48; i++) step(i, b ^ c ^ d, (3 * i + 5) % 16);
#pragma GCC unroll 16
  for (int i = 48; i < 64; i++) step(i, c ^ (b | ~d), (7 * i) % 16);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

VESK_API void vesk_MD5Update(struct md5_context *ctx, const unsigned char *data, uint32_t len)
{
  uint32_t buffered = (ctx->bit_count[0] >> 3) & 0x3F;
  uint32_t low_bits = ctx->bit_count[0] + (len << 3);
  if (low_bits < ctx->bit_count[0]) ctx->bit_count[1]++;
  ctx->bit_count[0] = low_bits;
  ctx->bit_count[1] += len >> 29;

  if (buffered != 0) {
    uint32_t room = 64 - buffered;
    if (len < room) {
      memcpy(ctx->buffer + buffered, data, len);
      return;
    }
    memcpy(ctx->buffer + buffered, data, room);
    transform_bytes(ctx->state, ctx->buffer);
    data += room;
    len -= room;
  }
  for (; len >= 64; data += 64, len -= 64) transform_bytes(ctx->state, data);
  memcpy(ctx->buffer, data, len);
}

VESK_API void vesk_MD5Final(unsigned char *digest, struct md5_context *ctx)
{
  uint32_t buffered = (ctx->bit_count[0] >> 3) & 0x3F;
  ctx->buffer[buffered++] = 0x80;
  // The bit count takes the last 8 bytes of a block: with fewer left, pad
  // this block out and put the count in one more.
  if (buffered > 56) {
    memset(ctx->buffer + buffered, 0, 64 - buffered);
    transform_bytes(ctx->state, ctx->buffer);
    buffered = 0;
  }
  memset(ctx->buffer + buffered, 0, 56 - buffered);
  store_le32(ctx->buffer + 56, ctx->bit_count[0]);
  store_le32(ctx->buffer + 60, ctx->bit_count[1]);
  transform_bytes(ctx->state, ctx->buffer);
  for (int i = 0; i < 4; i++) store_le32(digest + 4 * i, ctx->state[i]);
  memset(ctx, 0, sizeof *ctx);
}

VESK_API void vesk_md5_block(unsigned char *digest, const void *data, uint32_t len)
{
  md5_context ctx;
  vesk_MD5Init(&ctx);
  vesk_MD5Update(&ctx, static_cast<const unsigned char *>(data), len);
  vesk_MD5Final(digest, &ctx);
}

}  // extern "C"

VESK_PRIM value vesk_md5_string(value str, value ofs, value len)
{
  // Digest first: the allocation of the result may move str.
  unsigned char digest[VESK_MD5_DIGEST_BSZ];
  vesk_md5_block(digest, VESK_BYTES_VAL(str) + VESK_INTVAL(ofs), uint32_t(VESK_INTVAL(len)));
  value result = vesk_alloc_string(VESK_MD5_DIGEST_BSZ);
  memcpy(VESK_BYTES_VAL(result), digest, VESK_MD5_DIGEST_BSZ);
  return result;
}
