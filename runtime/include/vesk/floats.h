/* vesk/floats.h: the float primitives' companions on unboxed doubles, for
   native code that holds floats in registers rather than in boxes. Each
   computes what the boxed primitive of the same family computes. */
#ifndef VESK_FLOATS_H
#define VESK_FLOATS_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Truncation toward zero to 32 bits with the processor's answer for NaN and
   out-of-range values, the smallest 32-bit integer (int_of_float keeps the
   low 31 bits of it). */
static inline int32_t vesk_truncate_to_int32(double x)
{
  if (x > -2147483649.0 && x < 2147483648.0) return (int32_t)x;
  return INT32_MIN;
}

VESK_API double vesk_exp2(double x);
VESK_API double vesk_log2(double x);
VESK_API double vesk_cbrt(double x);
VESK_API double vesk_expm1(double x);
VESK_API double vesk_log1p(double x);
VESK_API double vesk_asinh(double x);
VESK_API double vesk_acosh(double x);
VESK_API double vesk_atanh(double x);
VESK_API double vesk_erf(double x);
VESK_API double vesk_erfc(double x);
VESK_API double vesk_hypot(double x, double y);
VESK_API double vesk_trunc(double x);
VESK_API double vesk_round(double x);
VESK_API double vesk_nextafter(double x, double y);
VESK_API double vesk_fma(double x, double y, double z);
VESK_API double vesk_copysign(double x, double y);
VESK_API double vesk_ldexp_float_unboxed(double x, int32_t n);
/* -1, 0 or 1 (untagged) by the total order: NaN equals NaN and lies below
   every other float; -0.0 equals +0.0. */
VESK_API vesk_intnat vesk_float_compare_unboxed(double x, double y);
/* The class as a tagged integer: 0 normal, 1 subnormal, 2 zero, 3 infinite, 4 NaN. */
VESK_API value vesk_classify_float_unboxed(double x);
/* Tagged true when the sign bit is set (-0.0 and negative NaNs included). */
VESK_API value vesk_signbit(double x);

#ifdef __cplusplus
}
#endif

#endif
