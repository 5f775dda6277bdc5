; An uncaught raise two calls deep: the report lists the raise and each
; call frame with its location.
.include "stdlib.s"
.global msg = "boom"
main:
    LOAD_INT 1
    PUSH
    MAKE_CLOSURE 0, f
    CALL1
    .loc "raise.ml", 10, 2, 7, "Raise.main"
    JUMP std_exit
f:
    LOAD_INT 2
    PUSH
    MAKE_CLOSURE 0, g
    CALL1
    .loc "raise.ml", 5, 2, 5, "Raise.f"
    LEAVE 1
g:
    LOAD_GLOBAL msg
    PUSH
    LOAD_GLOBAL Failure
    ALLOC 2, 0
    .loc "raise.ml", 2, 10, 24, "Raise.g"
    THROW
