// Raising the language's exceptions from native code.
#ifndef VESK_INTERP_FAIL_H
#define VESK_INTERP_FAIL_H

#include <csetjmp>

#include "vesk/fail.h"

// Where a raise from native code resumes: one per interpreter activation,
// published in the external_raise slot while the activation runs.
struct vesk_jmp_context {
  sigjmp_buf buf;
};

#endif
