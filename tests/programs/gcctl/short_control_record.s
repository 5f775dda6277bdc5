; A control record needs at least the seven settings that are always
; applied; a shorter block is refused with Invalid_argument and changes
; nothing.
.include "stdlib.s"
.include "testing.s"
main:
    PUSH_HANDLER refused
    LOAD_INT 0
    PUSH
    PUSH
    PUSH
    PUSH
    PUSH
    LOAD_INT 4096
    ALLOC 6, 0
    EXT_CALL1 vesk_gc_set
    POP_HANDLER
    LOAD_INT 1
    JUMP std_exit
refused:
    LOAD_FIELD1
    PUSH
    LOAD_GLOBAL print_string
    CALL1
    LOAD_INT 0
    PUSH
    LOAD_GLOBAL print_newline
    CALL1
    LOAD_INT 0
    EXT_CALL1 vesk_gc_get
    LOAD_FIELD2
    JUMP print_int_and_exit
