/* A library of primitives whose branches record their coverage into the
   fuzzer's map through the runtime's exported globals, as code built with a
   fuzzer's instrumentation would. */
#include "vesk/afl.h"
#include "vesk/alloc.h"

/* How many leading bytes of line spell the word "LRV". Each byte is
   compared one half at a time, and every outcome of every comparison is a
   branch of its own, so that each half byte the fuzzer gets right is new
   coverage it keeps. */
value afl_magic_prefix(value line)
{
  static const unsigned char magic[] = {'L', 'R', 'V'};
  const unsigned char *bytes = (const unsigned char *)VESK_STRING_VAL(line);
  mlsize_t len = vesk_string_length(line);
  mlsize_t i;
  for (i = 0; i < sizeof magic; i++) {
    if (i >= len) {
      vesk_afl_record_location(0x5a11 + 0x35 * i);
      break;
    }
    if ((bytes[i] >> 4) != (magic[i] >> 4)) {
      vesk_afl_record_location(0x01c3 + 0x1d7 * i);
      break;
    }
    vesk_afl_record_location(0x2e71 + 0x097 * i);
    if ((bytes[i] & 0x0f) != (magic[i] & 0x0f)) {
      vesk_afl_record_location(0x94d9 + 0x2b1 * i);
      break;
    }
    vesk_afl_record_location(0xc7b3 + 0x1f1 * i);
  }
  return VESK_INT(i);
}
