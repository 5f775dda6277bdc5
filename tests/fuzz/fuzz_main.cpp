// The libFuzzer entry point for the marshalled-data reader.
#include "input_value_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  lorv_fuzz::read_marshalled(data, size);
  return 0;
}
