// The interpreter stack and callbacks into bytecode.
#ifndef VESK_INTERP_STACK_H
#define VESK_INTERP_STACK_H

#include "vesk/callback.h"
#include "vesk/stack.h"
#include "vesk/value.h"

extern "C" {

// The first stack: 16 KiB, enough for most programs never to grow it.
#define VESK_STACK_INIT_WSZ 4096
// Words kept free below stack_threshold: the check after a call guarantees
// this much room, so a frame needing no more pushes without a check of its own.
#define VESK_STACK_THRESHOLD_WSZ 256

VESK_INTERNAL void vesk_init_stack(vesk_uintnat initial_max_size);
VESK_INTERNAL void vesk_realloc_stack(vesk_uintnat required_space);
VESK_INTERNAL void vesk_change_max_stack_size(vesk_uintnat new_max_size);
VESK_INTERNAL VESK_NORETURN void vesk_raise_stack_overflow(void);

typedef void (*scanning_action)(value v, value *p);
VESK_INTERNAL void vesk_do_local_roots_byt(scanning_action f, value *from, value *stack_high,
                                      struct local_root_frame *roots);

}  // extern "C"

namespace vesk {

// The local root frames' half of vesk_do_local_roots_byt: every slot of
// every frame from roots outwards.
void do_root_frames(scanning_action f, struct local_root_frame *roots);

}  // namespace vesk

#endif
