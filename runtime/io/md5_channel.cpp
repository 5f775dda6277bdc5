// The MD5 digest of bytes read from a channel.
#include <cstring>

#include "io/io.h"
#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/fail.h"
#include "vesk/md5.h"

namespace {
// Bytes digested per read from the channel: one page, a buffer that lives
// on the native stack.
constexpr vesk_intnat piece_bsz = 4096;
}

extern "C" {

// The bytes hashed are consumed exactly as an input of as many bytes would
// consume them.
VESK_API value vesk_md5_channel(struct channel *chan, vesk_intnat toread)
{
  vesk::lock_channel(chan);
  md5_context ctx;
  vesk_MD5Init(&ctx);
  char piece[piece_bsz];
  if (toread < 0) {
    for (;;) {
      int got = vesk_getblock(chan, piece, piece_bsz);
      if (got == 0) break;
      vesk_MD5Update(&ctx, reinterpret_cast<unsigned char *>(piece), uint32_t(got));
    }
  } else {
    while (toread > 0) {
      int got = vesk_getblock(chan, piece, toread < piece_bsz ? toread : piece_bsz);
      if (got == 0) vesk_raise_end_of_file();
      vesk_MD5Update(&ctx, reinterpret_cast<unsigned char *>(piece), uint32_t(got));
      toread -= got;
    }
  }
  value digest = vesk_alloc_string(VESK_MD5_DIGEST_BSZ);
  vesk_MD5Final(VESK_BYTES_VAL(digest), &ctx);
  vesk::unlock_channel(chan);
  return digest;
}

}  // extern "C"

// The channel value stays a root throughout: the digest's allocation could
// otherwise finalise it and free the record being read.
VESK_PRIM value vesk_md5_chan(value vchan, value len)
{
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &vchan);
  value digest = vesk_md5_channel(VESK_CHANNEL_VAL(vchan), VESK_INTVAL(len));
  vesk_pop_local_roots(&roots);
  return digest;
}
