// Exception backtraces: what the interpreter and the raise path call.
#ifndef VESK_DIAG_BACKTRACE_H
#define VESK_DIAG_BACKTRACE_H

#include "vesk/value.h"

extern "C" {

// Records the frames of a raise; sp points at the raising instruction's address.
VESK_INTERNAL void vesk_stash_backtrace(value exn, value *sp, int reraise);
VESK_INTERNAL void vesk_print_exception_backtrace(void);

}  // extern "C"

#endif
