/* vesk/value.h: the representation of values, headers and blocks. */
#ifndef VESK_VALUE_H
#define VESK_VALUE_H

#include "vesk/config.h"

/* A value is one word: low bit 1 is a tagged integer n stored as 2n + 1, low
   bit 0 a pointer to the first field of a block. */
typedef vesk_intnat value;
typedef vesk_uintnat header_t;
typedef vesk_uintnat mlsize_t;
typedef unsigned int tag_t;

/* Tagged integers. The arithmetic goes through unsigned words: 2n + 1 wraps
   modulo 2^32 for the 31-bit range instead of overflowing a signed int. */
#define VESK_INT(n) ((value)(((vesk_uintnat)(vesk_intnat)(n) << 1) + 1u))
#define VESK_INTVAL(v) ((vesk_intnat)(v) >> 1)
#define VESK_IS_INT(v) (((v) & 1) != 0)
#define VESK_IS_BLOCK(v) (((v) & 1) == 0)
#define VESK_UNIT VESK_INT(0)
#define VESK_FALSE VESK_INT(0)
#define VESK_TRUE VESK_INT(1)
#define VESK_BOOL(b) VESK_INT((b) != 0)

/* Headers: tag in bits 0-7, colour in bits 8-9, size in words in bits 10-31. */
#define VESK_MAKE_HEADER(wosize, tag, color) \
  ((header_t)(((header_t)(wosize) << 10) + (header_t)(color) + (header_t)(tag)))
#define VESK_WOSIZE_HD(hd) ((mlsize_t)((hd) >> 10))
#define VESK_TAG_HD(hd) ((tag_t)((hd) & 0xFF))
#define VESK_COLOR_HD(hd) ((header_t)(hd) & 0x300)

/* Colours, already shifted into header position. */
#define WHITE 0x000u
#define GRAY 0x100u
#define BLUE 0x200u
#define BLACK 0x300u

/* Block access. */
#define VESK_FIELD(v, i) (((value *)(v))[i])
#define VESK_HD_VAL(v) (((header_t *)(v))[-1])
#define VESK_WOSIZE_VAL(v) VESK_WOSIZE_HD(VESK_HD_VAL(v))
#define VESK_TAG_VAL(v) VESK_TAG_HD(VESK_HD_VAL(v))

/* Tags. Blocks with a tag of TAG_NO_SCAN or above hold no values. */
#define TAG_LAZY 246
#define TAG_CLOSURE 247
#define TAG_OBJECT 248
#define TAG_INFIX 249
#define TAG_FORWARD 250
#define TAG_NO_SCAN 251
#define TAG_ABSTRACT 251
#define TAG_STRING 252
#define TAG_DOUBLE 253
#define TAG_DOUBLE_ARRAY 254
#define TAG_CUSTOM 255

#define MAX_YOUNG_WOSIZE 256
#define MAX_WOSIZE 4194303u

/* Strings: (n + 4) / 4 words; the last byte holds the padding count minus one. */
#define VESK_STRING_VAL(v) ((char *)(v))
#define VESK_BYTES_VAL(v) ((unsigned char *)(v))

/* An exception result: the exception's address plus 2. */
#define VESK_IS_EXCEPTION_RESULT(v) (((v) & 3) == 2)
#define VESK_MAKE_EXCEPTION_RESULT(v) ((v) | 2)
#define VESK_EXTRACT_EXCEPTION(v) ((v) & ~3)

#endif
