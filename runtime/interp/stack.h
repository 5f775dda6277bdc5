// The interpreter stack and callbacks into bytecode.
#ifndef VESK_INTERP_STACK_H
#define VESK_INTERP_STACK_H

#include "vesk/value.h"

extern "C" {

// The stack limit in words.
VESK_API extern vesk_uintnat vesk_max_stack_size;
VESK_API extern vesk_uintnat (*vesk_stack_usage_hook)(void);
// Interpreter activations in progress.
VESK_API extern int vesk_callback_depth;

#define VESK_STACK_INIT_WSZ 4096
#define VESK_STACK_THRESHOLD_WSZ 256

VESK_API void vesk_init_stack(vesk_uintnat initial_max_size);
VESK_API void vesk_realloc_stack(vesk_uintnat required_space);
VESK_API void vesk_change_max_stack_size(vesk_uintnat new_max_size);
VESK_API vesk_uintnat vesk_stack_usage(void);
VESK_API VESK_NORETURN void vesk_raise_stack_overflow(void);

typedef void (*scanning_action)(value v, value *p);
VESK_API void vesk_do_local_roots_byt(scanning_action f, value *from, value *stack_high,
                                      struct local_root_frame *roots);

}  // extern "C"

namespace vesk {

// The local root frames' half of vesk_do_local_roots_byt: every slot of
// every frame from roots outwards.
void do_root_frames(scanning_action f, struct local_root_frame *roots);

}  // namespace vesk

#endif
