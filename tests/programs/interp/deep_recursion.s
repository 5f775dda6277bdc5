; A recursion that needs about 5000 words of stack grows it once, from 4096
; to 8192 words.
.include "stdlib.s"
.include "testing.s"
main:
    LOAD_INT 1200
    PUSH
    MAKE_CLOSURE 0, depth
    CALL1
    JUMP print_int_and_exit
; depth n = if n = 0 then 0 else 1 + depth (n - 1)
depth:
    LOAD_SLOT0
    JUMP_IF_EQ 0, depth_zero
    INT_ADD_IMM -1
    PUSH
    LOAD_SELF
    CALL1
    INT_ADD_IMM 1
depth_zero:
    LEAVE 1
