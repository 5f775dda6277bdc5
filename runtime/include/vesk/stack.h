/* vesk/stack.h: the interpreter stack as native code sees it. */
#ifndef VESK_STACK_H
#define VESK_STACK_H

#include "vesk/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The stack limit in words (the l run-time parameter); the stack grows up
   to it and a deeper program raises Stack_overflow. */
VESK_API extern vesk_uintnat vesk_max_stack_size;
/* Interpreter activations in progress: the program's own and one per
   callback from native code. */
VESK_API extern int vesk_callback_depth;

/* Words of the stack in use, plus what the hook returns when it is set (a
   threads library counts the stacks of its other threads there); null by
   default. */
VESK_API extern vesk_uintnat (*vesk_stack_usage_hook)(void);
VESK_API vesk_uintnat vesk_stack_usage(void);

#ifdef __cplusplus
}
#endif

#endif
