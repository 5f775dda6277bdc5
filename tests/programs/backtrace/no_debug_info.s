; The raise of raise.s without debug information: each call frame is an
; unknown location, and the raising instruction prints nothing.
.include "stdlib.s"
.global msg = "boom"
main:
    LOAD_INT 1
    PUSH
    MAKE_CLOSURE 0, f
    CALL1
    JUMP std_exit
f:
    LOAD_INT 2
    PUSH
    MAKE_CLOSURE 0, g
    CALL1
    LEAVE 1
g:
    LOAD_GLOBAL msg
    PUSH
    LOAD_GLOBAL Failure
    ALLOC 2, 0
    THROW
