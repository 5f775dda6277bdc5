// MD5 digests: the RFC 1321 test suite, the padding boundaries, incremental
// updates split anywhere, the bit count's carry and the string primitive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "vesk/alloc.h"
#include "vesk/md5.h"

namespace {

std::string hex(const unsigned char *digest)
{
  std::string out;
  char buf[3];
  for (int i = 0; i < 16; i++) {
    snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

std::string md5_hex(const std::string &message)
{
  unsigned char digest[16];
  vesk_md5_block(digest, message.data(), uint32_t(message.size()));
  return hex(digest);
}

std::string md5_in_pieces(const std::string &message, const std::vector<size_t> &piece_lengths)
{
  md5_context ctx;
  vesk_MD5Init(&ctx);
  size_t done = 0;
  for (size_t len : piece_lengths) {
    vesk_MD5Update(&ctx, reinterpret_cast<const unsigned char *>(message.data()) + done, uint32_t(len));
    done += len;
  }
  EXPECT_EQ(done, message.size());
  unsigned char digest[16];
  vesk_MD5Final(digest, &ctx);
  return hex(digest);
}

struct DigestCase {
  std::string message;
  const char *digest;
};

// The RFC 1321 suite, then lengths around the padding boundaries: 55 bytes
// leave room for the bit count in the last block, 56 to 63 need one more.
const DigestCase digest_cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
};

TEST(Md5, KnownDigests)
{
  for (const DigestCase &c : digest_cases) EXPECT_EQ(md5_hex(c.message), c.digest) << c.message.size() << " bytes";
}

TEST(Md5, AnySplitGivesTheDigestOfTheWhole)
{
  EXPECT_EQ(md5_in_pieces(std::string(64, 'a'), {63, 1}), "014842d480b571495a4a0363793f7367");
  EXPECT_EQ(md5_in_pieces(std::string(64, 'a'), {64}), "014842d480b571495a4a0363793f7367");

  // Every two-piece split of a message of several blocks, and a split into
  // single bytes, with empty pieces in between.
  std::string message;
  for (int i = 0; i < 150; i++) message += char('A' + i * 7 % 53);
  std::string whole = md5_hex(message);
  for (size_t cut = 0; cut <= message.size(); cut++)
    EXPECT_EQ(md5_in_pieces(message, {cut, 0, message.size() - cut}), whole) << "cut at " << cut;
  std::vector<size_t> bytes(message.size(), 1);
  EXPECT_EQ(md5_in_pieces(message, bytes), whole);
  EXPECT_EQ(md5_in_pieces(message, {10, 60, 70, 10}), whole);
}

TEST(Md5, BitCountCarriesIntoTheHighWord)
{
  md5_context ctx;
  vesk_MD5Init(&ctx);
  ctx.bit_count[0] = 0xFFFFFFF8u;  // one byte short of 2^32 bits
  unsigned char byte = 'x';
  vesk_MD5Update(&ctx, &byte, 1);
  EXPECT_EQ(ctx.bit_count[0], 0u);
  EXPECT_EQ(ctx.bit_count[1], 1u);
}

TEST(Md5, TransformIsTheCompressionOfOnePaddedBlock)
{
  // The empty message is one block: 0x80, zeros, a zero bit count.
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint32_t block[16] = {0x80};
  vesk_MD5Transform(state, block);
  unsigned char digest[16];
  memcpy(digest, state, sizeof digest);
  EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, StringPrimitiveDigestsTheSubstring)
{
  lorv_test::start_runtime_memory();
  value s = vesk_alloc_initialized_string(9, "xxabcyyyy");
  struct Case {
    int ofs, len;
    const char *digest;
  } cases[] = {{2, 3, "900150983cd24fb0d6963f7d28e17f72"}, {4, 0, "d41d8cd98f00b204e9800998ecf8427e"},
               {0, 1, "9dd4e461268c8034f5c8564e155c67a6"}};
  for (const Case &c : cases) {
    value d = vesk_md5_string(s, VESK_INT(c.ofs), VESK_INT(c.len));
    ASSERT_EQ(VESK_TAG_VAL(d), unsigned(TAG_STRING));
    ASSERT_EQ(vesk_string_length(d), 16u);
    EXPECT_EQ(hex(VESK_BYTES_VAL(d)), c.digest) << c.ofs << "," << c.len;
  }
}

}  // namespace
