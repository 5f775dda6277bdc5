// The libFuzzer entry point for whole executables.
#include "exec_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  lorv_fuzz::load_executable(data, size);
  return 0;
}
