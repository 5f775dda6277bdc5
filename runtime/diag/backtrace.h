// Exception backtraces: what the interpreter and the raise path call.
#ifndef VESK_DIAG_BACKTRACE_H
#define VESK_DIAG_BACKTRACE_H

#include "vesk/value.h"

extern "C" {

// Entries of the backtrace buffer.
#define BACKTRACE_BUFFER_SIZE 1024

// Sets backtrace_active to flag; a change empties the buffer.
VESK_INTERNAL void vesk_record_backtraces(vesk_intnat flag);
// Allocates the buffer: 0, or -1 on failure.
VESK_INTERNAL int vesk_alloc_backtrace_buffer(void);
// Records the frames of a raise; sp points at the raising instruction's
// address. With reraise set and exn the exception of the buffer, the
// frames are appended; otherwise the buffer starts again.
VESK_INTERNAL void vesk_stash_backtrace(value exn, value *sp, int reraise);
// Prints the buffer's locations to standard error.
VESK_INTERNAL void vesk_print_exception_backtrace(void);
// The next return address on the stack from *sp, skipping the saved code
// address of each handler frame (*trap follows the chain); null at the top.
VESK_INTERNAL uintptr_t vesk_next_frame_pointer(value **sp, value **trap);
// Stores at most max return addresses of the current stack, innermost
// first and with their lowest bit set, into *trace (a vesk_stat array of
// *capacity slots, allocated when *capacity is 0 and grown as needed).
// Returns the count.
VESK_INTERNAL vesk_intnat vesk_collect_current_callstack(value **trace, vesk_intnat *capacity, vesk_intnat max);

}  // extern "C"

#endif
