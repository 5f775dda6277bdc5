// Marshalled data: what other subsystems may call.
#ifndef VESK_MARSHAL_MARSHAL_H
#define VESK_MARSHAL_MARSHAL_H

#include "vesk/intext.h"
#include "vesk/value.h"

extern "C" {

// The object-identifier counter, a tagged integer: each identifier handed
// out is its current value, after which it grows by one integer. Shared by
// the reader (objects read back get fresh identifiers) and the object
// primitives.
VESK_INTERNAL extern value vesk_oo_last_id;

}  // extern "C"

#endif
