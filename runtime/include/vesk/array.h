/* vesk/array.h: arrays seen from native code.

   An array is a block of tag 0 whose fields are its elements, or a float
   array (TAG_DOUBLE_ARRAY) holding unboxed doubles, two words per element;
   the empty array of either kind is the atom of tag 0. */
#ifndef VESK_ARRAY_H
#define VESK_ARRAY_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The number of elements: the size in words, halved for a float array. */
VESK_API mlsize_t vesk_array_length(value a);
/* Non-zero when a is a float array. */
VESK_API int vesk_is_double_array(value a);

#ifdef __cplusplus
}
#endif

#endif
