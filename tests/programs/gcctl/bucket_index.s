; A negative bucket index is refused with Invalid_argument; an index at the
; window (1 by default) reads 0.
.include "stdlib.s"
.include "testing.s"
main:
    PUSH_HANDLER refused
    LOAD_INT -1
    EXT_CALL1 vesk_get_major_bucket
    POP_HANDLER
    LOAD_INT 1
    JUMP std_exit
refused:
    PUSH
    LOAD_FIELD0
    PUSH
    LOAD_GLOBAL Invalid_argument
    SAME
    JUMP_IFNOT wrong_exception
    LOAD_SLOT0
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 1
    EXT_CALL1 vesk_get_major_bucket
    JUMP print_int_and_exit
wrong_exception:
    LOAD_INT 2
    JUMP std_exit
