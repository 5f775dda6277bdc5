; A raise 2000 calls deep: the backtrace keeps the innermost 1024 addresses,
; with no error, and the handler sees that many slots.
.include "stdlib.s"
.include "testing.s"
main:
    PUSH_HANDLER handler
    LOAD_INT 2000
    PUSH
    MAKE_CLOSURE 0, down
    CALL1
    POP_HANDLER
    LOAD_INT -1
    JUMP print_int_and_exit
handler:
    LOAD_INT 0
    EXT_CALL1 vesk_get_exception_raw_backtrace
    VEC_LENGTH
    JUMP print_int_and_exit

; down n: calls itself n times, not in tail position, then raises.
down:
    LOAD_SLOT0
    JUMP_IF_EQ 0, bottom
    LOAD_SLOT0
    INT_ADD_IMM -1
    PUSH
    LOAD_SELF
    CALL1
    LEAVE 1
bottom:
    LOAD_GLOBAL Not_found
    THROW
