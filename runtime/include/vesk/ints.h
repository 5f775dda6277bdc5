/* vesk/ints.h: boxed integers held unboxed. The boxing functions and the
   readers of a box are in vesk/alloc.h.

   Conversions from doubles truncate toward zero; NaN and values outside the
   type's range give its smallest value. Comparisons answer -1, 0 or 1. */
#ifndef VESK_INTS_H
#define VESK_INTS_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

VESK_API int32_t vesk_int32_direct_bswap(int32_t i);
VESK_API vesk_intnat vesk_nativeint_direct_bswap(vesk_intnat i);

VESK_API vesk_intnat vesk_int32_compare_unboxed(int32_t a, int32_t b);
VESK_API vesk_intnat vesk_int64_compare_unboxed(int64_t a, int64_t b);
VESK_API vesk_intnat vesk_nativeint_compare_unboxed(vesk_intnat a, vesk_intnat b);

VESK_API int32_t vesk_int32_of_float_unboxed(double d);
VESK_API double vesk_int32_to_float_unboxed(int32_t i);
VESK_API int64_t vesk_int64_of_float_unboxed(double d);
VESK_API double vesk_int64_to_float_unboxed(int64_t i);
VESK_API vesk_intnat vesk_nativeint_of_float_unboxed(double d);
VESK_API double vesk_nativeint_to_float_unboxed(vesk_intnat i);

/* The IEEE bits of d rounded to single precision, and the single-precision
   float of the bits widened to a double. */
VESK_API int32_t vesk_int32_bits_of_float_unboxed(double d);
VESK_API double vesk_int32_float_of_bits_unboxed(int32_t bits);
/* The 64 IEEE bits of d, and back, bit-exact. */
VESK_API int64_t vesk_int64_bits_of_float_unboxed(double d);
VESK_API double vesk_int64_float_of_bits_unboxed(int64_t bits);

/* Wrapping 64-bit arithmetic; division and modulo by 0 raise
   Division_by_zero, the smallest value divided by -1 is itself and modulo -1
   is 0. These are also builtin primitives. */
VESK_API int64_t vesk_int64_neg_native(int64_t a);
VESK_API int64_t vesk_int64_add_native(int64_t a, int64_t b);
VESK_API int64_t vesk_int64_sub_native(int64_t a, int64_t b);
VESK_API int64_t vesk_int64_mul_native(int64_t a, int64_t b);
VESK_API int64_t vesk_int64_and_native(int64_t a, int64_t b);
VESK_API int64_t vesk_int64_or_native(int64_t a, int64_t b);
VESK_API int64_t vesk_int64_xor_native(int64_t a, int64_t b);
VESK_API int64_t vesk_int64_div_native(int64_t a, int64_t b);
VESK_API int64_t vesk_int64_mod_native(int64_t a, int64_t b);

#ifdef __cplusplus
}
#endif

#endif
