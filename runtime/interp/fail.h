// Raising the language's exceptions from native code.
#ifndef VESK_INTERP_FAIL_H
#define VESK_INTERP_FAIL_H

#include "vesk/value.h"

extern "C" {
VESK_API VESK_NORETURN void vesk_raise_out_of_memory(void);
VESK_API VESK_NORETURN void vesk_raise_not_found(void);
}

#endif
