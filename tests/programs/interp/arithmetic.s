; Tagged arithmetic wraps modulo 2^31: max_int + 1, min_int / -1, min_int
; mod -1, and shifts taken modulo 32; each result on its own line.
.include "stdlib.s"
.include "testing.s"
.global show_fn = 0
main:
    MAKE_CLOSURE 0, show
    STORE_GLOBAL show_fn
    LOAD_INT 1
    PUSH
    LOAD_INT 1073741823
    INT_ADD
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_INT -1
    PUSH
    LOAD_INT -1073741824
    INT_DIV
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_INT -1
    PUSH
    LOAD_INT -1073741824
    INT_REM
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_INT 34
    PUSH
    LOAD_INT 3
    INT_SHL
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_INT 2
    PUSH
    LOAD_INT 1000
    PUSH
    LOAD_INT 3
    INT_MUL
    INT_SUB
    PUSH
    LOAD_GLOBAL show_fn
    CALL1
    LOAD_INT 0
    JUMP std_exit
