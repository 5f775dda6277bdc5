/* vesk/fail.h: raising the language's exceptions from native code. None of
   these functions returns: a raise jumps to the innermost running
   interpreter activation. */
#ifndef VESK_FAIL_H
#define VESK_FAIL_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The jump abandons the C frames between the caller and that activation, so malloc memory or locks
   they hold must be released before raising. Local root frames need no pop, because a raise
   restores local_roots itself. */
VESK_API VESK_NORETURN void vesk_raise(value v);
VESK_API VESK_NORETURN void vesk_raise_constant(value tag);
VESK_API VESK_NORETURN void vesk_raise_with_arg(value tag, value arg);
VESK_API VESK_NORETURN void vesk_raise_with_args(value tag, int nargs, value args[]);
VESK_API VESK_NORETURN void vesk_raise_with_string(value tag, const char *msg);
VESK_API VESK_NORETURN void vesk_failwith(const char *msg);
VESK_API VESK_NORETURN void vesk_failwith_value(value msg);
VESK_API VESK_NORETURN void vesk_invalid_argument(const char *msg);
VESK_API VESK_NORETURN void vesk_invalid_argument_value(value msg);
VESK_API VESK_NORETURN void vesk_raise_sys_error(value msg);
VESK_API VESK_NORETURN void vesk_raise_out_of_memory(void);
VESK_API VESK_NORETURN void vesk_raise_end_of_file(void);
VESK_API VESK_NORETURN void vesk_raise_zero_divide(void);
VESK_API VESK_NORETURN void vesk_raise_not_found(void);
VESK_API VESK_NORETURN void vesk_raise_sys_blocked_io(void);
VESK_API VESK_NORETURN void vesk_array_bound_error(void);
/* Not marked VESK_NORETURN, unlike the functions above, so the compiler keeps the code after the
   call. Meant for the result of an _exn callback, which reports an exception in its return value
   instead of jumping. */
VESK_API void vesk_raise_if_exception(value res);
VESK_API int vesk_is_special_exception(value exn);
VESK_API char *vesk_format_exception(value exn);
/* Control does not come back to the caller, so any clean-up must precede the call. */
VESK_API VESK_NORETURN void vesk_fatal_uncaught_exception(value exn);
VESK_API extern int vesk_abort_on_uncaught_exn;

#ifdef __cplusplus
}
#endif

#endif
