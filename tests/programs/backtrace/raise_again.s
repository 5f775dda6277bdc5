; An exception caught in f and raised again with THROW.
; THROW starts a new backtrace, even for the same exception.
.include "stdlib.s"
.global msg = "again"
main:
    LOAD_INT 1
    PUSH
    MAKE_CLOSURE 0, f
    CALL1
    .loc "again.ml", 20, 0, 3, "Again.main"
    JUMP std_exit
f:
    PUSH_HANDLER handler
    LOAD_INT 2
    PUSH
    MAKE_CLOSURE 0, g
    CALL1
    .loc "again.ml", 12, 6, 9, "Again.f"
    POP_HANDLER
    LEAVE 1
handler:
    .loc "again.ml", 14, 11, 20, "Again.f"
    THROW
g:
    LOAD_GLOBAL msg
    PUSH
    LOAD_GLOBAL Failure
    ALLOC 2, 0
    .loc "again.ml", 3, 2, 8, "Again.g"
    THROW
