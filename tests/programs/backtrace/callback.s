; A closure raises inside a callback from a primitive. The raise leaves the
; callback's activation as an exception result, and the primitive's caller
; raises it again from native code: the backtrace starts at the primitive.
.include "stdlib.s"
.dll "lorvtest_ext"
.global msg = "in callback"
main:
    LOAD_INT 1
    PUSH
    MAKE_CLOSURE 0, f
    CALL1
    .loc "cb.ml", 9, 2, 12, "Cb.main"
    JUMP std_exit
f:
    LOAD_INT 5
    PUSH
    MAKE_CLOSURE 0, h
    EXT_CALL2 ext_apply_twice
    .loc "cb.ml", 5, 2, 22, "Cb.f"
    LEAVE 1
h:
    LOAD_GLOBAL msg
    PUSH
    LOAD_GLOBAL Failure
    ALLOC 2, 0
    .loc "cb.ml", 2, 14, 30, "Cb.h"
    THROW
