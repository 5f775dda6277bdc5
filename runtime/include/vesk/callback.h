/* vesk/callback.h: calling bytecode closures from native code. */
#ifndef VESK_CALLBACK_H
#define VESK_CALLBACK_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The _exn forms return an exception result (test it with
   VESK_IS_EXCEPTION_RESULT) instead of raising; at most 252 arguments. */
VESK_API value vesk_callbackN_exn(value closure, int narg, value args[]);
VESK_API value vesk_callback_exn(value closure, value arg);
VESK_API value vesk_callback2_exn(value closure, value arg1, value arg2);
VESK_API value vesk_callback3_exn(value closure, value arg1, value arg2, value arg3);
VESK_API value vesk_callbackN(value closure, int narg, value args[]);
VESK_API value vesk_callback(value closure, value arg);
VESK_API value vesk_callback2(value closure, value arg1, value arg2);
VESK_API value vesk_callback3(value closure, value arg1, value arg2, value arg3);

#ifdef __cplusplus
}
#endif

#endif
