/* vesk/alloc.h: allocating blocks, storing into them, and local roots.

   Any function that allocates may move minor-heap blocks and run the
   collector: a value still needed afterwards must be registered in a local
   root frame, and a store into a block that may lie in the major heap goes
   through vesk_modify (or vesk_initialize for the first store into a block
   just made by vesk_alloc_shr). */
#ifndef VESK_ALLOC_H
#define VESK_ALLOC_H

#include <stdarg.h>
#include "vesk/state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A frame of local roots, chained from the local_roots slot. */
struct local_root_frame {
  struct local_root_frame *outer;
  vesk_intnat table_count;
  vesk_intnat items_per_table;
  value *tables[5];
};

/* Pushing registers variables; popping restores the previous frame. A raise
   restores local_roots itself, so a frame needs no clean-up on that path. */
static inline void vesk_push_local_roots_n(struct local_root_frame *frame, value *vars, vesk_intnat n)
{
  frame->outer = Vesk_state->local_roots;
  frame->table_count = 1;
  frame->items_per_table = n;
  frame->tables[0] = vars;
  Vesk_state->local_roots = frame;
}

static inline void vesk_push_local_roots5(struct local_root_frame *frame, value *a, value *b, value *c,
                                          value *d, value *e)
{
  frame->outer = Vesk_state->local_roots;
  frame->items_per_table = 1;
  frame->table_count = 0;
  if (a != NULL) frame->tables[frame->table_count++] = a;
  if (b != NULL) frame->tables[frame->table_count++] = b;
  if (c != NULL) frame->tables[frame->table_count++] = c;
  if (d != NULL) frame->tables[frame->table_count++] = d;
  if (e != NULL) frame->tables[frame->table_count++] = e;
  Vesk_state->local_roots = frame;
}

#define vesk_push_local_roots1(f, a) vesk_push_local_roots5((f), (a), NULL, NULL, NULL, NULL)
#define vesk_push_local_roots2(f, a, b) vesk_push_local_roots5((f), (a), (b), NULL, NULL, NULL)
#define vesk_push_local_roots3(f, a, b, c) vesk_push_local_roots5((f), (a), (b), (c), NULL, NULL)
#define vesk_push_local_roots4(f, a, b, c, d) vesk_push_local_roots5((f), (a), (b), (c), (d), NULL)

static inline void vesk_pop_local_roots(struct local_root_frame *frame)
{
  Vesk_state->local_roots = frame->outer;
}

/* Flags of the minor-allocation slow path. */
#define VESK_ALLOC_TRACK 1
#define VESK_ALLOC_FROM_BYTECODE 2

/* The minor-heap fast path: lower young_ptr by wosize + 1 words and take the
   slow path below young_limit. young_limit is re-read on every allocation: a
   signal handler may lower it. The fields are left uninitialised. */
/* A fresh read of young_limit, which a signal handler may change at any time. */
#define VESK_YOUNG_LIMIT_NOW() (*(value *volatile *)&Vesk_state->young_limit)

VESK_API void vesk_alloc_small_dispatch(vesk_intnat wosize, int flags, int nallocs, unsigned char *alloc_lens);

#define VESK_ALLOC_SMALL_FAST(result, wosize, tag)                                                       \
  do {                                                                                                   \
    uintptr_t vesk_new_ptr_ = (uintptr_t)Vesk_state->young_ptr - ((uintptr_t)(wosize) + 1) * sizeof(value); \
    Vesk_state->young_ptr = (value *)vesk_new_ptr_;                                                      \
    if (vesk_new_ptr_ < (uintptr_t)VESK_YOUNG_LIMIT_NOW())                                               \
      vesk_alloc_small_dispatch((vesk_intnat)(wosize), VESK_ALLOC_TRACK, 1, NULL);                      \
    *(header_t *)Vesk_state->young_ptr = VESK_MAKE_HEADER((wosize), (tag), WHITE);                       \
    (result) = (value)(Vesk_state->young_ptr + 1);                                                       \
  } while (0)

VESK_API value vesk_alloc_small(mlsize_t wosize, tag_t tag);
VESK_API value vesk_alloc(mlsize_t wosize, tag_t tag);
VESK_API value vesk_alloc_tuple(mlsize_t wosize);
VESK_API value vesk_alloc_string(mlsize_t len);
VESK_API value vesk_alloc_initialized_string(mlsize_t len, const char *src);
VESK_API value vesk_copy_string(const char *s);
VESK_API value vesk_alloc_array(value (*convert)(const char *), const char *const *array);
VESK_API value vesk_copy_string_array(const char *const *array);
VESK_API value vesk_alloc_sprintf(const char *format, ...) VESK_PRINTF_LIKE(1, 2);
VESK_API value vesk_alloc_some(value v);
VESK_API value vesk_alloc_float_array(mlsize_t len);
VESK_API value vesk_copy_double(double d);
/* Boxed 32-bit, 64-bit and native integers: custom blocks ("_i", "_j", "_n")
   holding the raw integer in native byte order, with no outside memory
   declared. The payload of a 64-bit box may be only 4-aligned: read it
   bytewise. */
VESK_API value vesk_copy_int32(int32_t i);
VESK_API value vesk_copy_int64(int64_t i);
VESK_API value vesk_copy_nativeint(vesk_intnat i);
static inline int32_t vesk_int32_val(value v)
{
  int32_t i;
  __builtin_memcpy(&i, (const value *)v + 1, sizeof i);
  return i;
}
static inline int64_t vesk_int64_val(value v)
{
  int64_t i;
  __builtin_memcpy(&i, (const value *)v + 1, sizeof i);
  return i;
}
static inline vesk_intnat vesk_nativeint_val(value v)
{
  vesk_intnat i;
  __builtin_memcpy(&i, (const value *)v + 1, sizeof i);
  return i;
}
VESK_API value vesk_alloc_shr(mlsize_t wosize, tag_t tag);
VESK_API value vesk_alloc_shr_with_profinfo(mlsize_t wosize, tag_t tag, vesk_intnat profinfo);
VESK_API value vesk_alloc_shr_for_minor_gc(mlsize_t wosize, tag_t tag, header_t old_header);
VESK_API value vesk_alloc_shr_no_track_noexc(mlsize_t wosize, tag_t tag);
VESK_API void vesk_initialize(value *fp, value v);
VESK_API void vesk_modify(value *fp, value v);
VESK_API value vesk_check_urgent_gc(value v);

/* Strings: (n + 4) / 4 words, the last byte holding the padding minus one. */
VESK_API mlsize_t vesk_string_length(value s);
/* True when the string holds no NUL byte: its bytes pass whole as a C string. */
VESK_API int vesk_string_is_c_safe(value s);

/* Doubles may be only 4-aligned: load and store them bytewise. */
static inline double vesk_double_val(value v)
{
  double d;
  __builtin_memcpy(&d, (const void *)v, sizeof d);
  return d;
}
static inline void vesk_store_double_val(value v, double d) { __builtin_memcpy((void *)v, &d, sizeof d); }
static inline double vesk_double_flat_field(value v, mlsize_t i)
{
  double d;
  __builtin_memcpy(&d, (const char *)v + i * sizeof(double), sizeof d);
  return d;
}
static inline void vesk_store_double_flat_field(value v, mlsize_t i, double d)
{
  __builtin_memcpy((char *)v + i * sizeof(double), &d, sizeof d);
}

/* The 256 zero-size blocks, one per tag, in static memory. */
VESK_API extern header_t *vesk_atom_table;
#define VESK_ATOM(tag) ((value)(vesk_atom_table + (tag) + 1))
VESK_API void vesk_init_atom_table(void);

#ifdef __cplusplus
}
#endif

#endif
