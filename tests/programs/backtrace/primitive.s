; A primitive raises (an index out of bounds) one call deep: the first line
; names the primitive call's location.
.include "stdlib.s"
main:
    LOAD_INT 1
    PUSH
    MAKE_CLOSURE 0, f
    CALL1
    .loc "prim.ml", 8, 4, 30, "Prim.main"
    JUMP std_exit
f:
    LOAD_INT -1
    PUSH
    LOAD_ATOM0
    EXT_CALL2 vesk_raw_backtrace_slot
    .loc "prim.ml", 3, 2, 40, "Prim.f"
    LEAVE 1
