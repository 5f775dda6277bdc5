// Reading marshalled data.
//
// The reader needs the heap, which is not part of this build yet: a call
// ends with a fatal error rather than a bogus value.
#include "marshal/marshal.h"

#include "vesk/misc.h"

extern "C" {

VESK_API value vesk_input_value_from_block(const char *data, vesk_intnat len)
{
  (void)data, (void)len;
  vesk_fatal_error("input_value_from_block: the heap is not part of this build yet");
}

}  // extern "C"
