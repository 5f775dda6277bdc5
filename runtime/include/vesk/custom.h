/* vesk/custom.h: custom blocks, native data in the heap with its operations. */
#ifndef VESK_CUSTOM_H
#define VESK_CUSTOM_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes in bytes of a custom block's data on hosts with 32-bit and 64-bit words. */
struct custom_fixed_size {
  vesk_uintnat bsize_32;
  vesk_uintnat bsize_64;
};

/* Eight pointer-sized fields, in this order: libraries define records statically. */
struct custom_operations {
  const char *id;
  void (*finalize)(value v);
  int (*compare)(value v1, value v2);
  vesk_intnat (*hash)(value v);
  void (*serialize)(value v, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64);
  vesk_uintnat (*deserialize)(void *dst);
  int (*compare_with_int)(value v1, value v2);
  const struct custom_fixed_size *fixed_size;
};

/* Field 0 of a custom block points to its operations; the payload follows. */
#define VESK_CUSTOM_OPS_VAL(v) (*((struct custom_operations **)(v)))
#define VESK_DATA_CUSTOM_VAL(v) ((void *)&VESK_FIELD((v), 1))

#ifdef __cplusplus
}
#endif

#endif
