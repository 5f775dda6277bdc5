/* vesk/weak.h: ephemerons and weak arrays.

   An ephemeron with n keys is a major-heap block of n + 2 words, tag
   TAG_ABSTRACT: field 0 links it into the collector's list of every
   ephemeron, field 1 holds the datum and fields 2 .. n + 1 the keys. A slot
   holding vesk_ephe_none is empty. A weak array is an ephemeron whose datum
   stays empty. Read and write the slots through these functions only: the
   collector erases dead keys, and a slot read directly may hold a key that
   is already dead. Key indices are untagged and unchecked. */
#ifndef VESK_WEAK_H
#define VESK_WEAK_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The empty slot: the address of a private word outside every heap area,
   which no value of the language can equal. */
VESK_API extern value vesk_ephe_none;

/* Raises Invalid_argument "Weak.create" when n exceeds MAX_WOSIZE - 2. */
VESK_API value vesk_ephemeron_create(mlsize_t n);
VESK_API mlsize_t vesk_ephemeron_num_keys(value e);

VESK_API int vesk_ephemeron_key_is_set(value e, mlsize_t i);
VESK_API void vesk_ephemeron_set_key(value e, mlsize_t i, value v);
VESK_API void vesk_ephemeron_unset_key(value e, mlsize_t i);
/* Return 1 and store the key (or a copy one level deep) through out, or
   return 0 for an empty slot. */
VESK_API int vesk_ephemeron_get_key(value e, mlsize_t i, value *out);
VESK_API int vesk_ephemeron_get_key_copy(value e, mlsize_t i, value *out);
/* Keys i1 .. i1 + n - 1 of e1 into i2 .. of e2; e1 and e2 may be the same. */
VESK_API void vesk_ephemeron_blit_key(value e1, mlsize_t i1, value e2, mlsize_t i2, mlsize_t n);

VESK_API int vesk_ephemeron_data_is_set(value e);
VESK_API void vesk_ephemeron_set_data(value e, value v);
VESK_API void vesk_ephemeron_unset_data(value e);
VESK_API int vesk_ephemeron_get_data(value e, value *out);
VESK_API int vesk_ephemeron_get_data_copy(value e, value *out);
VESK_API void vesk_ephemeron_blit_data(value e1, value e2);

/* Key i (tagged) from an option: none empties the slot. */
VESK_API value vesk_ephe_set_key_option(value e, value i, value o);

#ifdef __cplusplus
}
#endif

#endif
