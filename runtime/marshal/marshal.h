// Marshalled data: what other subsystems may call.
#ifndef VESK_MARSHAL_MARSHAL_H
#define VESK_MARSHAL_MARSHAL_H

#include "vesk/value.h"

extern "C" {
// The value marshalled in the len bytes at data.
VESK_API value vesk_input_value_from_block(const char *data, vesk_intnat len);
}

#endif
