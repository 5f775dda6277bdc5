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

VESK_API void vesk_register_custom_operations(struct custom_operations *ops);
VESK_API struct custom_operations *vesk_find_custom_operations(const char *id);
VESK_API struct custom_operations *vesk_final_custom_operations(void (*finalize)(value v));
VESK_API void vesk_init_custom_operations(void);

/* A custom block with bsz bytes of payload (left uninitialised) holding mem
   units of outside resources, max of which accelerate the major collector by
   one cycle. */
VESK_API value vesk_alloc_custom(struct custom_operations *ops, vesk_uintnat bsz, vesk_uintnat mem,
                                 vesk_uintnat max);
/* The same with mem in bytes, the budgets derived from the heap sizes. */
VESK_API value vesk_alloc_custom_mem(struct custom_operations *ops, vesk_uintnat bsz, vesk_uintnat mem);
VESK_API value vesk_alloc_final(mlsize_t wosize, void (*finalize)(value v), vesk_uintnat mem, vesk_uintnat max);
VESK_API void vesk_adjust_gc_speed(vesk_uintnat res, vesk_uintnat max);

VESK_API extern vesk_uintnat vesk_custom_major_ratio;
VESK_API extern vesk_uintnat vesk_custom_minor_ratio;
VESK_API extern vesk_uintnat vesk_custom_minor_max_bsz;

/* The builtin records: boxed 32-bit, native and 64-bit integers, bigarrays. */
VESK_API extern struct custom_operations vesk_int32_ops;
VESK_API extern struct custom_operations vesk_nativeint_ops;
VESK_API extern struct custom_operations vesk_int64_ops;
VESK_API extern struct custom_operations vesk_ba_ops;

#ifdef __cplusplus
}
#endif

#endif
