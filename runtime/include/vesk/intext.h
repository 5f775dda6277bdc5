/* vesk/intext.h: writing and reading marshalled values, and the functions
   through which a custom type's serialize and deserialize functions write
   and read back its payload.

   The serialize functions append at the writer's output and may only be
   called from within a serialize function, while a write is in progress.

   The deserialize functions read at the reader's input cursor and may only be
   called from within a deserialize function, while a read is in progress.
   Every one of them checks the remaining input first: reading past the end
   abandons the read with "input_value: ill-formed message". */
#ifndef VESK_INTEXT_H
#define VESK_INTEXT_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

struct channel;

/* The header's first word, and its length in bytes for each magic. */
#define VESK_MARSHAL_MAGIC_SMALL 0x8495A6BEu
#define VESK_MARSHAL_MAGIC_BIG 0x8495A6BFu
#define VESK_MARSHAL_HEADER_SMALL_BSZ 20
#define VESK_MARSHAL_HEADER_BIG_BSZ 32

/* Entry points. Each returns the value read or raises Failure with the
   message of the entry point. */
VESK_API value vesk_input_val(struct channel *chan);
VESK_API value vesk_input_val_from_bytes(value str, vesk_intnat ofs);
VESK_API value vesk_input_value_from_block(const char *data, vesk_intnat len);
/* data comes from vesk_stat_alloc; the reader frees it, on success or not.
   The block is trusted to hold the whole value. */
VESK_API value vesk_input_value_from_malloc(char *data, vesk_intnat ofs);

/* Writing. flags is a list of small integers: 0 no sharing, 1 closures,
   2 compatibility with 32-bit hosts (no effect here). The caller of
   vesk_output_val holds the channel's lock. vesk_output_value_to_block
   writes at most len bytes at buf and returns the count; the block from
   vesk_output_value_to_malloc comes from vesk_stat_alloc_noexc and is the
   caller's to free. */
VESK_API void vesk_output_val(struct channel *chan, value v, value flags);
VESK_API vesk_intnat vesk_output_value_to_block(value v, value flags, char *buf, vesk_intnat len);
VESK_API void vesk_output_value_to_malloc(value v, value flags, char **buf, vesk_intnat *len);

VESK_API void vesk_serialize_int_1(int i);
VESK_API void vesk_serialize_int_2(int i);
VESK_API void vesk_serialize_int_4(int32_t i);
VESK_API void vesk_serialize_int_8(int64_t i);
VESK_API void vesk_serialize_float_4(float f);
VESK_API void vesk_serialize_float_8(double d);
VESK_API void vesk_serialize_block_1(const void *data, vesk_intnat len);
VESK_API void vesk_serialize_block_2(const void *data, vesk_intnat len);
VESK_API void vesk_serialize_block_4(const void *data, vesk_intnat len);
VESK_API void vesk_serialize_block_8(const void *data, vesk_intnat len);
VESK_API void vesk_serialize_block_float_8(const void *data, vesk_intnat len);

VESK_API int vesk_deserialize_uint_1(void);
VESK_API int vesk_deserialize_sint_1(void);
VESK_API int vesk_deserialize_uint_2(void);
VESK_API int vesk_deserialize_sint_2(void);
VESK_API uint32_t vesk_deserialize_uint_4(void);
VESK_API int32_t vesk_deserialize_sint_4(void);
VESK_API uint64_t vesk_deserialize_uint_8(void);
VESK_API int64_t vesk_deserialize_sint_8(void);
VESK_API float vesk_deserialize_float_4(void);
VESK_API double vesk_deserialize_float_8(void);
VESK_API void vesk_deserialize_block_1(void *data, vesk_intnat len);
VESK_API void vesk_deserialize_block_2(void *data, vesk_intnat len);
VESK_API void vesk_deserialize_block_4(void *data, vesk_intnat len);
VESK_API void vesk_deserialize_block_8(void *data, vesk_intnat len);
VESK_API void vesk_deserialize_block_float_8(void *data, vesk_intnat len);
/* While a custom block's deserialize runs: the bytes its destination has
   room for. A payload whose size depends on the input (not a fixed size)
   checks it against this before writing, and calls vesk_deserialize_error
   when it does not fit. 0 outside a deserialize. */
VESK_API vesk_uintnat vesk_deserialize_room(void);
/* Abandons the read in progress and raises Failure with msg. */
VESK_API VESK_NORETURN void vesk_deserialize_error(const char *msg);

#ifdef __cplusplus
}
#endif

#endif
