// Weak arrays and ephemerons: what other subsystems (and shared libraries)
// may call.
//
// An ephemeron with n keys is a major-heap block of n + 2 words, tag
// TAG_ABSTRACT: field 0 links it into the list of every ephemeron, field 1
// holds the datum and fields 2 .. n + 1 the keys. A slot holding
// vesk_ephe_none is empty. A weak array is an ephemeron whose datum stays
// empty. Key indices given to these functions are untagged and unchecked.
// The list (vesk_ephe_list_head) and the erasing of dead keys during the
// clean phase (vesk_ephe_clean_keys) belong to the major collector.
#ifndef VESK_GC_WEAK_H
#define VESK_GC_WEAK_H

#include "vesk/value.h"

extern "C" {

// Raises Invalid_argument "Weak.create" when n exceeds MAX_WOSIZE - 2.
VESK_INTERNAL value vesk_ephemeron_create(mlsize_t n);
VESK_INTERNAL mlsize_t vesk_ephemeron_num_keys(value e);

VESK_INTERNAL int vesk_ephemeron_key_is_set(value e, mlsize_t i);
VESK_INTERNAL void vesk_ephemeron_set_key(value e, mlsize_t i, value v);
VESK_INTERNAL void vesk_ephemeron_unset_key(value e, mlsize_t i);
// Return 1 and store the key (or a copy one level deep) through out, or
// return 0 for an empty slot.
VESK_INTERNAL int vesk_ephemeron_get_key(value e, mlsize_t i, value *out);
VESK_INTERNAL int vesk_ephemeron_get_key_copy(value e, mlsize_t i, value *out);
// Keys i1 .. i1 + n - 1 of e1 into i2 .. of e2; e1 and e2 may be the same.
VESK_INTERNAL void vesk_ephemeron_blit_key(value e1, mlsize_t i1, value e2, mlsize_t i2, mlsize_t n);

VESK_INTERNAL int vesk_ephemeron_data_is_set(value e);
VESK_INTERNAL void vesk_ephemeron_set_data(value e, value v);
VESK_INTERNAL void vesk_ephemeron_unset_data(value e);
VESK_INTERNAL int vesk_ephemeron_get_data(value e, value *out);
VESK_INTERNAL int vesk_ephemeron_get_data_copy(value e, value *out);
VESK_INTERNAL void vesk_ephemeron_blit_data(value e1, value e2);

// Key i (tagged) from an option: none empties the slot.
VESK_INTERNAL value vesk_ephe_set_key_option(value e, value i, value o);

}  // extern "C"

#endif
