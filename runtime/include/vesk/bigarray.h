/* vesk/bigarray.h: bigarrays, multi-dimensional arrays of unboxed numbers
   whose storage lies outside the heap and may be shared with native code.

   A bigarray is a custom block (record vesk_ba_ops) whose payload is a
   struct vesk_ba_record. Its storage is one of: allocated by the runtime
   (VESK_BA_MANAGED) and freed when the last bigarray sharing it is
   finalised; owned by the outside (VESK_BA_EXTERNAL), never freed by the
   runtime; or a mapped file (VESK_BA_MAPPED), left to the library that mapped
   it. Views (slices, sub-arrays, reshaped or re-laid-out arrays) share the
   storage of their source through a reference-counted vesk_ba_proxy. */
#ifndef VESK_BIGARRAY_H
#define VESK_BIGARRAY_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Element kinds: the low byte of the flags. */
#define VESK_BA_FLOAT32 0    /* float */
#define VESK_BA_FLOAT64 1    /* double */
#define VESK_BA_SINT8 2      /* int8_t */
#define VESK_BA_UINT8 3      /* uint8_t */
#define VESK_BA_SINT16 4     /* int16_t */
#define VESK_BA_UINT16 5     /* uint16_t */
#define VESK_BA_INT32 6      /* int32_t */
#define VESK_BA_INT64 7      /* int64_t */
#define VESK_BA_INT 8        /* vesk_intnat, untagged */
#define VESK_BA_NATIVE 9     /* vesk_intnat */
#define VESK_BA_COMPLEX32 10 /* two floats, real part first */
#define VESK_BA_COMPLEX64 11 /* two doubles, real part first */
#define VESK_BA_CHAR 12      /* unsigned char */
#define VESK_BA_KIND_MASK 0xFF

/* Layouts: row-major with indices from 0, column-major with indices from 1. */
#define VESK_BA_ROW_MAJOR 0
#define VESK_BA_COLUMN_MAJOR 0x100
#define VESK_BA_LAYOUT_MASK 0x100

/* Who owns the storage. */
#define VESK_BA_EXTERNAL 0
#define VESK_BA_MANAGED 0x200
#define VESK_BA_MAPPED 0x400
#define VESK_BA_OWNERSHIP_MASK 0x600

#define VESK_BA_MAX_NUM_DIMS 16

/* Storage shared by several bigarrays: freed when share_count drops to 0. */
struct vesk_ba_proxy {
  vesk_intnat share_count;
  void *base;
  vesk_uintnat mapped_size; /* byte size of a mapped storage, 0 otherwise */
};

/* The payload of a bigarray: (4 + ndims) words. */
struct vesk_ba_record {
  void *data;                 /* first element */
  vesk_intnat ndims;          /* 0 to VESK_BA_MAX_NUM_DIMS */
  vesk_intnat flags;          /* kind | layout | ownership */
  struct vesk_ba_proxy *proxy; /* null while the storage is not shared */
  vesk_intnat dims[];         /* ndims extents */
};

#define VESK_BA_ARRAY_VAL(v) ((struct vesk_ba_record *)VESK_DATA_CUSTOM_VAL(v))
#define VESK_BA_DATA_VAL(v) (VESK_BA_ARRAY_VAL(v)->data)

/* Element sizes in bytes, indexed by kind (13 entries). */
VESK_API extern const int vesk_ba_element_size[];

/* A new bigarray over data (not copied; flags say who owns it), or, when data
   is null, over new storage of the right size (flags gain VESK_BA_MANAGED).
   Raises Out_of_memory when the size does not fit 32 bits or malloc fails. */
VESK_API value vesk_ba_alloc(int flags, int ndims, void *data, const vesk_intnat *dims);
/* The same with the ndims dimensions as further vesk_intnat arguments. */
VESK_API value vesk_ba_alloc_dims(int flags, int ndims, void *data, ...);

/* The number of elements (1 for no dimension), and that times the element size. */
VESK_API vesk_uintnat vesk_ba_num_elts(const struct vesk_ba_record *b);
VESK_API vesk_uintnat vesk_ba_byte_size(const struct vesk_ba_record *b);

/* The custom operations of vesk_ba_ops. */
VESK_API void vesk_ba_finalize(value v);
VESK_API int vesk_ba_compare(value v1, value v2);
VESK_API vesk_intnat vesk_ba_hash(value v);
VESK_API void vesk_ba_serialize(value v, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64);
VESK_API vesk_uintnat vesk_ba_deserialize(void *dst);

/* Element access with count tagged indices (for set, count - 1 indices
   followed by the new value), bound-checked. */
VESK_API value vesk_ba_get_N(value b, value *indices, int count);
VESK_API value vesk_ba_set_N(value b, value *arguments, int count);

#ifdef __cplusplus
}
#endif

#endif
